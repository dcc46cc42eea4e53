// The page's settings: tile service bases, links, the COS domain of the upload-address hint and
// the shared default Tianditu key. They are the core's run-time configuration (each can be
// overridden by QUORVELIN_<NAME>), handed over by the host service "app.settings" the same way
// in the window and in the browser mode; main.ts loads them once before the app mounts. Until
// then, and in unit tests, every value is the empty text.

import { shallowRef } from 'vue'

export interface PageSettings {
  // The shared default Tianditu key; empty when the build carries none.
  tiandituDefaultKey: string
  // Tile service bases: scheme and host, "{s}" standing for Leaflet's sub-host.
  tiandituTileBase: string
  amapTileBase: string
  tencentTileBase: string
  osmTileBase: string
  // The COS domain shown in the upload-address hint ("<bucket>.cos.<region>." + this).
  cosDomain: string
  productPageUrl: string
  tiandituSignupUrl: string
  tiandituConsoleUrl: string
  // The host the window gives the page (named in the Tianditu whitelist advice).
  pageOriginHost: string
}

const SETTING_KEYS: readonly (keyof PageSettings)[] = [
  'tiandituDefaultKey',
  'tiandituTileBase',
  'amapTileBase',
  'tencentTileBase',
  'osmTileBase',
  'cosDomain',
  'productPageUrl',
  'tiandituSignupUrl',
  'tiandituConsoleUrl',
  'pageOriginHost',
]

// The settings from the host's reply: each a text, trimmed; anything missing or not a text is
// the empty text.
export function readPageSettings(value: unknown): PageSettings {
  const record = value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {}
  const out = {} as PageSettings
  for (const key of SETTING_KEYS) {
    const item = record[key]
    out[key] = typeof item === 'string' ? item.trim() : ''
  }
  return out
}

// Reactive, so that values computed from the settings follow them when they arrive.
const current = shallowRef<PageSettings>(readPageSettings(null))

// The settings in force: set once at start-up, read when needed.
export function pageSettings(): PageSettings {
  return current.value
}

export function applyPageSettings(settings: PageSettings): void {
  current.value = settings
}
