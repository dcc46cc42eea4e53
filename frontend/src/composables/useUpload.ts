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
    if (!result?.outputDir || state.uploading || state.cutting) return
    ensureProjectName()
    const name = state.projectName.trim()
    const problem = projectNameProblem(name)
    if (problem) {
      await readCredentials()
      state.uploadError = problem
      return
    }
    state.uploading = true
    state.uploadId = newUploadId()
    state.uploadError = ''
    state.uploadResult = null
    state.uploadProgress = { done: 0, total: 0, current: '', percent: 0, message: UPLOAD_STARTING_MESSAGE }
    let reply: UploadResult | null = null
    let failure = ''
    try {
      reply = await invoke<UploadResult>('upload_output_dir', {
        req: { outputDir: result.outputDir, projectName: name },
        uploadId: state.uploadId,
      })
    } catch (err) {
      failure = String(err)
    }
    // The outcome is shown at once, with the hint as the saved settings have it.
    if (!reply?.baseUrl) await readCredentials()
    state.uploadResult = reply
    if (!reply) state.uploadError = failure
    else if (reply.failed > 0) state.uploadError = reply.message
    else showToast(`已上传到项目「${name}」`)
    state.uploading = false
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
