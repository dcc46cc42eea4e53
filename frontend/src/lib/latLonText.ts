// Reading and writing latitude-and-longitude text.

export function formatLatLon(lat: number, lon: number): string {
  return `${lat.toFixed(6)}, ${lon.toFixed(6)}`
}

// A number as the page writes a coordinate field: rounded to six decimals, no trailing zeros.
export function formatCoordinate(value: number): string {
  const text = value.toFixed(6)
  return text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text
}

// A number typed in a field. Blank text is no number (never 0).
export function readNumberText(text: string | number | null | undefined): number | null {
  if (typeof text === 'number') return Number.isFinite(text) ? text : null
  if (text == null) return null
  const t = String(text).trim()
  if (t === '') return null
  const v = Number(t)
  return Number.isFinite(v) ? v : null
}

// "lat, lon" in either order (the order that fits the ranges), pieces split at ASCII or
// full-width commas and white space. None for text it cannot read.
export function parseLatLonText(text: string | null | undefined): { lat: number; lon: number } | null {
  if (text == null) return null
  const pieces = String(text)
    .trim()
    .split(/[,，\s]+/)
    .filter((p) => p !== '')
  if (pieces.length < 2) return null
  const a = readNumberText(pieces[0])
  const b = readNumberText(pieces[1])
  if (a === null || b === null) return null
  if (Math.abs(a) <= 90 && Math.abs(b) <= 180) return { lat: a, lon: b }
  if (Math.abs(b) <= 90 && Math.abs(a) <= 180) return { lat: b, lon: a }
  return null
}

export type LonLatReading =
  | { ok: true; lon: number; lat: number }
  | { ok: false; message: string }

// The centre step's two fields: blank or unreadable text and out-of-range values are refused
// with the step's texts.
export function readLonLatFields(lonText: string, latText: string): LonLatReading {
  const lon = readNumberText(lonText)
  const lat = readNumberText(latText)
  if (lon === null || lat === null) return { ok: false, message: '请输入有效的经度、纬度' }
  if (lon < -180 || lon > 180 || lat < -90 || lat > 90) return { ok: false, message: '经纬度超出范围' }
  return { ok: true, lon, lat }
}
