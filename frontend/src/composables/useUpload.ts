// Publishing the cut's output folder to the configured object storage, and copying the
// published addresses. Refusals and failures stay in the upload box, never in the error line.
// Each upload gets a name of this wizard's making, which its progress events carry: the wizard
// shows the events of its own upload only.

import { invoke } from '../host'
import { cloudCredentialsSaved } from '../lib/cloudForm'
import { newUploadId, UPLOAD_STARTING_MESSAGE } from '../lib/progress'
import { projectNameProblem } from '../lib/wizardRecords'
import type { UploadResult, WizardState } from '../components/wizard/context'

export function useUpload(state: WizardState, ensureProjectName: () => void, showToast: (text: string) => void) {
  // The hint about missing credentials follows the settings as saved, read anew after each try.
  async function readCredentials() {
    try {
      state.cloudCredentialsMissing = !cloudCredentialsSaved(await invoke('get_cloud_settings'))
    } catch {
      state.cloudCredentialsMissing = true
    }
  }

  async function uploadToCloud() {
    const result = state.cutResult
    if (!result?.outputDir || state.uploading) return
    ensureProjectName()
    const name = state.projectName.trim()
    const problem = projectNameProblem(name)
    if (problem) {
      state.uploadError = problem
      await readCredentials()
      return
    }
    state.uploading = true
    state.uploadId = newUploadId()
    state.uploadError = ''
    state.uploadResult = null
    state.uploadProgress = { done: 0, total: 0, current: '', percent: 0, message: UPLOAD_STARTING_MESSAGE }
    try {
      const reply = await invoke<UploadResult>('upload_output_dir', {
        req: { outputDir: result.outputDir, projectName: name },
        uploadId: state.uploadId,
      })
      state.uploadResult = reply
      if (reply.failed > 0) state.uploadError = reply.message
      else showToast(`已上传到项目「${name}」`)
    } catch (err) {
      state.uploadError = String(err)
    } finally {
      if (!state.uploadResult?.baseUrl) await readCredentials()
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
