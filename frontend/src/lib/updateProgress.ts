// Figures of the update dialog's download box.

export interface DownloadProgress {
  received: number
  total: number
}

export function downloadPercent(progress: DownloadProgress | null): number {
  if (!progress || !(progress.total > 0)) return 0
  return Math.min(100, Math.floor((progress.received / progress.total) * 100 + 0.5))
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`
}

export function progressLine(progress: DownloadProgress | null): string {
  if (!progress) return ''
  if (progress.total > 0) {
    return `${sizeText(progress.received)} / ${sizeText(progress.total)}（${downloadPercent(progress)}%）`
  }
  return `已下载 ${sizeText(progress.received)}`
}
