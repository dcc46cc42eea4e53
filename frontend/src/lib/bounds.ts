// Geographic rectangles of the page: normalising, checking, fitting to an image's aspect, and
// the corner control points of a cut.

export interface Bounds {
  swLat: number
  swLon: number
  neLat: number
  neLon: number
}

export interface ControlPoint {
  px: number
  py: number
  lon: number
  lat: number
}

export interface LonLat {
  lon: number
  lat: number
}

export const METRES_PER_DEGREE_LAT = 111320

export function metresPerDegreeLon(lat: number): number {
  const m = METRES_PER_DEGREE_LAT * Math.cos((lat * Math.PI) / 180)
  return m === 0 ? 1e-6 : m
}

export function normalizeBounds(b: Bounds): Bounds {
  return {
    swLat: Math.min(b.swLat, b.neLat),
    swLon: Math.min(b.swLon, b.neLon),
    neLat: Math.max(b.swLat, b.neLat),
    neLon: Math.max(b.swLon, b.neLon),
  }
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function isValidBounds(b: Bounds | null | undefined): b is Bounds {
  if (!b || typeof b !== 'object') return false
  if (![b.swLat, b.swLon, b.neLat, b.neLon].every(finite)) return false
  const n = normalizeBounds(b)
  return n.neLon - n.swLon > 1e-9 && n.neLat - n.swLat > 1e-9
}

export function boundsCenter(b: Bounds): LonLat {
  const n = normalizeBounds(b)
  return { lon: (n.swLon + n.neLon) / 2, lat: (n.swLat + n.neLat) / 2 }
}

// The image's pixel corners tied to the corners of the bounds: (0, 0) north-west, then
// clockwise. The far corners use the image's width and height themselves.
export function cornerControlPoints(b: Bounds, width: number, height: number): ControlPoint[] {
  const n = normalizeBounds(b)
  return [
    { px: 0, py: 0, lon: n.swLon, lat: n.neLat },
    { px: width, py: 0, lon: n.neLon, lat: n.neLat },
    { px: width, py: height, lon: n.neLon, lat: n.swLat },
    { px: 0, py: height, lon: n.swLon, lat: n.swLat },
  ]
}

export function boundsOfPoints(points: readonly LonLat[] | null | undefined): Bounds | null {
  if (!points || points.length === 0) return null
  let swLon = Infinity
  let swLat = Infinity
  let neLon = -Infinity
  let neLat = -Infinity
  for (const p of points) {
    swLon = Math.min(swLon, p.lon)
    neLon = Math.max(neLon, p.lon)
    swLat = Math.min(swLat, p.lat)
    neLat = Math.max(neLat, p.lat)
  }
  if (!Number.isFinite(swLon)) return null
  return { swLat, swLon, neLat, neLon }
}

export function boxAroundPoint(lon: number, lat: number, metres: number): Bounds {
  const dLat = metres / METRES_PER_DEGREE_LAT
  const dLon = metres / metresPerDegreeLon(lat)
  return { swLat: lat - dLat, swLon: lon - dLon, neLat: lat + dLat, neLon: lon + dLon }
}

// The smallest box of the image's aspect, in local metres, around the same centre that holds
// the given box; a degenerate box grows from at least 1 m.
export function fitBoundsToAspect(b: Bounds, width: number, height: number): Bounds {
  const n = normalizeBounds(b)
  if (!(width > 0) || !(height > 0)) return n
  const lat = (n.swLat + n.neLat) / 2
  const lon = (n.swLon + n.neLon) / 2
  const k = width / height
  const perLon = metresPerDegreeLon(lat)
  let h = Math.max((n.neLat - n.swLat) * METRES_PER_DEGREE_LAT, 1)
  let w = Math.max((n.neLon - n.swLon) * perLon, 1)
  if (w / h >= k) h = w / k
  else w = h * k
  const dLat = h / 2 / METRES_PER_DEGREE_LAT
  const dLon = w / 2 / perLon
  return { swLat: lat - dLat, swLon: lon - dLon, neLat: lat + dLat, neLon: lon + dLon }
}

// Size of a box in local metres at its centre latitude.
export function boundsSizeMetres(b: Bounds): { width: number; height: number } {
  const n = normalizeBounds(b)
  const lat = (n.swLat + n.neLat) / 2
  return { width: (n.neLon - n.swLon) * metresPerDegreeLon(lat), height: (n.neLat - n.swLat) * METRES_PER_DEGREE_LAT }
}

export type Corner = 'nw' | 'ne' | 'se' | 'sw'
export const CORNERS: readonly Corner[] = ['nw', 'ne', 'se', 'sw']

export function cornerPosition(b: Bounds, corner: Corner): LonLat {
  const n = normalizeBounds(b)
  switch (corner) {
    case 'nw':
      return { lat: n.neLat, lon: n.swLon }
    case 'ne':
      return { lat: n.neLat, lon: n.neLon }
    case 'se':
      return { lat: n.swLat, lon: n.neLon }
    default:
      return { lat: n.swLat, lon: n.swLon }
  }
}

const MIN_EXTENT = 1e-6
const HELD_EXTENT = 1e-5

// A free corner drag: the dragged corner takes the pointer; an extent that falls below 1e-6°
// holds the moved edge 1e-5° from the fixed one, so the box never turns inside out.
export function dragCornerFree(b: Bounds, corner: Corner, p: LonLat): Bounds {
  const n = normalizeBounds(b)
  const out = { ...n }
  if (corner === 'nw' || corner === 'sw') out.swLon = p.lon
  else out.neLon = p.lon
  if (corner === 'nw' || corner === 'ne') out.neLat = p.lat
  else out.swLat = p.lat
  if (out.neLon - out.swLon < MIN_EXTENT) {
    if (corner === 'nw' || corner === 'sw') out.swLon = out.neLon - HELD_EXTENT
    else out.neLon = out.swLon + HELD_EXTENT
  }
  if (out.neLat - out.swLat < MIN_EXTENT) {
    if (corner === 'sw' || corner === 'se') out.swLat = out.neLat - HELD_EXTENT
    else out.neLat = out.swLat + HELD_EXTENT
  }
  return out
}

// A corner drag with the aspect locked: the box between the fixed (opposite) corner and the
// pointer, grown to the image's aspect in local metres; crossing the fixed corner turns it over.
// The corner that stays put while `corner` is dragged: the one opposite it.
export function lockedDragAnchor(b: Bounds, corner: Corner): LonLat {
  const n = normalizeBounds(b)
  if (corner === 'nw') return { lat: n.swLat, lon: n.neLon }
  if (corner === 'ne') return { lat: n.swLat, lon: n.swLon }
  if (corner === 'se') return { lat: n.neLat, lon: n.swLon }
  return { lat: n.neLat, lon: n.neLon }
}

// A corner drag at the image's aspect. `anchor` is the fixed corner taken when the drag began:
// once the pointer crosses it the box turns over, and the handle's corner of the new box is no
// longer the one opposite the anchor, so it must not be looked up again on every move.
export function dragCornerLocked(
  b: Bounds,
  corner: Corner,
  p: LonLat,
  width: number,
  height: number,
  anchor: LonLat = lockedDragAnchor(b, corner),
): Bounds {
  const n = normalizeBounds(b)
  const fixed = anchor
  const k = width / height
  const perLon = metresPerDegreeLon((n.swLat + n.neLat) / 2)
  let w = Math.abs(p.lon - fixed.lon) * perLon
  let h = Math.abs(p.lat - fixed.lat) * METRES_PER_DEGREE_LAT
  if (w / Math.max(h, 1e-6) >= k) {
    w = Math.max(w, 1)
    h = w / k
  } else {
    h = Math.max(h, 1)
    w = h * k
  }
  const lat = fixed.lat + (p.lat >= fixed.lat ? 1 : -1) * (h / METRES_PER_DEGREE_LAT)
  const lon = fixed.lon + (p.lon >= fixed.lon ? 1 : -1) * (w / perLon)
  return normalizeBounds({ swLat: fixed.lat, swLon: fixed.lon, neLat: lat, neLon: lon })
}

export function shiftBounds(b: Bounds, dLon: number, dLat: number): Bounds {
  return { swLat: b.swLat + dLat, swLon: b.swLon + dLon, neLat: b.neLat + dLat, neLon: b.neLon + dLon }
}

// Whether a new centre calls for a fresh box: it lies outside the bounds, or farther from their
// middle than 0.75 times their larger extent (in degrees).
export function centreOutsideOrFar(b: Bounds, c: LonLat): boolean {
  const n = normalizeBounds(b)
  const outside = c.lat < n.swLat || c.lat > n.neLat || c.lon < n.swLon || c.lon > n.neLon
  const mid = boundsCenter(n)
  const dist = Math.hypot(c.lon - mid.lon, c.lat - mid.lat)
  const far = dist > 0.75 * Math.max(n.neLon - n.swLon, n.neLat - n.swLat)
  return outside || far
}
