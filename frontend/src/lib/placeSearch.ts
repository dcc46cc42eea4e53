// What the centre step makes of a place search reply or failure.

import { wgs84ToGcj02 } from './gcj02'
import { usesGcj02 } from './platforms'

export interface Place {
  name: string
  address: string
  lon: number
  lat: number
}

// The hits in the platform's datum: the service's WGS-84 coordinates converted once for the
// GCJ-02 platforms, taken as they are for the others.
export function hitsForPlatform(places: readonly Place[] | null | undefined, platform: string): Place[] {
  return (places ?? []).map((p) => {
    if (!usesGcj02(platform)) return { ...p }
    const g = wgs84ToGcj02(p.lon, p.lat)
    return { ...p, lon: g.lon, lat: g.lat }
  })
}

// A failed search's text, with advice appended when it names a rate limit or a quota while the
// shared key is in use; `openKeyPanel` tells whether the key panel should be opened.
export function searchFailure(text: string, usingDefaultKey: boolean): { message: string; openKeyPanel: boolean } {
  if (usingDefaultKey && /限流|配额|额度|302010|429/i.test(text)) {
    return { message: `${text}。内置体验 Key 额度不足，请填写自己的天地图 Key。`, openKeyPanel: true }
  }
  return { message: text, openKeyPanel: false }
}
