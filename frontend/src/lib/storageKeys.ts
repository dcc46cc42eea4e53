// Every key the page keeps in web storage, in one place.

// Persistent storage (localStorage).
export const MAP_PROVIDER_STORAGE = 'mc_map_provider' // the wizard's chosen platform id
export const MIN_ZOOM_STORAGE = 'mc_min_zoom' // default zoom range, written by the settings page
export const MAX_ZOOM_STORAGE = 'mc_max_zoom'
export const TIANDITU_KEY_STORAGE = 'mc_tianditu_key' // the user's own Tianditu key
export const DEFAULT_USAGE_STORAGE = 'mc_tianditu_default_usage' // today's uses of the shared key
export const AMAP_KEY_STORAGE = 'mc_amap_key'

// The window's short-lived storage (sessionStorage).
export const PENDING_HISTORY_STORAGE = 'mc_pending_history' // a history item for the wizard to open
export const TOKEN_STORAGE_KEY = 'quorvelin_bridge_token' // the browser mode's launch token
