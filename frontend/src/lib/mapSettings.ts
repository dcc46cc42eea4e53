// The map tab of the settings page: the default zoom range in web storage and the text of a
// key test.

export const DEFAULT_MIN_ZOOM = 12
export const DEFAULT_MAX_ZOOM = 18

// A stored zoom as a number; absent, empty or not a number gives the default.
export function readZoom(text: string | null, fallback: number): number {
  if (text === null || text.trim() === '') return fallback
  const value = Number(text)
  return Number.isFinite(value) ? value : fallback
}

// What a zoom field holds, as stored: its text, unclamped (an emptied field stores "").
export function zoomText(value: number | string | null | undefined): string {
  return value === null || value === undefined ? '' : String(value)
}

export interface Place {
  name: string
  address: string
  lon: number | null
  lat: number | null
}

export interface SearchResult {
  places: Place[]
  message: string
}

// The line shown after a key test that got a reply. `remaining` is read after the use was
// counted; it matters only while the shared key is in use.
export function keyTestMessage(reply: SearchResult, usingDefault: boolean, remaining: number, quota: number): string {
  const places = Array.isArray(reply?.places) ? reply.places : []
  if (places.length === 0) return reply?.message || '无结果（请检查域名白名单）'
  let text = `验证成功：找到「${places[0].name}」等 ${places.length} 条`
  if (usingDefault) text += `（体验 Key，今日剩余 ${remaining}/${quota}）`
  return text
}
