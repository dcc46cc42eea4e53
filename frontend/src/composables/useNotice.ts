// The wizard's short notice: shown, then cleared 2200 ms after the last call. Every timer ends
// with the component that uses it.

import { onBeforeUnmount } from 'vue'

export const NOTICE_MS = 2200

export interface Notice {
  showToast(text: string): void
  // Clears the notice `ms` from now when it still contains `marker`.
  clearLater(marker: string, ms: number): void
}

export function useNotice(target: { notice: string }): Notice {
  let noticeTimer: ReturnType<typeof setTimeout> | null = null
  let markerTimer: ReturnType<typeof setTimeout> | null = null

  function showToast(text: string) {
    target.notice = text
    if (noticeTimer) clearTimeout(noticeTimer)
    noticeTimer = setTimeout(() => {
      target.notice = ''
      noticeTimer = null
    }, NOTICE_MS)
  }

  function clearLater(marker: string, ms: number) {
    if (markerTimer) clearTimeout(markerTimer)
    markerTimer = setTimeout(() => {
      markerTimer = null
      if (target.notice.includes(marker)) target.notice = ''
    }, ms)
  }

  onBeforeUnmount(() => {
    if (noticeTimer) clearTimeout(noticeTimer)
    if (markerTimer) clearTimeout(markerTimer)
  })

  return { showToast, clearLater }
}
