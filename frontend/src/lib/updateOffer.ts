// What the update dialog offers for a check's reply: "立即更新" needs an installer for this
// system (a non-empty `downloadUrl`); without one the dialog says so and points to the site.

export const NO_INSTALLER_TEXT = '此版本暂无适用于本系统的安装包，请前往官网下载'

export interface UpdateOfferInfo {
  hasUpdate: boolean
  downloadUrl: string
}

// True when a newer version is on offer but has no installer the application can download.
export function installerMissing(info: UpdateOfferInfo | null | undefined): boolean {
  return info?.hasUpdate === true && (info.downloadUrl ?? '').trim() === ''
}

// After a download in the browser mode, which cannot open files on the machine: the headline and
// the note that sends the user to the saved installer (the download box above it shows its path).
export const INSTALLER_SAVED_HEADLINE = '安装包已下载'
export const INSTALLER_SAVED_NOTE = '浏览器模式无法打开安装包，请到「下载」文件夹手动打开。'

// Release notes are shown up to this many UTF-16 units: a page-long text lays out in an instant,
// while a manifest's notes of a million characters would hold the page for many seconds.
export const NOTES_SHOWN_CHARS = 8000
export const NOTES_CUT_TEXT = '…（更新说明过长，完整内容请打开官网查看）'

// The notes as the dialog shows them: whole when short, else their start and NOTES_CUT_TEXT on a
// line of its own (never cutting a character in two).
export function notesShown(notes: string): string {
  if (notes.length <= NOTES_SHOWN_CHARS) return notes
  let end = NOTES_SHOWN_CHARS
  const last = notes.charCodeAt(end - 1)
  if (last >= 0xd800 && last <= 0xdbff) end -= 1
  return `${notes.slice(0, end).trimEnd()}\n${NOTES_CUT_TEXT}`
}
