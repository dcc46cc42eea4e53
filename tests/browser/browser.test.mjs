// The whole page in Debian's Chromium (headless, kept off the network) against the loopback
// browser mode of the real executable: `quorvelin --serve`. The route views are empty until
// their screens land, so they are looked for as attached, not as visible.
//
// Run from this folder with `node --test`; QUORVELIN_BINARY names the executable
// (default: ../../build/src/shell/quorvelin).

import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

const binary = resolve(process.env.QUORVELIN_BINARY ?? '../../build/src/shell/quorvelin')
const chromiumPath = process.env.QUORVELIN_CHROMIUM ?? '/usr/bin/chromium'
const title = 'Corvenna手绘地图瓦片切图工具'
const addressPattern = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/

let server
let address // http://127.0.0.1:PORT/?token=TOKEN
let origin
let token
let context
let page
let scratch

// Starts the executable and waits for the first line of its output.
function startServer(home, args = ['--serve'], display = {}) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(binary, args, {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '', ...display },
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    const timer = setTimeout(() => reject(new Error('no address printed within 15 s')), 15000)
    child.once('error', reject)
    child.once('exit', (code) => reject(new Error(`quorvelin --serve ended with ${code}`)))
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer)
      resolvePromise({ child, line })
    })
  })
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-browser-'))
  const started = await startServer(scratch)
  server = started.child
  address = started.line
  const match = addressPattern.exec(address)
  assert.ok(match, `first line is the page address, got: ${address}`)
  origin = `http://127.0.0.1:${match[1]}`
  token = match[2]

  context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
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
  // Nothing leaves the machine: every request outside the application's own origin fails.
  await context.route('**/*', (route) => {
    const url = route.request().url()
    return url.startsWith(`${origin}/`) ? route.continue() : route.abort()
  })
  context.setDefaultTimeout(10000)
  page = context.pages()[0] ?? (await context.newPage())
})

after(async () => {
  await context?.close()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

describe('browser mode', () => {
  test('the page mounts its frame and drops the token from the address', async () => {
    await page.goto(address)
    await page.locator('#app .topbar').waitFor()
    assert.equal(await page.title(), title)
    assert.match(await page.locator('.topbar').innerText(), /Corvenna手绘地图瓦片切图工具/)
    await page.locator('.view-wizard').waitFor({ state: 'attached' })
    assert.equal(new URL(page.url()).search, '')
  })

  test('the four routes load directly by path', async () => {
    for (const [path, name] of [
      ['/', 'wizard'],
      ['/history', 'history'],
      ['/settings', 'settings'],
      ['/about', 'about'],
    ]) {
      const response = await page.goto(origin + path)
      assert.equal(response.status(), 200, path)
      await page.locator(`#app .view-${name}`).waitFor({ state: 'attached' })
      assert.equal(new URL(page.url()).pathname, path)
    }
  })

  test('a reload of /history keeps the history route', async () => {
    await page.goto(`${origin}/history`)
    await page.locator('.view-history').waitFor({ state: 'attached' })
    await page.reload()
    await page.locator('.view-history').waitFor({ state: 'attached' })
    assert.equal(new URL(page.url()).pathname, '/history')
    assert.equal(await page.locator('.view-wizard').count(), 0)
  })

  test('a bridge call without the token is refused', async () => {
    const statuses = await page.evaluate(async () => {
      const call = (headers) =>
        fetch('/__bridge/invoke', { method: 'POST', headers, body: JSON.stringify({ cmd: 'cancel_cut', args: {} }) })
      const none = await call({ 'Content-Type': 'application/json' })
      const wrong = await call({ 'Content-Type': 'application/json', 'X-Quorvelin-Token': 'f'.repeat(64) })
      const events = await fetch('/__bridge/events?token=nope')
      return [none.status, wrong.status, events.status]
    })
    assert.deepEqual(statuses, [403, 403, 403])
  })

  test('an unknown command gives "Command nope not found"', async () => {
    // The page keeps the launch token for its tab; the call carries it as the host module does.
    const reply = await page.evaluate(async () => {
      const stored = sessionStorage.getItem('quorvelin_bridge_token')
      const response = await fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvelin-Token': stored },
        body: JSON.stringify({ cmd: 'nope', args: {} }),
      })
      return { status: response.status, body: await response.json() }
    })
    assert.deepEqual(reply, { status: 200, body: { err: 'Command nope not found' } })
  })

  test('a command and a host service reach the core with the token', async () => {
    const call = async (cmd) => {
      const response = await fetch(`${origin}/__bridge/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvelin-Token': token },
        body: JSON.stringify({ cmd, args: {} }),
      })
      return response.json()
    }
    assert.deepEqual(await call('cancel_cut'), { ok: null })
    assert.deepEqual(await call('host:app.version'), { ok: '1.0.0' })
  })
})

describe('start-up without a display', () => {
  for (const [what, display] of [
    ['neither DISPLAY nor WAYLAND_DISPLAY', {}],
    ['a display that cannot be opened', { DISPLAY: ':9999' }],
  ]) {
    test(`${what}: the browser mode starts and prints its address`, async () => {
      const { child, line } = await startServer(scratch, [], display)
      child.kill()
      const match = addressPattern.exec(line)
      assert.ok(match, line)
      assert.notEqual(match[2], token, 'each launch has its own token')
    })
  }
})
