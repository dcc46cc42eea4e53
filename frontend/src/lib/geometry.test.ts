import { describe, expect, test } from 'vitest'
import { wgs84ToGcj02 } from './gcj02'
import {
  boundsOfPoints,
  boundsSizeMetres,
  boundsCenter,
  boxAroundPoint,
  centreOutsideOrFar,
  cornerControlPoints,
  dragCornerFree,
  dragCornerLocked,
  lockedDragAnchor,
  cornerPosition,
  fitBoundsToAspect,
  isValidBounds,
  metresPerDegreeLon,
  normalizeBounds,
  type Bounds,
} from './bounds'
import { platformCrs, platformName, readPlatformId, usesGcj02 } from './platforms'

describe('wgs84ToGcj02', () => {
  test.each([
    // inside the box: shifted by the offset formula
    [116.397, 39.909, 116.403243506, 39.910403397],
    // just outside each side of the box: unchanged
    [72.0039, 30, 72.0039, 30],
    [137.8348, 30, 137.8348, 30],
    [110, 0.8292, 110, 0.8292],
    [110, 55.8272, 110, 55.8272],
    [139.69, 35.69, 139.69, 35.69],
  ])('(%f, %f) → (%f, %f)', (lon, lat, eLon, eLat) => {
    const r = wgs84ToGcj02(lon, lat)
    expect(r.lon.toFixed(9)).toBe(eLon.toFixed(9))
    expect(r.lat.toFixed(9)).toBe(eLat.toFixed(9))
  })

  test('the box edges themselves are converted', () => {
    expect(wgs84ToGcj02(72.004, 30).lon).not.toBe(72.004)
    expect(wgs84ToGcj02(110, 55.8271).lat).not.toBe(55.8271)
  })
})

describe('platforms', () => {
  test.each([
    ['amap', '高德地图', 'GCJ-02', true],
    ['tencent', '腾讯地图', 'GCJ-02', true],
    ['tianditu', '天地图', 'CGCS2000 / WGS84', false],
    ['osm', 'osm', '', false],
    ['constructor', 'constructor', '', false],
    ['__proto__', '__proto__', '', false],
    ['toString', 'toString', '', false],
  ])('%s', (id, name, crs, gcj) => {
    expect(platformName(id)).toBe(name)
    expect(platformCrs(id)).toBe(crs)
    expect(usesGcj02(id)).toBe(gcj)
  })

  test.each([
    ['amap', 'amap'],
    ['tencent', 'tencent'],
    ['tianditu', 'tianditu'],
    ['osm', 'amap'],
    ['', 'amap'],
    [null, 'amap'],
    ['Tencent', 'amap'],
    ['tencent ', 'amap'],
    [42, 'amap'],
  ])('stored platform %j reads as %s', (value, expected) => {
    expect(readPlatformId(value)).toBe(expected)
  })
})

describe('bounds', () => {
  test('normalising swaps reversed corners', () => {
    expect(normalizeBounds({ swLat: 40, swLon: 117, neLat: 39, neLon: 116 })).toEqual({ swLat: 39, swLon: 116, neLat: 40, neLon: 117 })
  })

  test.each([
    [null, false],
    [{ swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.01 }, true],
    [{ swLat: 30.01, swLon: 120.01, neLat: 30, neLon: 120 }, true],
    [{ swLat: 30, swLon: 120, neLat: 30.0000000005, neLon: 120.01 }, false],
    [{ swLat: 30, swLon: 120, neLat: 30.01, neLon: 120 }, false],
    [{ swLat: 30, swLon: 120, neLat: Infinity, neLon: 120.01 }, false],
    [{ swLat: 30, swLon: 120, neLat: NaN, neLon: 120.01 }, false],
    [{ swLat: 30, swLon: '120', neLat: 30.01, neLon: 120.01 }, false],
    [{ swLat: 30, swLon: 120, neLat: 30.01 }, false],
  ])('isValidBounds(%j) is %s', (b, expected) => {
    expect(isValidBounds(b as Bounds | null)).toBe(expected)
  })

  test('corner control points tie the pixel corners (w and h, not w − 1) to the box corners', () => {
    expect(cornerControlPoints({ swLat: 30.01, swLon: 120.02, neLat: 30, neLon: 120 }, 400, 300)).toEqual([
      { px: 0, py: 0, lon: 120, lat: 30.01 },
      { px: 400, py: 0, lon: 120.02, lat: 30.01 },
      { px: 400, py: 300, lon: 120.02, lat: 30 },
      { px: 0, py: 300, lon: 120, lat: 30 },
    ])
  })

  test.each([
    [[], null],
    [[{ lon: 1, lat: 2 }], { swLat: 2, swLon: 1, neLat: 2, neLon: 1 }],
    [
      [
        { lon: 120.02, lat: 30 },
        { lon: 120, lat: 30.01 },
        { lon: 120.01, lat: 29.99 },
      ],
      { swLat: 29.99, swLon: 120, neLat: 30.01, neLon: 120.02 },
    ],
    [[{ lon: NaN, lat: 1 }], null],
  ])('boundsOfPoints(%j)', (points, expected) => {
    expect(boundsOfPoints(points)).toEqual(expected)
  })

  test('a ±500 m box around a point is 1000 m on each side', () => {
    const b = boxAroundPoint(116.4, 39.9, 500)
    const size = boundsSizeMetres(b)
    expect(size.width).toBeCloseTo(1000, 6)
    expect(size.height).toBeCloseTo(1000, 6)
    expect((b.swLon + b.neLon) / 2).toBeCloseTo(116.4, 12)
  })

  test('metres per degree of longitude never reach 0', () => {
    expect(metresPerDegreeLon(0)).toBe(111320)
    expect(metresPerDegreeLon(90)).toBeCloseTo(111320 * Math.cos(Math.PI / 2), 9)
    expect(metresPerDegreeLon(90)).toBeGreaterThan(0)
  })
})

describe('fitBoundsToAspect', () => {
  const square = boxAroundPoint(116.4, 39.9, 500) // 1000 m × 1000 m
  test.each([
    [2000, 1000, 2000, 1000],
    [1000, 2000, 1000, 2000],
    [4000, 3000, 1333.3333, 1000],
    [1000, 1000, 1000, 1000],
  ])('a 1000 m box for a %i × %i image is %f m × %f m', (w, h, ew, eh) => {
    const size = boundsSizeMetres(fitBoundsToAspect(square, w, h))
    expect(size.width).toBeCloseTo(ew, 3)
    expect(size.height).toBeCloseTo(eh, 3)
  })

  test('a point box grows to 1 m on its shorter side', () => {
    const size = boundsSizeMetres(fitBoundsToAspect({ swLat: 30, swLon: 120, neLat: 30, neLon: 120 }, 200, 100))
    expect(size.height).toBeCloseTo(1, 6)
    expect(size.width).toBeCloseTo(2, 6)
  })

  test('without an image size the normalised box is returned', () => {
    expect(fitBoundsToAspect({ swLat: 2, swLon: 2, neLat: 1, neLon: 1 }, 0, 100)).toEqual({ swLat: 1, swLon: 1, neLat: 2, neLon: 2 })
  })
})

describe('corner drags', () => {
  const box: Bounds = { swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.02 }

  test.each([
    ['nw', { lon: 119.99, lat: 30.02 }, { swLat: 30, swLon: 119.99, neLat: 30.02, neLon: 120.02 }],
    ['ne', { lon: 120.03, lat: 30.02 }, { swLat: 30, swLon: 120, neLat: 30.02, neLon: 120.03 }],
    ['se', { lon: 120.03, lat: 29.99 }, { swLat: 29.99, swLon: 120, neLat: 30.01, neLon: 120.03 }],
    ['sw', { lon: 119.99, lat: 29.99 }, { swLat: 29.99, swLon: 119.99, neLat: 30.01, neLon: 120.02 }],
  ] as const)('free drag of %s moves only its own edges', (corner, p, expected) => {
    expect(dragCornerFree(box, corner, p)).toEqual(expected)
  })

  test.each([
    ['ne', { lon: 119.9, lat: 29.9 }, { swLat: 30, swLon: 120, neLat: 30 + 1e-5, neLon: 120 + 1e-5 }],
    ['sw', { lon: 121, lat: 31 }, { swLat: 30.01 - 1e-5, swLon: 120.02 - 1e-5, neLat: 30.01, neLon: 120.02 }],
    ['nw', { lon: 121, lat: 29 }, { swLat: 30, swLon: 120.02 - 1e-5, neLat: 30 + 1e-5, neLon: 120.02 }],
    ['se', { lon: 119, lat: 31 }, { swLat: 30.01 - 1e-5, swLon: 120, neLat: 30.01, neLon: 120 + 1e-5 }],
  ] as const)('free drag of %s past the opposite corner holds 1e-5° from it', (corner, p, expected) => {
    const r = dragCornerFree(box, corner, p)
    for (const k of ['swLat', 'swLon', 'neLat', 'neLon'] as const) expect(r[k]).toBeCloseTo(expected[k], 12)
  })

  test.each([
    ['ne', { lon: 120.05, lat: 30.001 }],
    ['ne', { lon: 120.0001, lat: 30.05 }],
    ['sw', { lon: 119.95, lat: 29.999 }],
    ['ne', { lon: 119.9, lat: 29.95 }],
  ] as const)('locked drag of %s to %j keeps the image aspect', (corner, p) => {
    const r = dragCornerLocked(box, corner, p, 4000, 3000)
    const size = boundsSizeMetres(r)
    expect(size.width / size.height).toBeCloseTo(4 / 3, 2)
  })

  test('a locked ne drag past the sw corner turns the box over to the south-west of it', () => {
    const r = dragCornerLocked(box, 'ne', { lon: 119.99, lat: 29.99 }, 4000, 3000)
    expect(r.neLat).toBeCloseTo(30, 12)
    expect(r.neLon).toBeCloseTo(120, 12)
    expect(r.swLat).toBeLessThan(30)
    expect(r.swLon).toBeLessThan(120)
  })

  // The page feeds every move's bounds back into the next move; the anchor is taken once, at the
  // press. Crossing the anchor in many small steps must end where one step ends.
  test.each([
    ['ne', 1],
    ['ne', 2],
    ['ne', 25],
    ['ne', 200],
    ['sw', 40],
    ['nw', 40],
    ['se', 40],
  ] as const)('a locked %s drag across the opposite corner in %i moves stays on that corner', (corner, moves) => {
    const anchor = lockedDragAnchor(box, corner)
    const start = cornerPosition(box, corner)
    // Half as far beyond the anchor as the handle started before it.
    const end = { lon: anchor.lon - 0.5 * (start.lon - anchor.lon), lat: anchor.lat - 0.5 * (start.lat - anchor.lat) }
    let b: Bounds = box
    for (let i = 1; i <= moves; i++) {
      const t = i / moves
      const p = { lon: start.lon + t * (end.lon - start.lon), lat: start.lat + t * (end.lat - start.lat) }
      b = dragCornerLocked(b, corner, p, 4000, 3000, anchor)
      const corners = (['nw', 'ne', 'se', 'sw'] as const).map((c) => cornerPosition(b, c))
      expect(corners.some((c) => Math.abs(c.lon - anchor.lon) < 1e-12 && Math.abs(c.lat - anchor.lat) < 1e-12)).toBe(true)
      const size = boundsSizeMetres(b)
      expect(size.width / size.height).toBeCloseTo(4 / 3, 2)
    }
    const once = dragCornerLocked(box, corner, end, 4000, 3000)
    for (const key of ['swLat', 'swLon', 'neLat', 'neLon'] as const) expect(b[key]).toBeCloseTo(once[key], 5)
    // The box lies beyond the anchor, on the pointer's side.
    expect(Math.sign(boundsCenter(b).lon - anchor.lon)).toBe(Math.sign(end.lon - anchor.lon))
    expect(Math.sign(boundsCenter(b).lat - anchor.lat)).toBe(Math.sign(end.lat - anchor.lat))
  })
})

describe('centre following', () => {
  const box: Bounds = { swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.01 }
  test.each([
    [{ lon: 120.005, lat: 30.005 }, false],
    [{ lon: 120.011, lat: 30.005 }, true],
    [{ lon: 120.005, lat: 29.99 }, true],
    [{ lon: 120.0099, lat: 30.0099 }, false],
  ])('%j needs a new box: %s', (c, expected) => {
    expect(centreOutsideOrFar(box, c)).toBe(expected)
  })
})
