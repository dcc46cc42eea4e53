// Build settings the page needs. The CMake build passes them in as VITE_* variables taken from
// its cache variables (src/platform/CMakeLists.txt); a plain `npm run build` / `npm run dev`
// reads the defaults in .env.
const env = import.meta.env

function setting(value: string | undefined): string {
  return (value ?? '').trim()
}

// The shared default Tianditu key; empty when the build carries none.
export const tiandituDefaultKey: string = setting(env.VITE_TIANDITU_DEFAULT_KEY)
// Tile service bases: scheme and host, "{s}" standing for Leaflet's sub-host.
export const tiandituTileBase: string = setting(env.VITE_TIANDITU_TILE_BASE)
export const amapTileBase: string = setting(env.VITE_AMAP_TILE_BASE)
export const tencentTileBase: string = setting(env.VITE_TENCENT_TILE_BASE)
export const osmTileBase: string = setting(env.VITE_OSM_TILE_BASE)
// The COS domain shown in the upload-address hint ("<bucket>.cos.<region>." + this).
export const cosDomain: string = setting(env.VITE_COS_DOMAIN)
export const productPageUrl: string = setting(env.VITE_PRODUCT_PAGE_URL)
export const tiandituSignupUrl: string = setting(env.VITE_TIANDITU_SIGNUP_URL)
export const tiandituConsoleUrl: string = setting(env.VITE_TIANDITU_CONSOLE_URL)
