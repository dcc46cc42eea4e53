// The cut end to end in the loopback browser mode of the real executable: start_cut through the
// bridge writes the tiles, and the preview page, opened in Debian's Chromium with the map
// library and the base tiles served locally by request interception, asks for the cut's tiles
// at their addresses and shows them.
//
// Run with `node --test cut_browser.test.mjs`; QUORVELIN_BINARY names the executable.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchBrowser, pngBytes, startServer } from '../browser/harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const leafletDist = join(here, '../../frontend/node_modules/leaflet/dist')
const siteImage = (width, height) => pngBytes(width, height, (x, y) => [(x * 4) % 256, (y * 5) % 256, 90])

let scratch
let server
let address
let context

// Serves the output folder over HTTP on the loopback address, as a user's web server would.
function serveFolder(root) {
  return new Promise((resolvePromise) => {
    const http = createServer(async (request, response) => {
      const path = normalize(join(root, decodeURIComponent(new URL(request.url, 'http://x').pathname)))
      if (!path.startsWith(root) || !existsSync(path)) {
        response.writeHead(404).end()
        return
      }
      const type = path.endsWith('.html') ? 'text/html; charset=utf-8' : 'image/png'
      response.writeHead(200, { 'Content-Type': type }).end(await readFile(path))
    })
    http.listen(0, '127.0.0.1', () => resolvePromise(http))
  })
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-cut-browser-'))
  const started = await startServer(scratch)
  server = started.child
  address = started.line
  context = await launchBrowser(join(scratch, 'profile'))
  context.setDefaultTimeout(15000)
})

after(async () => {
  await context?.close()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

// Tile paths of a cut's folder, as the page addresses them.
async function writtenTiles(out) {
  const { readdir } = await import('node:fs/promises')
  const found = []
  for (const z of await readdir(join(out, 'tiles'))) {
    for (const name of await readdir(join(out, 'tiles', z))) found.push(`/tiles/${z}/${name}`)
  }
  return found.sort()
}

async function cutAndPreview({ tileSize, out, mapZoom, tileZoom }) {
  const origin = new URL(address).origin
  await context.unrouteAll()
  await context.route('**/*', (route) => (route.request().url().startsWith(`${origin}/`) ? route.continue() : route.abort()))
  const page = await context.newPage()
  await page.goto(address)
  const image = join(scratch, 'site.png')
  await writeFile(image, siteImage(64, 48))
  const reply = await page.evaluate(
    async ({ image, out, tileSize }) => {
      const token = sessionStorage.getItem('quorvelin_bridge_token')
      const response = await fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvelin-Token': token },
        body: JSON.stringify({
          cmd: 'start_cut',
          args: {
            req: {
              points: [],
              bounds: { swLat: 39.899, swLon: 116.399, neLat: 39.9035, neLon: 116.4045 },
              imageWidth: 64,
              imageHeight: 48,
              options: {
                imagePath: image, outputDir: out, minZoom: 15, maxZoom: 16, tileSize, format: 'png',
                jpegQuality: 85, pathTemplate: '', mapProvider: 'tianditu',
              },
            },
          },
        }),
      })
      return response.json()
    },
    { image, out, tileSize },
  )
  await page.close()
  assert.ok(reply.ok, JSON.stringify(reply))
  assert.equal(reply.ok.tilesWritten, 8)
  assert.equal(reply.ok.tileSize, tileSize)
  assert.equal(reply.ok.previewHtml, join(out, 'index.html'))
  await context.unrouteAll()

  // The page in a fresh tab: the map library and the base map come from local files.
  const files = await serveFolder(out)
  try {
    const pageOrigin = `http://127.0.0.1:${files.address().port}`
    // Nothing leaves the machine: what no route below serves is refused.
    await context.route('**/*', (route) => route.abort())
    await context.route('https://unpkg.com/leaflet@1.9.4/dist/*', async (route) => {
      const name = new URL(route.request().url()).pathname.split('/').pop()
      await route.fulfill({
        status: 200,
        headers: { 'Access-Control-Allow-Origin': '*' },
        contentType: name.endsWith('.css') ? 'text/css' : 'application/javascript',
        body: await readFile(join(leafletDist, name)),
      })
    })
    const baseTiles = []
    await context.route('https://tile.openstreetmap.org/**', async (route) => {
      baseTiles.push(route.request().url())
      await route.fulfill({ status: 200, contentType: 'image/png', body: siteImage(256, 256) })
    })
    await context.route('**/*', (route) => (route.request().url().startsWith(`${pageOrigin}/`) ? route.continue() : route.fallback()))
    const preview = await context.newPage()
    const tileRequests = []
    preview.on('request', (request) => {
      if (request.url().includes('/tiles/')) tileRequests.push(new URL(request.url()).pathname)
    })
    await preview.goto(`${pageOrigin}/index.html`)
    assert.equal(await preview.title(), 'Corvenna手绘地图瓦片切图工具 · 天地图')
    // fitBounds settles on the view of this small box (the map's highest zoom); the four tiles
    // of the matching level of the cut fill it, and older levels leave the page.
    const written = await writtenTiles(out)
    const expected = written.filter((path) => path.startsWith(`/tiles/${tileZoom}/`))
    assert.equal(expected.length, 4)
    await preview.waitForFunction((wanted) => {
      const loaded = [...document.querySelectorAll('img.leaflet-tile-loaded[src*="/tiles/"]')]
      const paths = loaded.map((img) => new URL(img.src).pathname).sort()
      return JSON.stringify(paths) === JSON.stringify(wanted)
    }, expected)
    const shown = await preview.evaluate(() =>
      [...document.querySelectorAll('img.leaflet-tile-loaded[src*="/tiles/"]')].map((img) => ({
        path: new URL(img.src).pathname,
        width: img.naturalWidth,
      })),
    )
    assert.deepEqual(shown.map((s) => s.path).sort(), expected)
    for (const s of shown) assert.equal(s.width, tileSize)
    // Leaflet asks only for tiles the cut wrote: the layer's bounds keep it inside the cut,
    // and its zoom offset matches the tile size.
    for (const path of tileRequests) assert.ok(written.includes(path), `unexpected tile request ${path}`)
    assert.ok(baseTiles.length > 0, 'the base map asked for its tiles')
    assert.equal(await preview.locator('#zoomBadge').innerText(), `当前视野级别 z=${mapZoom}`)
    // The seam rule widens each layer's tiles by half a pixel at that layer's own size: the
    // cut's at its tile size, the base map's 256-pixel tiles at 256.
    await preview.waitForFunction(() => document.querySelector('img.leaflet-tile-loaded:not([src*="/tiles/"])'))
    const drawn = await preview.evaluate(() =>
      [...document.querySelectorAll('img.leaflet-tile-loaded')].map((img) => ({
        cut: img.src.includes('/tiles/'),
        width: img.getBoundingClientRect().width,
        height: img.getBoundingClientRect().height,
      })),
    )
    for (const d of drawn) {
      const size = d.cut ? tileSize + 0.5 : 256.5
      assert.deepEqual([d.width, d.height], [size, size], JSON.stringify(d))
    }
    await preview.close()
  } finally {
    files.close()
  }
}

test('start_cut writes tiles that the preview page shows at their addresses', async () => {
  await cutAndPreview({ tileSize: 256, out: join(scratch, 'out256'), mapZoom: 16, tileZoom: 16 })
})

test('512-pixel tiles are asked for at the zoom they were cut for', async () => {
  // A 512-pixel tile of zoom z covers what four 256-pixel tiles of zoom z + 1 cover: the map
  // shows the cut's zoom-16 tiles at its zoom 17.
  await cutAndPreview({ tileSize: 512, out: join(scratch, 'out512'), mapZoom: 17, tileZoom: 16 })
})
