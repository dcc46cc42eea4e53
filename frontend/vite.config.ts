import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The page's build settings are the core's CMake cache variables: the CMake build passes each
// QUORVELIN_<NAME> in as VITE_<NAME>. A plain `npm run build` / `npm run dev` takes the
// defaults written in src/platform/CMakeLists.txt for whatever is not set.
function cmakeDefaults(): void {
  const file = fileURLToPath(new URL('../src/platform/CMakeLists.txt', import.meta.url))
  const text = readFileSync(file, 'utf8')
  for (const m of text.matchAll(/^set\(QUORVELIN_([A-Z0-9_]+) "([^"]*)" CACHE /gm)) {
    const name = `VITE_${m[1]}`
    if (process.env[name] === undefined) process.env[name] = m[2]
  }
}
cmakeDefaults()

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
