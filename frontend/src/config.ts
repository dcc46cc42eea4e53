// Build settings the page needs. The CMake build passes each cache variable QUORVELIN_<NAME> of
// src/platform/CMakeLists.txt in as VITE_<NAME>; a plain `npm run build` / `npm run dev` takes
// the defaults written there (vite.config.ts). Each is named on its own so that only these
// reach the page's script.
function setting(value: string | undefined): string {
  return (value ?? '').trim()
}

// The shared default Tianditu key; empty when the build carries none.
export const tiandituDefaultKey: string = setting(import.meta.env.VITE_TIANDITU_DEFAULT_KEY)
// Tile service bases: scheme and host, "{s}" standing for Leaflet's sub-host.
export const tiandituTileBase: string = setting(import.meta.env.VITE_TIANDITU_TILE_BASE)
export const amapTileBase: string = setting(import.meta.env.VITE_AMAP_TILE_BASE)
export const tencentTileBase: string = setting(import.meta.env.VITE_TENCENT_TILE_BASE)
export const osmTileBase: string = setting(import.meta.env.VITE_OSM_TILE_BASE)
// The COS domain shown in the upload-address hint ("<bucket>.cos.<region>." + this).
export const cosDomain: string = setting(import.meta.env.VITE_COS_DOMAIN)
export const productPageUrl: string = setting(import.meta.env.VITE_PRODUCT_PAGE_URL)
export const tiandituSignupUrl: string = setting(import.meta.env.VITE_TIANDITU_SIGNUP_URL)
export const tiandituConsoleUrl: string = setting(import.meta.env.VITE_TIANDITU_CONSOLE_URL)
