// The page's short notice (toast): a text shown for a while, then cleared. Each screen has its
// own timing; every timer ends with the component (or effect scope) that made it. The
// `ToastNotice` component shows the text.

import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue'

export interface ToastTiming {
  // How long a notice stays.
  ms: number
  // A new notice starts the time again; otherwise every notice's timer runs to its end, and the
  // first to end clears whatever is shown.
  restart: boolean
}

export const WIZARD_TOAST: ToastTiming = { ms: 2200, restart: true }
export const HISTORY_TOAST: ToastTiming = { ms: 2000, restart: true }
export const SETTINGS_TOAST: ToastTiming = { ms: 1800, restart: false }

export interface Toast {
  text: Ref<string>
  show(text: string): void
  // Clears the notice `ms` from now when it still contains `marker` (a later call replaces an
  // earlier one).
  clearLater(marker: string, ms: number): void
}

export function useToast(timing: ToastTiming): Toast {
  const text = ref('')
  const timers = new Set<ReturnType<typeof setTimeout>>()
  let markerTimer: ReturnType<typeof setTimeout> | null = null

  function show(next: string) {
    text.value = next
    if (timing.restart) stopTimers()
    const timer = setTimeout(() => {
      timers.delete(timer)
      text.value = ''
    }, timing.ms)
    timers.add(timer)
  }

  function clearLater(marker: string, ms: number) {
    if (markerTimer) clearTimeout(markerTimer)
    markerTimer = setTimeout(() => {
      markerTimer = null
      if (text.value.includes(marker)) text.value = ''
    }, ms)
  }

  function stopTimers() {
    for (const timer of timers) clearTimeout(timer)
    timers.clear()
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      stopTimers()
      if (markerTimer) clearTimeout(markerTimer)
      markerTimer = null
    })
  }

  return { text, show, clearLater }
}
