// Hosts of the four tile services of the page's maps (scheme and host, "{s}" for the sub-host),
// and Tianditu's registration page and console, from the build's settings.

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

const withoutSlash = (value: string): string => value.replace(/\/+$/, '')

export const tileBases: TileBases = {
  tianditu: withoutSlash(tiandituTileBase),
  amap: withoutSlash(amapTileBase),
  tencent: withoutSlash(tencentTileBase),
  osm: withoutSlash(osmTileBase),
}

export const tiandituLinks = { signup: tiandituSignupUrl, console: tiandituConsoleUrl }
