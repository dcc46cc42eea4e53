// The one cut of the page. A cut goes on in the core when the wizard that started it is left,
// and all cuts share the core's cancel flag, so the page starts at most one at a time: the flag
// is set before the first await of a start and cleared when that cut's reply arrives.

import { readonly, ref } from 'vue'
import type { CutProgress } from './progress'

const running = ref(false)

export const cutRunning = readonly(running)

// Claims the page's cut; false when one is already running.
export function claimCut(): boolean {
  if (running.value) return false
  running.value = true
  return true
}

export function releaseCut(): void {
  running.value = false
}

export const CUT_BUSY_MESSAGE = '已有切图任务正在进行，请等待其结束后再开始切图'

// Whether a "cut-progress" event tells that the core has taken the cut on: every event after the
// job's first ("prepare" at 1 %), which goes out before the job has checked the request and
// taken hold of the output folder. A cut refused there (the folder being uploaded, say) sends
// nothing more; its refusal comes as the reply of start_cut.
export function cutHasBegun(progress: CutProgress | null | undefined): boolean {
  if (!progress || typeof progress !== 'object') return false
  const percent = Number(progress.percent)
  return progress.phase !== 'prepare' || (Number.isFinite(percent) && percent > 1)
}
