// Percentages and lines of the progress the core reports while cutting, loading and uploading.

export interface CutProgress {
  done: number
  total: number
  zoom: number
  message: string
  phase: string
  percent: number
}

export interface UploadProgress {
  done: number
  total: number
  current: string
  percent: number
  message: string
  // The upload the event belongs to: the name the page gave it when starting it.
  uploadId?: string
}

// Why a cut cannot start while this wizard's upload runs (the tooltip of its cut buttons): the
// core holds the folder an upload reads.
export const UPLOAD_RUNNING_TIP = '上传进行中，请等上传结束后再切图'

// A new name for an upload this page starts: 16 random hexadecimal digits after "page-".
export function newUploadId(): string {
  const bytes = new Uint8Array(8)
  crypto.getRandomValues(bytes)
  return 'page-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

// The payload of a "cloud-upload-progress" event when it belongs to the upload `uploadId`
// (none when the page started no upload): the events of any other upload are not this page's.
export function ownUploadProgress(payload: unknown, uploadId: string): UploadProgress | null {
  if (uploadId === '' || payload === null || typeof payload !== 'object') return null
  const progress = payload as UploadProgress
  return progress.uploadId === uploadId ? progress : null
}

export interface ImageProgress {
  percent: number
  message: string
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function cutPercent(p: CutProgress | null | undefined): number {
  if (!p) return 0
  if (isNumber(p.percent) && p.percent > 0) return Math.min(100, Math.round(p.percent))
  if (p.total > 0) return Math.min(100, Math.round((p.done / p.total) * 100))
  return 0
}

export function uploadPercent(p: UploadProgress | null | undefined): number {
  if (!p) return 0
  if (isNumber(p.percent)) return Math.min(100, Math.round(p.percent))
  if (p.total > 0) return Math.min(100, Math.round((p.done / p.total) * 100))
  return 0
}

export function imagePercent(p: ImageProgress | null | undefined): number {
  if (!p || !isNumber(p.percent)) return 0
  return Math.min(100, Math.round(p.percent))
}

// Width of a cut or upload bar: at least 2% once above 0.
export function barWidth(percent: number): number {
  return percent > 0 ? Math.max(2, percent) : 0
}

export function cutProgressLine(p: CutProgress | null | undefined): string {
  const pct = cutPercent(p)
  if (p && p.total > 0) {
    let line = `${pct}% · ${p.done} / ${p.total} 张`
    if (p.phase === 'cut') line += ` · z=${p.zoom}`
    return line
  }
  return `${pct}% · ${p?.phase || '准备'}`
}

export function uploadProgressLine(p: UploadProgress | null | undefined): string | null {
  if (!p || !(p.total > 0)) return null
  let line = `${uploadPercent(p)}% · ${p.done} / ${p.total} 个文件`
  if (p.current) line += ` · ${p.current}`
  return line
}

// The status line above the upload bar: the latest progress message, or the "uploading" text
// while no event has come; empty where the same words stand in the outcome line below it.
// The progress message an upload starts with, before the core has reported anything.
export const UPLOAD_STARTING_MESSAGE = '准备上传…'

export function uploadStatusLine(
  p: UploadProgress | null | undefined,
  uploading: boolean,
  outcome: string,
): string {
  const message = p?.message || (uploading ? '正在上传…' : '')
  // Once the upload has ended, "about to upload" is no longer true of anything.
  if (!uploading && message === UPLOAD_STARTING_MESSAGE) return ''
  return message === outcome ? '' : message
}
