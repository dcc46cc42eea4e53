// The whole page in Debian's Chromium (headless, kept off the network) against the loopback
// browser mode of the real executable: `quorvelin --serve`. The route views are empty until
// their screens land, so they are looked for as attached, not as visible.
//
// Run from this folder with `node --test`; QUORVELIN_BINARY names the executable
// (default: ../../build/src/shell/quorvelin).

import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:net'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { allowConsoleErrors, binary, launchBrowser, pngBytes, startServer } from './harness.mjs'

const title = 'Corvenna手绘地图瓦片切图工具'
const addressPattern = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/
const mapImage = (width, height) => pngBytes(width, height, (x, y) => [(x * 4) % 256, (y * 4) % 256, 128])

let server
let address // http://127.0.0.1:PORT/?token=TOKEN
let origin
let token
let context
let page
let scratch

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-browser-'))
  // Any free port: the fixed default port stays free for the port test below.
  const started = await startServer(scratch, ['--serve', '--port', '0'])
  server = started.child
  address = started.line
  const match = addressPattern.exec(address)
  assert.ok(match, `first line is the page address, got: ${address}`)
  origin = `http://127.0.0.1:${match[1]}`
  token = match[2]

  context = await launchBrowser(join(scratch, 'profile'))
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
    allowConsoleErrors(/status of 403 \(Forbidden\)/)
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

  test('events of an asynchronous command stream to the page', async () => {
    const image = join(scratch, 'map.png')
    await writeFile(image, mapImage(64, 48))
    const result = await page.evaluate(async (path) => {
      const stored = sessionStorage.getItem('quorvelin_bridge_token')
      const source = new EventSource(`/__bridge/events?token=${stored}`)
      const events = []
      source.addEventListener('image-progress', (e) => events.push(JSON.parse(e.data)))
      await new Promise((resolve, reject) => {
        source.addEventListener('open', resolve)
        source.addEventListener('error', reject)
      })
      const response = await fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvelin-Token': stored },
        body: JSON.stringify({ cmd: 'probe_image', args: { req: { path } } }),
      })
      const reply = await response.json()
      // Events sent before the reply may still be on their way.
      for (let i = 0; i < 50 && !events.some((e) => e.percent === 100); i++) await new Promise((r) => setTimeout(r, 20))
      source.close()
      return { size: reply.ok && [reply.ok.width, reply.ok.height], err: reply.err, events }
    }, image)
    assert.deepEqual(result.size, [64, 48], result.err)
    assert.ok(result.events.length > 0, 'image-progress events arrived')
    for (const event of result.events) assert.equal(typeof event.percent, 'number')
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
      // ended before the next test, which needs the default port free
      await new Promise((done) => {
        child.once('exit', done)
        child.kill()
      })
      const match = addressPattern.exec(line)
      assert.ok(match, line)
      assert.notEqual(match[2], token, 'each launch has its own token')
    })
  }
})

// Listens on 127.0.0.1:port; resolves with the server, or null when the port is taken.
function holdPort(port) {
  return new Promise((resolvePromise) => {
    const holder = createServer()
    holder.once('error', () => resolvePromise(null))
    holder.listen(port, '127.0.0.1', () => resolvePromise(holder))
  })
}

describe('port of the browser mode', () => {
  const defaultPort = 41420

  test('without --port the fixed default port comes first, another free port only when it is taken', async () => {
    // A server of an earlier test may still be letting go of the port.
    let probe = await holdPort(defaultPort)
    for (let i = 0; !probe && i < 20; i++) {
      await new Promise((done) => setTimeout(done, 100))
      probe = await holdPort(defaultPort)
    }
    if (probe) {
      // Free now: the server takes it (another program could grab it in between; unlikely).
      await new Promise((done) => probe.close(done))
      const { child, line } = await startServer(scratch)
      await new Promise((done) => {
        child.once('exit', done)
        child.kill()
      })
      assert.equal(addressPattern.exec(line)?.[1], String(defaultPort), line)
    }
    const holder = probe ? await holdPort(defaultPort) : null
    if (probe) assert.ok(holder, 'the default port is free again once the server has ended')
    try {
      const { child, line } = await startServer(scratch)
      child.kill()
      const match = addressPattern.exec(line)
      assert.ok(match, line)
      assert.notEqual(match[1], String(defaultPort))
    } finally {
      holder?.close()
    }
  })
})

describe('start-up failure', () => {
  test('a port already in use stops the process with the failure text', () => {
    const port = new URL(origin).port
    const run = spawnSync(binary, ['--serve', '--port', port], {
      env: { ...process.env, HOME: scratch, DISPLAY: '', WAYLAND_DISPLAY: '' },
      encoding: 'utf8',
      timeout: 15000,
    })
    assert.equal(run.status, 1)
    assert.equal(run.stdout, '')
    assert.match(
      run.stderr,
      new RegExp(`^error while running Corvenna手绘地图瓦片切图工具: unable to listen on 127\\.0\\.0\\.1:${port}: .+`, 'm'),
    )
  })
})
