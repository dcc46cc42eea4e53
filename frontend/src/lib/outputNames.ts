// Names the cut wizard proposes: the automatic output folder beside the image (one sub-folder
// per platform, a time-stamped one after a new project) and the project name of an upload.
// Both "/" and "\" are read as separators; new paths are always joined with "/".

export const OUTPUT_FOLDER_NAME = 'Corvenna手绘地图瓦片切图工具-out'
// An older name of the folder, still recognised but never made.
export const LEGACY_OUTPUT_FOLDER_NAME = 'quorvelin瓦片切图-out'
export const PLATFORM_IDS = ['amap', 'tencent', 'tianditu'] as const

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
const FOLDER_NAMES = `(?:${escapeRegExp(OUTPUT_FOLDER_NAME)}|${escapeRegExp(LEGACY_OUTPUT_FOLDER_NAME)})`
const PLATFORMS = `(?:${PLATFORM_IDS.join('|')})`
// before the platform segment | the platform segment | an optional last segment
const AUTO_DIR = new RegExp(`^(.*[/\\\\]${FOLDER_NAMES}[/\\\\])(${PLATFORMS})((?:[/\\\\][^/\\\\]+)?)$`, 'u')
const AUTO_ROOT = new RegExp(`[/\\\\]${FOLDER_NAMES}$`, 'u')

const two = (n: number) => String(n).padStart(2, '0')

function trimTrailingSeparators(folder: string): string {
  return folder.replace(/[/\\]+$/, '')
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
}

export function autoOutputDir(imagePath: string, platform: string): string {
  const cut = lastSeparator(imagePath)
  const parent = cut >= 0 ? imagePath.slice(0, cut) : ''
  return `${parent}/${OUTPUT_FOLDER_NAME}/${platform}`
}

// The automatic folder plus a local time stamp YYYYMMDD-HHMMSS.
export function timestampedOutputDir(imagePath: string, platform: string, now: Date = new Date()): string {
  const date = `${String(now.getFullYear()).padStart(4, '0')}${two(now.getMonth() + 1)}${two(now.getDate())}`
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`
  return `${autoOutputDir(imagePath, platform)}/${date}-${time}`
}

export function isAutoOutputDir(folder: string): boolean {
  return AUTO_DIR.test(trimTrailingSeparators(folder))
}

export function isAutoOutputRoot(folder: string): boolean {
  return AUTO_ROOT.test(trimTrailingSeparators(folder))
}

// Moves an automatic folder to another platform; any folder the user chose stays as it is.
export function swapOutputDirPlatform(folder: string, platform: string): string {
  if (folder === '') return ''
  const trimmed = trimTrailingSeparators(folder)
  const match = AUTO_DIR.exec(trimmed)
  if (match) return `${match[1]}${platform}${match[3]}`
  if (AUTO_ROOT.test(trimmed)) return `${trimmed}/${platform}`
  return folder
}

// The project name field's `pattern`: a letter or digit, then letters, digits, "_" and "-".
// Browsers compile a pattern with the /v flag, under which a bare "-" at the end of a character
// class is refused (and the field's own check silently dropped): it is escaped.
export const PROJECT_NAME_PATTERN = '[A-Za-z0-9][A-Za-z0-9_\\-]*'

export function sanitizeProjectName(text: string): string {
  return text
    .replace(/[^A-Za-z0-9_-]/gu, '-')
    .replace(/-+/g, '-')
    .replace(/^[-_]+|[-_]+$/g, '')
    .slice(0, 64)
}

// The project name field while the user types: cleaned like sanitizeProjectName, except that a
// "-" or "_" the user has just typed at the end stays, so that "xihu-park" can be typed key by
// key. A separator that only stands for a replaced character ("Xi Hu Park!") is still removed.
// The field is cleaned fully when it loses focus and before the name is used.
export function projectNameWhileTyping(text: string): string {
  const trailing = /[-_]+$/.exec(text)?.[0] ?? ''
  const name = sanitizeProjectName(text)
  if (name === '' || trailing === '') return name
  return (name + trailing.replace(/-+/g, '-')).slice(0, 64)
}

// The image's file name without its extension, cleaned; else the platform and the UTC time.
export function defaultProjectName(imagePath: string, platform: string, now: Date = new Date()): string {
  const fileName = imagePath.slice(lastSeparator(imagePath) + 1)
  const dot = fileName.lastIndexOf('.')
  const stem = dot >= 0 ? fileName.slice(0, dot) : fileName
  const name = sanitizeProjectName(stem)
  if (/[A-Za-z0-9]/.test(name)) return name
  const stamp =
    String(now.getUTCFullYear()).padStart(4, '0') +
    two(now.getUTCMonth() + 1) +
    two(now.getUTCDate()) +
    two(now.getUTCHours()) +
    two(now.getUTCMinutes()) +
    two(now.getUTCSeconds())
  return `${platform}-${stamp}`
}
