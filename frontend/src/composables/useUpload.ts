// Publishing the cut's output folder to the configured object storage, and copying the
// published addresses. Refusals and failures stay in the upload box, never in the error line.

import { invoke } from '../host'
import { UPLOAD_STARTING_MESSAGE } from '../lib/progress'
import { projectNameProblem } from '../lib/wizardRecords'
import type { UploadResult, WizardState } from '../components/wizard/context'

export function useUpload(state: WizardState, ensureProjectName: () => void, showToast: (text: string) => void) {
  async function uploadToCloud() {
    const result = state.cutResult
    if (!result?.outputDir || state.uploading) return
    ensureProjectName()
    const name = state.projectName.trim()
    const problem = projectNameProblem(name)
    if (problem) {
      state.uploadError = problem
      return
    }
    state.uploading = true
    state.uploadError = ''
    state.uploadResult = null
    state.uploadProgress = { done: 0, total: 0, current: '', percent: 0, message: UPLOAD_STARTING_MESSAGE }
    try {
      const reply = await invoke<UploadResult>('upload_output_dir', { req: { outputDir: result.outputDir, projectName: name } })
      state.uploadResult = reply
      if (reply.failed > 0) state.uploadError = reply.message
      else showToast(`已上传到项目「${name}」`)
    } catch (err) {
      state.uploadError = String(err)
    } finally {
      state.uploading = false
    }
  }

  async function copyText(text: string) {
    try {
      await navigator.clipboard.writeText(text)
      showToast('已复制到剪贴板')
    } catch {
      showToast('复制失败，请手动选中复制')
    }
  }

  return { uploadToCloud, copyText }
}
