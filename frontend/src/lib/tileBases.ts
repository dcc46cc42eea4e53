// Hosts of the four tile services of the page's maps (scheme and host, "{s}" for the sub-host),
// from the build's settings.

import {
  amapTileBase,
  osmTileBase,
  tencentTileBase,
  tiandituConsoleUrl,
  tiandituSignupUrl,
  tiandituTileBase,
} from '../config'

export interface TileBases {
  tianditu: string
  amap: string
  tencent: string
  osm: string
}

// A setting without a trailing "/"; the services' usual hosts when the build carries none.
const setting = (value: string, fallback: string): string => (value !== '' ? value.replace(/\/+$/, '') : fallback)

export const tileBases: TileBases = {
  tianditu: setting(tiandituTileBase, 'https://t{s}.tianditu.gov.cn'),
  amap: setting(amapTileBase, 'https://webrd0{s}.is.autonavi.com'),
  tencent: setting(tencentTileBase, 'https://rt{s}.map.gtimg.com'),
  osm: setting(osmTileBase, 'https://tile.openstreetmap.org'),
}

// Tianditu's registration page and developer console, linked from the key panel.
export const tiandituLinks = {
  signup: setting(tiandituSignupUrl, 'https://uums.tianditu.gov.cn/register'),
  console: setting(tiandituConsoleUrl, 'https://console.tianditu.gov.cn/api/key'),
}
