// Hosts of the four tile services of the page's maps (scheme and host, "{s}" for the sub-host),
// and Tianditu's registration page and console, from the page's settings (config.ts).

import { pageSettings, type PageSettings } from '../config'

export interface TileBases {
  tianditu: string
  amap: string
  tencent: string
  osm: string
}

const withoutSlash = (value: string): string => value.replace(/\/+$/, '')

export function tileBases(settings: PageSettings = pageSettings()): TileBases {
  return {
    tianditu: withoutSlash(settings.tiandituTileBase),
    amap: withoutSlash(settings.amapTileBase),
    tencent: withoutSlash(settings.tencentTileBase),
    osm: withoutSlash(settings.osmTileBase),
  }
}

export function tiandituLinks(settings: PageSettings = pageSettings()): { signup: string; console: string } {
  return { signup: settings.tiandituSignupUrl, console: settings.tiandituConsoleUrl }
}
