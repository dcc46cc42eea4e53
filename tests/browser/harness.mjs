// Shared by the browser tests: the executable in its loopback browser mode, Debian's Chromium
// driven by Playwright, and small PNG images written without any imaging library.

import { spawn } from 'node:child_process'
import { crc32, deflateSync } from 'node:zlib'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { afterEach } from 'node:test'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))

// QUORVELIN_BINARY names the executable (default: the build folder's).
export const binary = resolve(process.env.QUORVELIN_BINARY ?? join(here, '../../build/src/shell/quorvelin'))
export const chromiumPath = process.env.QUORVELIN_CHROMIUM ?? '/usr/bin/chromium'

// A small opaque RGB PNG; colour(x, y) gives [r, g, b].
export function pngBytes(width, height, colour) {
  const chunk = (kind, data) => {
    const out = Buffer.alloc(12 + data.length)
    out.writeUInt32BE(data.length, 0)
    out.write(kind, 4, 'latin1')
    data.copy(out, 8)
    out.writeUInt32BE(crc32(Buffer.concat([Buffer.from(kind, 'latin1'), data])), 8 + data.length)
    return out
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  const rows = Buffer.alloc(height * (1 + width * 3))
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set(colour(x, y), y * (1 + width * 3) + 1 + x * 3)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// The core's own requests (the silent update check at start, place search, uploads) go to a
// closed local port unless a test names its own server: nothing leaves the machine (uploads
// always go to a test's own server).
const offlineServices = {
  QUORVELIN_UPDATE_MANIFEST_URL: 'https://127.0.0.1:9/version.json',
  QUORVELIN_TIANDITU_API_BASE: 'https://127.0.0.1:9',
}

// Starts the executable with `home` as its home folder and no display, and waits for the first
// line of its output (the browser mode prints its address there).
export function startServer(home, args = ['--serve'], display = {}) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(binary, args, {
      env: { ...offlineServices, ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '', ...display },
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    const timer = setTimeout(() => reject(new Error('no address printed within 15 s')), 15000)
    child.once('error', reject)
    child.once('exit', (code) => reject(new Error(`quorvelin ${args.join(' ')} ended with ${code}`)))
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer)
      resolvePromise({ child, line })
    })
  })
}

// ---- Console errors ----
//
// Every page of every context that launchBrowser opens is watched: an error on its console or an
// uncaught exception fails the test during which it came (checked after each test), unless the
// test said it expects it with allowConsoleErrors.

const consoleErrors = []
let allowedErrors = []

function watchPage(page) {
  page.on('console', (message) => {
    if (message.type() !== 'error') return
    const { url, lineNumber } = message.location()
    consoleErrors.push(`${message.text()}${url ? ` (${url}:${lineNumber})` : ''} on ${page.url()}`)
  })
  page.on('pageerror', (error) => consoleErrors.push(`uncaught ${error.name}: ${error.message} on ${page.url()}`))
}

function watchConsole(context) {
  for (const page of context.pages()) watchPage(page)
  context.on('page', watchPage)
}

// Lets the current test's pages log errors that match `pattern` (a RegExp), such as a failed
// request the test provokes on purpose.
export function allowConsoleErrors(pattern) {
  allowedErrors.push(pattern)
}

// The console errors seen since the last check that no allowance covers; the list starts afresh.
export function takeConsoleErrors() {
  const seen = consoleErrors.splice(0)
  const allowed = allowedErrors
  return seen.filter((text) => !allowed.some((pattern) => pattern.test(text)))
}

afterEach(() => {
  const errors = takeConsoleErrors()
  allowedErrors = []
  if (errors.length > 0) throw new Error(`the page logged ${errors.length} console error(s):\n${errors.join('\n')}`)
})

// Headless Chromium with its profile in `profileDir`, kept from calling home; its pages' console
// errors fail the test (see above).
export async function launchBrowser(profileDir) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  watchConsole(context)
  return context
}

// ---- Helpers of the page tests (pages_*.test.mjs) ----

// Screenshots land in QUORVELIN_SCREENSHOTS (default: the build folder's "screenshots").
export const screenshotDir = resolve(process.env.QUORVELIN_SCREENSHOTS ?? join(here, '../../build/screenshots'))
export const WINDOW_SIZE = { width: 1280, height: 860 }

// A throw-away CA and a server certificate for `names` in `folder` (tests/fixtures/test_ca.py).
export async function makeTestCa(folder, names) {
  const { spawnSync } = await import('node:child_process')
  const run = spawnSync('python3', [join(here, '../fixtures/test_ca.py'), folder, ...names], { encoding: 'utf8' })
  if (run.status !== 0) throw new Error(`test_ca.py failed: ${run.stderr}`)
  return { ca: join(folder, 'ca.pem'), cert: join(folder, 'server.pem'), key: join(folder, 'server.key') }
}

// An HTTPS server on 127.0.0.1 with the CA's server certificate. `handler(req, res, body)` answers;
// every request is kept in `requests` ({method, url, headers}).
export async function startHttpsServer(ca, handler) {
  const https = await import('node:https')
  const { readFile } = await import('node:fs/promises')
  const requests = []
  const server = https.createServer({ cert: await readFile(ca.cert), key: await readFile(ca.key) }, (req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers })
      Promise.resolve(handler(req, res, Buffer.concat(chunks))).catch((err) => {
        res.statusCode = 500
        res.end(String(err))
      })
    })
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  return { server, port: server.address().port, requests, close: () => new Promise((done) => server.close(done)) }
}

// The browser mode on any free port with `env` added, and a Chromium page at 1280 x 860 kept off
// the network: requests outside the application's origin are answered by `outside(route)` (by
// default a small empty HTML page) and recorded in `outsideRequests`.
export async function openApp(scratch, { env = {}, outside } = {}) {
  const home = join(scratch, 'home')
  const { mkdir } = await import('node:fs/promises')
  await mkdir(home, { recursive: true })
  const { child, line } = await startServer(home, ['--serve', '--port', '0'], env)
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/.exec(line)
  if (!match) {
    child.kill()
    throw new Error(`unexpected first line: ${line}`)
  }
  const origin = `http://127.0.0.1:${match[1]}`
  const token = match[2]
  const context = await launchBrowser(join(scratch, 'profile'))
  const outsideRequests = []
  await context.route('**/*', (route) => {
    const url = route.request().url()
    if (url.startsWith(`${origin}/`)) return route.continue()
    outsideRequests.push(url)
    return outside ? outside(route) : route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>outside</title>' })
  })
  context.setDefaultTimeout(10000)
  const page = context.pages()[0] ?? (await context.newPage())
  await page.setViewportSize(WINDOW_SIZE)
  return {
    home,
    origin,
    token,
    child,
    context,
    page,
    outsideRequests,
    // The page address of `path` with the launch token.
    url: (path = '/') => `${origin}${path}${path.includes('?') ? '&' : '?'}token=${token}`,
    async close() {
      await context.close().catch(() => {})
      await new Promise((done) => {
        if (child.exitCode !== null) return done()
        child.once('exit', done)
        child.kill()
      })
    },
  }
}

// Opens `path` with empty web storage (local and session) for the application's origin; `app`
// is what `openApp` gives, or any page with a `url` of the same kind (see `serveOffline`).
export async function freshPage(app, path = '/') {
  const { page } = app
  await page.goto(app.url('/__blank'))
  // The page mounts once its settings have come from the core: wait, so that every load has
  // made its start-up calls before the next one.
  await page.locator('#app .topbar').waitFor()
  await page.evaluate(() => {
    localStorage.clear()
    sessionStorage.clear()
  })
  await page.goto(app.url(path))
  await page.locator('#app .topbar').waitFor()
}

// A cache variable of the build folder that holds `binary` (build/src/shell/quorvelin), or null.
export async function buildSetting(name) {
  const { readFile } = await import('node:fs/promises')
  try {
    const cache = await readFile(join(dirname(binary), '../../CMakeCache.txt'), 'utf8')
    const line = cache.split('\n').find((l) => l.startsWith(`${name}:`))
    return line === undefined ? null : line.slice(line.indexOf('=') + 1)
  } catch {
    return null
  }
}

// The application data folder of a server started by startServer with `home` (its XDG data folder).
export const appDataDir = (home) => join(home, 'data', 'cn.pemtra.quorvelin')
// ---- The wizard's tests ----

// Resolves once the page has come to rest: no screen transition, no map re-measure still to come
// ("data-settling"), no zoom animation, every finite animation finished, and the maps' panes
// unmoved over three frames (Leaflet pans frame by frame, outside CSS).
export async function settled(page) {
  await page.evaluate(() => (window.__settle = { panes: null, still: 0 }))
  await page.waitForFunction(
    () => {
      const busy =
        document.querySelector('[data-settling], .leaflet-zoom-anim, [class*="-enter-active"], [class*="-leave-active"]') !== null ||
        document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)
      const panes = [...document.querySelectorAll('.leaflet-map-pane')].map((p) => p.style.transform).join('|')
      const s = window.__settle
      s.still = !busy && panes === s.panes ? s.still + 1 : 0
      s.panes = panes
      return s.still >= 3
    },
    null,
    { polling: 'raf' },
  )
}

// Screenshots of every test, into `screenshotDir` once the page has come to rest (a screen still
// fading in after a route change would show as an empty frame).
export async function saveScreenshot(page, name) {
  const { mkdir } = await import('node:fs/promises')
  await mkdir(screenshotDir, { recursive: true })
  await settled(page)
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) })
}

// A base-map tile: a light grid square, so that screenshots show where tiles are.
export const tilePng = pngBytes(256, 256, (x, y) => (x % 64 === 0 || y % 64 === 0 ? [203, 213, 225] : [241, 245, 249]))

// Keeps the browser off the network: the application's own origin is served by the executable,
// every image request elsewhere (the maps' base tiles) is answered with `tilePng` and recorded,
// everything else is refused. Returns the list of recorded tile addresses.
export async function routeOffline(context, origin) {
  const tiles = []
  await context.route('**/*', (route) => {
    const request = route.request()
    const url = request.url()
    if (url.startsWith(`${origin}/`)) return route.continue()
    if (request.resourceType() === 'image' && /^https?:/.test(url)) {
      tiles.push(url)
      return route.fulfill({ status: 200, contentType: 'image/png', body: tilePng })
    }
    return route.abort()
  })
  return tiles
}

// The browser mode with `home` as its home folder on any free port with `env` added, and a
// Chromium context kept off the network by `routeOffline` (`tiles`: the tile addresses asked
// for). `address` is the server's first line, the page address with its launch token; `url`
// gives the address of a path with that token, as `openApp`'s does.
export async function serveOffline(home, { env = {}, timeout = 20000 } = {}) {
  const { child, line } = await startServer(home, ['--serve', '--port', '0'], env)
  const first = new URL(line)
  const origin = first.origin
  const token = first.searchParams.get('token')
  const context = await launchBrowser(join(home, 'profile'))
  context.setDefaultTimeout(timeout)
  const tiles = await routeOffline(context, origin)
  const url = (path = '/') => `${origin}${path}${path.includes('?') ? '&' : '?'}token=${token}`
  return { child, address: line, origin, url, context, tiles }
}

// Calls a command through the page's bridge, as the page does; resolves with {ok} or {err}.
export function bridgeCall(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const token = sessionStorage.getItem('quorvelin_bridge_token')
      const response = await fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvelin-Token': token },
        body: JSON.stringify({ cmd, args }),
      })
      return response.json()
    },
    { cmd, args },
  )
}

// Answers the browser mode's in-page path prompt.
export async function answerPathPrompt(page, path) {
  const prompt = page.locator('.path-prompt')
  await prompt.waitFor()
  await prompt.locator('input').fill(path)
  await prompt.getByRole('button', { name: '确定' }).click()
  await prompt.waitFor({ state: 'detached' })
}

// Drives a fresh wizard from step 1 to step 5: platform, typed centre, the image through the
// path prompt, typed corners ("lat, lon" texts).
export async function wizardToOptions(page, { platform = 'amap', lon, lat, imagePath, sw, ne }) {
  await page.locator('.wizard-steps').waitFor()
  await page.locator(`.platform-card[data-platform="${platform}"]`).click()
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.getByLabel('经度').fill(String(lon))
  await page.getByLabel('纬度').fill(String(lat))
  await page.getByRole('button', { name: '按经纬度定位' }).click()
  await page.getByRole('button', { name: '下一步：上传手绘图' }).click()
  await page.getByRole('button', { name: /选择手绘图|更换图片/ }).first().click()
  await answerPathPrompt(page, imagePath)
  await page.locator('.image-chosen').waitFor({ timeout: 60000 })
  await page.getByRole('button', { name: '下一步：范围校准' }).click()
  await page.waitForFunction(() => document.querySelector('#calibrate-sw')?.value !== '')
  if (sw) {
    await page.locator('#calibrate-sw').fill(sw)
    await page.locator('#calibrate-sw').press('Enter')
  }
  if (ne) {
    await page.locator('#calibrate-ne').fill(ne)
    await page.locator('#calibrate-ne').press('Enter')
  }
  await page.getByRole('button', { name: '下一步：切图参数' }).click()
  await page.getByRole('button', { name: '开始切图' }).waitFor()
}

// Records the page's bridge calls of one command (parsed request bodies).
export function recordCalls(page, cmd) {
  const calls = []
  page.on('request', (request) => {
    if (!request.url().endsWith('/__bridge/invoke')) return
    const body = request.postData() ?? ''
    if (body.includes(`"${cmd}"`)) {
      const parsed = JSON.parse(body)
      if (parsed.cmd === cmd) calls.push(parsed)
    }
  })
  return calls
}

// Holds the core's reply to the page's calls of one command until `release()`: each call still
// reaches the core at once, and `replied` resolves once the core has answered one of them. A
// page waiting on a held reply stays in the state that call put it in, whatever the core does
// meanwhile. `done()` takes the route away.
export async function holdReplies(page, cmd) {
  let release
  const released = new Promise((resolve) => (release = resolve))
  let answered
  const replied = new Promise((resolve) => (answered = resolve))
  const handler = async (route) => {
    const body = route.request().postData() ?? '{}'
    if (JSON.parse(body).cmd !== cmd) return route.fallback()
    const response = await route.fetch({ timeout: 0 })
    answered(response)
    await released
    await route.fulfill({ response })
  }
  await page.route('**/__bridge/invoke', handler)
  return { release, replied, done: () => page.unroute('**/__bridge/invoke', handler) }
}

// Widths from the narrowest the page is laid out for (the browser mode at 640 px) up to the
// window's own size.
export const LAYOUT_WIDTHS = [640, 720, 800, 960, 1280]

// Fails when the screen shown is wider than the window at any of LAYOUT_WIDTHS (`height` tall):
// neither the document nor the main area may scroll sideways. The viewport is left at the last
// width.
export async function assertNoSidewaysScroll(page, where, height = 480) {
  const assert = (await import('node:assert/strict')).default
  for (const width of LAYOUT_WIDTHS) {
    await page.setViewportSize({ width, height })
    const sizes = await page.evaluate(() => {
      const main = document.querySelector('.main')
      return {
        page: document.documentElement.scrollWidth,
        window: innerWidth,
        main: main ? main.scrollWidth - main.clientWidth : 0,
      }
    })
    assert.ok(sizes.page <= sizes.window, `${where} at ${width} px: the page is ${sizes.page} px wide`)
    assert.ok(sizes.main <= 0, `${where} at ${width} px: the main area scrolls ${sizes.main} px sideways`)
  }
}
