// The three target map platforms and their datums.

export type PlatformId = 'amap' | 'tencent' | 'tianditu'

export interface MapPlatform {
  id: PlatformId
  name: string
  crs: string
}

export const mapPlatforms: readonly MapPlatform[] = [
  { id: 'amap', name: '高德地图', crs: 'GCJ-02' },
  { id: 'tencent', name: '腾讯地图', crs: 'GCJ-02' },
  { id: 'tianditu', name: '天地图', crs: 'CGCS2000 / WGS84' },
]

export const DEFAULT_PLATFORM: PlatformId = 'amap'

export function platformName(id: string): string {
  return mapPlatforms.find((p) => p.id === id)?.name ?? id
}

export function platformCrs(id: string): string {
  return mapPlatforms.find((p) => p.id === id)?.crs ?? ''
}

export function usesGcj02(id: string): boolean {
  return id === 'amap' || id === 'tencent'
}

export function isPlatformId(value: unknown): value is PlatformId {
  return value === 'amap' || value === 'tencent' || value === 'tianditu'
}

// A platform id read from web storage or a history record: anything but the three ids reads as
// "amap", so an unknown value never reaches the base maps or the output folder names.
export function readPlatformId(value: unknown): PlatformId {
  return isPlatformId(value) ? value : DEFAULT_PLATFORM
}
