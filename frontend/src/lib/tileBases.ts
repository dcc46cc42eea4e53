// Hosts of the four tile services of the page's maps (scheme and host, "{s}" for the sub-host),
// from the build's settings.

import * as config from '../config'

export interface TileBases {
  tianditu: string
  amap: string
  tencent: string
  osm: string
}

const setting = (name: string, fallback: string): string => {
  const value = (config as Record<string, unknown>)[name]
  return typeof value === 'string' && value !== '' ? value.replace(/\/+$/, '') : fallback
}

export const tileBases: TileBases = {
  tianditu: setting('tiandituTileBase', 'https://t{s}.tianditu.gov.cn'),
  amap: setting('amapTileBase', 'https://webrd0{s}.is.autonavi.com'),
  tencent: setting('tencentTileBase', 'https://rt{s}.map.gtimg.com'),
  osm: setting('osmTileBase', 'https://tile.openstreetmap.org'),
}
