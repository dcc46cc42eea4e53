/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TIANDITU_DEFAULT_KEY?: string
  readonly VITE_TIANDITU_TILE_BASE?: string
  readonly VITE_AMAP_TILE_BASE?: string
  readonly VITE_TENCENT_TILE_BASE?: string
  readonly VITE_OSM_TILE_BASE?: string
  readonly VITE_COS_DOMAIN?: string
  readonly VITE_PRODUCT_PAGE_URL?: string
  readonly VITE_TIANDITU_SIGNUP_URL?: string
  readonly VITE_TIANDITU_CONSOLE_URL?: string
}

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
