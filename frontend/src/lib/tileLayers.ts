// The base tile layers of each platform as plain descriptions (address template and Leaflet
// options). The hosts are the page's settings; paths, queries, sub-hosts and zoom limits are the
// services' own.

import type { TileLayerOptions } from 'leaflet'
import { tileBases, type TileBases } from './tileBases'

export interface TileLayerDef {
  url: string
  options: TileLayerOptions & { tk?: string }
}

// Every byte other than A–Z, a–z, 0–9, "-", ".", "_" and "~" as "%XX", so that a key with "&",
// "#" or braces stays one query value.
export function percentEncode(text: string): string {
  let out = ''
  for (const byte of new TextEncoder().encode(text)) {
    const c = String.fromCharCode(byte)
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`
  }
  return out
}

// The layers of a platform, bottom first. The Tianditu key travels as the layer option `tk`
// (already encoded), never inside the address template.
export function baseLayerDefs(platformId: string, tiandituKey: string, bases: TileBases = tileBases()): TileLayerDef[] {
  if (platformId === 'tianditu') {
    const key = tiandituKey.trim()
    if (key !== '') {
      const tk = percentEncode(key)
      return [
        {
          url: `${bases.tianditu}/DataServer?T=vec_w&x={x}&y={y}&l={z}&tk={tk}`,
          options: { subdomains: '01234567', maxZoom: 18, attribution: '© 国家基础地理信息中心 · 天地图', tk },
        },
        {
          url: `${bases.tianditu}/DataServer?T=cva_w&x={x}&y={y}&l={z}&tk={tk}`,
          options: { subdomains: '01234567', maxZoom: 18, tk },
        },
      ]
    }
    return [{ url: `${bases.osm}/{z}/{x}/{y}.png`, options: { maxZoom: 19, attribution: '&copy; OpenStreetMap' } }]
  }
  if (platformId === 'amap') {
    return [
      {
        url: `${bases.amap}/appmaptile?lang=zh_cn&size=1&scale=1&style=8&x={x}&y={y}&z={z}`,
        options: { subdomains: '1234', maxZoom: 18, attribution: '© 高德地图' },
      },
    ]
  }
  return [
    {
      url: `${bases.tencent}/tile?z={z}&x={x}&y={y}&styleid=1&scene=0`,
      options: { subdomains: '0123', tms: true, maxZoom: 18, attribution: '© 腾讯地图' },
    },
  ]
}

