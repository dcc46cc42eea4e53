// WGS-84 to GCJ-02: the published offset approximation on the Krasovsky ellipsoid.

const A = 6378245
const EE = 0.006693421622965943

export const GCJ02_BOX = { minLon: 72.004, maxLon: 137.8347, minLat: 0.8293, maxLat: 55.8271 }

export function outsideGcj02Box(lon: number, lat: number): boolean {
  return lon < GCJ02_BOX.minLon || lon > GCJ02_BOX.maxLon || lat < GCJ02_BOX.minLat || lat > GCJ02_BOX.maxLat
}

function transformLat(x: number, y: number): number {
  const pi = Math.PI
  return (
    -100 +
    2 * x +
    3 * y +
    0.2 * y * y +
    0.1 * x * y +
    0.2 * Math.sqrt(Math.abs(x)) +
    ((20 * Math.sin(6 * pi * x) + 20 * Math.sin(2 * pi * x)) * 2) / 3 +
    ((20 * Math.sin(pi * y) + 40 * Math.sin((pi * y) / 3)) * 2) / 3 +
    ((160 * Math.sin((pi * y) / 12) + 320 * Math.sin((pi * y) / 30)) * 2) / 3
  )
}

function transformLon(x: number, y: number): number {
  const pi = Math.PI
  return (
    300 +
    x +
    2 * y +
    0.1 * x * x +
    0.1 * x * y +
    0.1 * Math.sqrt(Math.abs(x)) +
    ((20 * Math.sin(6 * pi * x) + 20 * Math.sin(2 * pi * x)) * 2) / 3 +
    ((20 * Math.sin(pi * x) + 40 * Math.sin((pi * x) / 3)) * 2) / 3 +
    ((150 * Math.sin((pi * x) / 12) + 300 * Math.sin((pi * x) / 30)) * 2) / 3
  )
}

export function wgs84ToGcj02(lon: number, lat: number): { lon: number; lat: number } {
  if (outsideGcj02Box(lon, lat)) return { lon, lat }
  const x = lon - 105
  const y = lat - 35
  const tLat = transformLat(x, y)
  const tLon = transformLon(x, y)
  const r = (lat * Math.PI) / 180
  const s = Math.sin(r)
  const m = 1 - EE * s * s
  const sq = Math.sqrt(m)
  const dLat = (tLat * 180) / (((A * (1 - EE)) / (m * sq)) * Math.PI)
  const dLon = (tLon * 180) / ((A / sq) * Math.cos(r) * Math.PI)
  return { lon: lon + dLon, lat: lat + dLat }
}
