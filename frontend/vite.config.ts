import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The page's settings (service addresses, links, the shared key) are not compiled in: the page
// asks the core for them at start (src/config.ts), so run-time overrides reach it.

// The page is compiled into the executable as exactly four files: index.html, favicon.png,
// one script and one stylesheet. Everything else (Leaflet's small images included) is inlined.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 64 * 1024,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
    // One hour east of UTC, so that a local date mixed up with the UTC date shows.
    env: { TZ: 'Etc/GMT-1' },
  },
})
