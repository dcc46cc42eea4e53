// A cut's "index.html" in Debian's Chromium, as a user sees it: the cut is made through the
// browser mode's bridge, and the page, the map library and the base tiles are served by a local
// HTTP server (the executable is told their addresses). Nothing leaves the machine.
//
// Run with `node --test preview_page.test.mjs`; QUORVELIN_BINARY names the executable.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { existsSync } from 'node:fs'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { inflateSync } from 'node:zlib'
import { bridgeCall, launchBrowser, pngBytes, saveScreenshot, startServer } from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const leafletDist = join(here, '../../frontend/node_modules/leaflet/dist')

// The source image is one flat colour, so that any line the browser draws brighter or darker
// than the rest stands out; the base tiles are another flat colour.
const siteColour = [96, 128, 160]
const baseColour = [70, 150, 90]
const baseTile = pngBytes(256, 256, () => baseColour)
// Leaflet's grey behind a map without tiles (#ddd).
const emptyMapColour = [221, 221, 221]

let scratch
let files // the local HTTP server
let filesOrigin
let baseRequests // {provider, z, url} of every base tile asked for
let server
let address
let context

// Base tile addresses by provider; the tile zoom is read from each.
const baseServices = [
  { provider: 'osm', pattern: /^\/osm\/(\d+)\/\d+\/\d+\.png$/ },
  { provider: 'amap', pattern: /^\/amap[1-4]\/appmaptile\?.*[?&]z=(\d+)$/ },
  { provider: 'tencent', pattern: /^\/tencent[0-3]\/tile\?z=(\d+)&/ },
]

function startFiles() {
  return new Promise((resolvePromise) => {
    const http = createServer(async (request, response) => {
      const url = request.url
      for (const { provider, pattern } of baseServices) {
        const match = pattern.exec(url)
        if (match) {
          baseRequests.push({ provider, z: Number(match[1]), url })
          response.writeHead(200, { 'Content-Type': 'image/png' }).end(baseTile)
          return
        }
      }
      const pathname = decodeURIComponent(new URL(url, 'http://x').pathname)
      let path = null
      if (pathname.startsWith('/leaflet/')) path = normalize(join(leafletDist, pathname.slice('/leaflet/'.length)))
      else if (pathname.startsWith('/out/')) path = normalize(join(scratch, pathname))
      const inside = path && (path.startsWith(leafletDist + '/') || path.startsWith(join(scratch, 'out') + '/'))
      if (!inside || !existsSync(path)) {
        response.writeHead(404).end()
        return
      }
      const type = path.endsWith('.html')
        ? 'text/html; charset=utf-8'
        : path.endsWith('.css')
          ? 'text/css'
          : path.endsWith('.js')
            ? 'application/javascript'
            : 'image/png'
      response.writeHead(200, { 'Content-Type': type }).end(await readFile(path))
    })
    http.listen(0, '127.0.0.1', () => resolvePromise(http))
  })
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-preview-page-'))
  baseRequests = []
  files = await startFiles()
  filesOrigin = `http://127.0.0.1:${files.address().port}`
  const started = await startServer(scratch, ['--serve', '--port', '0'], {
    QUORVELIN_LEAFLET_CDN_BASE: `${filesOrigin}/leaflet/`,
    QUORVELIN_OSM_TILE_BASE: `${filesOrigin}/osm`,
    QUORVELIN_AMAP_TILE_BASE: `${filesOrigin}/amap{s}`,
    QUORVELIN_TENCENT_TILE_BASE: `${filesOrigin}/tencent{s}`,
  })
  server = started.child
  address = started.line
  context = await launchBrowser(join(scratch, 'profile'))
  context.setDefaultTimeout(20000)
  const origin = new URL(address).origin
  // Only the application and the local server answer; everything else is refused.
  await context.route('**/*', (route) => {
    const url = route.request().url()
    return url.startsWith(`${origin}/`) || url.startsWith(`${filesOrigin}/`) ? route.continue() : route.abort()
  })
})

after(async () => {
  await context?.close()
  server?.kill()
  files?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

// Cuts a flat image into `name` under the scratch folder and returns the cut's result.
async function cut(name, { bounds, minZoom, maxZoom, tileSize, mapProvider }) {
  const image = join(scratch, 'flat.png')
  if (!existsSync(image)) await writeFile(image, pngBytes(400, 300, () => siteColour))
  const page = await context.newPage()
  await page.goto(address)
  await page.waitForFunction(() => sessionStorage.getItem('quorvelin_bridge_token'))
  const reply = await bridgeCall(page, 'start_cut', {
    req: {
      points: [],
      bounds,
      imageWidth: 400,
      imageHeight: 300,
      options: {
        imagePath: image,
        outputDir: join(scratch, 'out', name),
        minZoom,
        maxZoom,
        tileSize,
        format: 'png',
        jpegQuality: 85,
        pathTemplate: '',
        mapProvider,
      },
    },
  })
  await page.close()
  assert.ok(reply.ok, JSON.stringify(reply))
  return reply.ok
}

// Opens the cut's page, moves the map to its highest zoom around `centre` without animation and
// waits until every tile of the view, the cut's and the base map's, is loaded and fully faded in.
async function openAtTopZoom(name, centre) {
  const preview = await context.newPage()
  await preview.setViewportSize({ width: 1280, height: 860 })
  await preview.goto(`${filesOrigin}/out/${name}/index.html`)
  await preview.waitForFunction(() => typeof map === 'object')
  const zoom = await preview.evaluate(([lat, lon]) => {
    map.setView([lat, lon], map.getMaxZoom(), { animate: false })
    return map.getZoom()
  }, centre)
  await preview.waitForFunction((zoom) => {
    const tiles = [...document.querySelectorAll('.leaflet-tile-pane img.leaflet-tile')]
    // Older levels have left each layer once its level of this zoom is complete.
    const oneLevelEach = [...document.querySelectorAll('.leaflet-tile-pane .leaflet-layer')].every(
      (layer) => [...layer.querySelectorAll('.leaflet-tile-container')].filter((level) => level.children.length > 0).length <= 1,
    )
    return (
      map.getZoom() === zoom &&
      tiles.length > 0 &&
      tiles.every((img) => img.complete && img.classList.contains('leaflet-tile-loaded') && getComputedStyle(img).opacity === '1') &&
      oneLevelEach
    )
  }, zoom)
  return { preview, zoom }
}

// The screenshot's pixels: {width, height, at(x, y) -> [r, g, b]}. Chromium writes 8-bit RGB or
// RGBA PNG files without interlacing; the rows are undone from their filters here.
async function pixelsOf(page, name) {
  await saveScreenshot(page, name)
  const png = await page.screenshot()
  const width = png.readUInt32BE(16)
  const height = png.readUInt32BE(20)
  const [depth, colourType, , , interlace] = png.subarray(24, 29)
  assert.ok(depth === 8 && (colourType === 2 || colourType === 6) && interlace === 0, 'an 8-bit RGB(A) PNG')
  const channels = colourType === 6 ? 4 : 3
  const idat = []
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at)
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + length))
    at += 12 + length
  }
  const raw = inflateSync(Buffer.concat(idat))
  const stride = width * channels
  const rows = Buffer.alloc(height * stride)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    for (let i = 0; i < stride; i++) {
      const value = raw[y * (stride + 1) + 1 + i]
      const a = i >= channels ? rows[y * stride + i - channels] : 0
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0
      const c = i >= channels && y > 0 ? rows[(y - 1) * stride + i - channels] : 0
      const predictors = [0, a, b, (a + b) >> 1, paeth(a, b, c)]
      rows[y * stride + i] = (value + predictors[filter]) & 255
    }
  }
  return { width, height, at: (x, y) => [...rows.subarray(y * stride + x * channels, y * stride + x * channels + 3)] }
}

function paeth(a, b, c) {
  const p = a + b - c
  const pa = Math.abs(p - a)
  const pb = Math.abs(p - b)
  const pc = Math.abs(p - c)
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c
}

const near = (a, b, tolerance = 3) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance)

// Both tile sizes: the page widens the cut's tiles by half a pixel at their own size.
for (const { tileSize, maxZoom } of [
  { tileSize: 256, maxZoom: 17 },
  { tileSize: 512, maxZoom: 16 },
]) {
  test(`${tileSize}-pixel cut tiles meet without a visible seam at the highest zoom`, async () => {
    // About 1.7 km by 1.3 km: at map zoom 17 the cut covers the whole 1280 x 860 view.
    const bounds = { swLat: 39.894, swLon: 116.387, neLat: 39.906, neLon: 116.407 }
    const name = `flat${tileSize}`
    await cut(name, { bounds, minZoom: maxZoom - 1, maxZoom, tileSize, mapProvider: 'tianditu' })
    const { preview, zoom } = await openAtTopZoom(name, [39.9, 116.397])
    assert.equal(zoom, 17)

    // Inside this box of the view there are only cut tiles: no control, badge or attribution.
    const box = { left: 60, top: 90, right: 1220, bottom: 780 }
    const edges = await preview.evaluate(() => {
      const rects = [...document.querySelectorAll('.cut-tiles img.leaflet-tile')].map((img) => img.getBoundingClientRect())
      return { xs: [...new Set(rects.map((r) => Math.round(r.left)))], ys: [...new Set(rects.map((r) => Math.round(r.top)))] }
    })
    const seamXs = edges.xs.filter((x) => x > box.left && x < box.right)
    const seamYs = edges.ys.filter((y) => y > box.top && y < box.bottom)
    assert.ok(seamXs.length >= 2 && seamYs.length >= 1, `tile seams inside the box: ${JSON.stringify(edges)}`)

    const shot = await pixelsOf(preview, `preview-page-seams-${tileSize}`)
    // Every pixel of the box, the seams' among them, shows the image's own colour.
    const onSeam = (x, y) => seamXs.some((s) => Math.abs(s - x) <= 1) || seamYs.some((s) => Math.abs(s - y) <= 1)
    const off = []
    for (let y = box.top; y < box.bottom; y++) {
      for (let x = box.left; x < box.right; x++) {
        const p = shot.at(x, y)
        if (!near(p, siteColour)) off.push({ x, y, p: p.join(','), onSeam: onSeam(x, y) })
      }
    }
    assert.equal(off.length, 0, `${off.length} pixels differ from ${siteColour}, the first: ${JSON.stringify(off.slice(0, 4))}`)
    await preview.close()
  })
}

// The page's highest zoom lies above the base service's own highest zoom (18 for AMap and
// Tencent, 19 for OpenStreetMap; a 512-pixel cut adds one): the base map stays, its highest
// tiles drawn larger.
const beyondBase = [
  { name: 'amap512', mapProvider: 'amap', provider: 'amap', tileSize: 512, maxZoom: 18, pageZoom: 19, nativeZoom: 18 },
  { name: 'tencent512', mapProvider: 'tencent', provider: 'tencent', tileSize: 512, maxZoom: 18, pageZoom: 19, nativeZoom: 18 },
  { name: 'osm256', mapProvider: 'tianditu', provider: 'osm', tileSize: 256, maxZoom: 20, pageZoom: 20, nativeZoom: 19 },
]

for (const c of beyondBase) {
  test(`a ${c.tileSize}-pixel ${c.mapProvider} cut up to zoom ${c.maxZoom} keeps its base map at the page's highest zoom`, async () => {
    // A small site: at the highest zoom the view holds the cut in its middle and base map around it.
    const bounds = { swLat: 39.9, swLon: 116.4, neLat: 39.9006, neLon: 116.4008 }
    await cut(c.name, { bounds, minZoom: c.maxZoom - 1, maxZoom: c.maxZoom, tileSize: c.tileSize, mapProvider: c.mapProvider })
    const asked = baseRequests.length
    const { preview, zoom } = await openAtTopZoom(c.name, [39.9003, 116.4004])
    assert.equal(zoom, c.pageZoom)
    const base = await preview.evaluate(() =>
      [...document.querySelectorAll('.leaflet-tile-pane .leaflet-layer:not(.cut-tiles) img.leaflet-tile-loaded')].map((img) => {
        const r = img.getBoundingClientRect()
        return { src: img.src, left: r.left, top: r.top, right: r.right, bottom: r.bottom }
      }),
    )
    assert.ok(base.length > 0, 'base tiles are shown')
    // The base map's highest tiles are asked for, and no tile of a zoom the service lacks.
    const ours = baseRequests.slice(asked)
    assert.ok(ours.length > 0)
    for (const r of ours) {
      assert.equal(r.provider, c.provider, r.url)
      assert.ok(r.z <= c.nativeZoom, r.url)
    }
    assert.ok(ours.some((r) => r.z === c.nativeZoom))
    // They cover the whole view: its corners and the middle of its edges show the base colour.
    const shot = await pixelsOf(preview, `preview-page-${c.name}-z${zoom}`)
    for (const [x, y] of [
      [100, 100],
      [640, 60],
      [1180, 100],
      [60, 430],
      [1220, 430],
      [300, 760],
      [900, 760],
    ]) {
      const p = shot.at(x, y)
      assert.ok(near(p, baseColour), `(${x}, ${y}) is ${p}${near(p, emptyMapColour) ? ', the empty map' : ''}`)
    }
    // And the cut lies on top in the middle.
    assert.ok(near(shot.at(640, 430), siteColour), `middle is ${shot.at(640, 430)}`)
    await preview.close()
  })
}
