// The wizard's cut: starting it from the current state, following it on the cutting step,
// cancelling it, and recording a finished cut in the history. The page runs one cut at a time
// (lib/cutRun); a cut started here is recorded even after the wizard is left.

import { invoke } from '../host'
import { claimCut, cutHasBegun, cutRunning, releaseCut, CUT_BUSY_MESSAGE } from '../lib/cutRun'
import type { CutProgress } from '../lib/progress'
import { isValidBounds } from '../lib/bounds'
import { outputDirProblem } from '../lib/outputFolder'
import { typedPath } from '../pathPrompt'
import { buildCutRequest, buildHistoryItem, type CutResult, type WizardSnapshot } from '../lib/wizardRecords'
import { STEP } from '../lib/wizardSteps'
import type { WizardState } from '../components/wizard/context'

export function wizardSnapshot(state: WizardState): WizardSnapshot {
  return {
    image: state.image,
    bounds: state.bounds,
    center: state.center,
    platform: state.platform,
    options: { ...state.options },
  }
}

export function useCutRun(state: WizardState, showToast: (text: string) => void) {
  // Another wizard's cut is running (this one knows nothing of it but that it runs).
  const cutBusyElsewhere = () => cutRunning.value && !state.cutting

  async function recordCut(result: CutResult) {
    const item = buildHistoryItem(wizardSnapshot(state), result)
    if (!item) return
    try {
      await invoke('add_cut_history', { item })
    } catch {
      // recording never shows a message
    }
  }

  // The core has taken the cut on: what the screen showed of the last cut goes, and the cutting
  // step follows the run.
  function cutBegins() {
    state.cutStarting = false
    state.error = ''
    state.cutResult = null
    state.uploadProgress = null
    state.uploadResult = null
    state.uploadError = ''
    state.step = STEP.cutting
  }

  // A "cut-progress" event: shown as the cut's progress; the first one of a running cut tells
  // that the core has taken on the cut this wizard asked for.
  function takeCutProgress(progress: CutProgress) {
    state.cutProgress = progress
    if (state.cutStarting && cutHasBegun(progress)) cutBegins()
  }

  async function startCut() {
    if (!state.image || state.uploading || state.cutting) return
    if (!claimCut()) {
      showToast(CUT_BUSY_MESSAGE)
      return
    }
    try {
      if (!isValidBounds(state.bounds)) {
        state.error = '请设置西南角 SW 与东北角 NE 切图范围'
        return
      }
      const dirProblem = outputDirProblem(state.options.outputDir)
      if (dirProblem) {
        state.error = dirProblem
        return
      }
      state.options.outputDir = typedPath(state.options.outputDir)
      // Until the core takes the cut on, the screen stays: a refused cut (the folder being
      // uploaded, a bad zoom) leaves the result where it was, with the refusal above it.
      state.cutting = true
      state.cutStarting = true
      state.moreMenuOpen = false
      state.error = ''
      const minZoom = Number(state.options.minZoom)
      state.cutProgress = { done: 0, total: 0, zoom: Number.isFinite(minZoom) ? minZoom : 0, message: '准备中…', phase: 'prepare', percent: 1 }
      const req = buildCutRequest({ ...wizardSnapshot(state), image: state.image })
      try {
        const result = await invoke<CutResult>('start_cut', { req })
        // Without the event stream the reply is the first word of the cut.
        if (state.cutStarting) cutBegins()
        state.cutResult = result
        state.step = STEP.result
        state.furthest = STEP.result
        await recordCut(result)
      } catch (err) {
        state.error = String(err)
        // A cut that ran (or was cancelled) goes back to its options; a refused one stays.
        if (!state.cutStarting) state.step = STEP.options
      }
    } finally {
      state.cutting = false
      state.cutStarting = false
      releaseCut()
    }
  }

  async function cancelCut() {
    try {
      await invoke('cancel_cut')
    } catch {
      // the running cut's reply tells the outcome
    }
  }

  return { startCut, cancelCut, cutBusyElsewhere, takeCutProgress }
}
