// Lines of the history page's records.

export interface CutHistoryItem {
  id: string
  createdAt: string
  title: string
  imagePath: string
  outputDir: string
  previewHtml?: string
  mapProvider?: string
  tilesWritten?: number
  minZoom?: number
  maxZoom?: number
  result?: unknown
  project?: unknown
  [key: string]: unknown
}

// A Map, not an object: a provider such as "constructor" or "__proto__" must not find a property
// that every object inherits.
const PLATFORM_NAMES: ReadonlyMap<string, string> = new Map([
  ['amap', '高德地图'],
  ['tencent', '腾讯地图'],
  ['tianditu', '天地图'],
])

export const UNTITLED = '未命名切图'

export function recordTitle(item: CutHistoryItem): string {
  return item.title || UNTITLED
}

// "高德地图 · z12–18 · 340 张"; an empty provider reads as amap, an unknown one unchanged.
export function recordMeta(item: CutHistoryItem): string {
  const id = item.mapProvider || 'amap'
  const name = PLATFORM_NAMES.get(id) ?? id
  let line = `${name} · z${item.minZoom ?? 0}–${item.maxZoom ?? 0}`
  if (item.tilesWritten) line += ` · ${item.tilesWritten} 张`
  return line
}

// The record's preview page: its own, else the one in its cut result.
export function recordPreview(item: CutHistoryItem): string {
  if (typeof item.previewHtml === 'string' && item.previewHtml !== '') return item.previewHtml
  const result = item.result
  if (result !== null && typeof result === 'object') {
    const preview = (result as Record<string, unknown>).previewHtml
    if (typeof preview === 'string') return preview
  }
  return ''
}
