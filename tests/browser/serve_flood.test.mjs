// The loopback browser mode of the real executable under floods of local connections without the
// token: ones that ask for the page's script and never take it in, and ones that fetch the
// page's icon again and again on kept-alive connections. The page's own calls are still
// answered. Needs no browser.
//
// Run from this folder with `node --test`; QUORVELIN_BINARY names the executable
// (default: ../../build/src/shell/quorvelin).

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startServer } from './harness.mjs'

const addressPattern = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/
// The browser mode's connection limit.
const CONNECTIONS = 64

let server
let scratch
let port
let token
const strangers = []
const loopers = []

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-flood-'))
  const started = await startServer(scratch, ['--serve', '--port', '0'])
  server = started.child
  const match = addressPattern.exec(started.line)
  assert.ok(match, `first line is the page address, got: ${started.line}`)
  port = Number(match[1])
  token = match[2]
})

after(async () => {
  for (const looper of loopers) looper.stop()
  for (const socket of strangers) socket.destroy()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

// A connection without the token that asks for `path` `times` times in one go, reads the
// first piece of the reply and then nothing more; resolves once that piece has arrived.
function neverReading(path, times) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port })
    strangers.push(socket)
    socket.once('error', reject)
    socket.once('connect', () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(times))
    })
    socket.once('data', () => {
      socket.pause()
      resolve(socket)
    })
    socket.once('close', () => reject(new Error('a stranger was closed before its reply began')))
  })
}

test('strangers that never read their replies leave room for the page', async () => {
  const page = await (await fetch(`http://127.0.0.1:${port}/`)).text()
  const script = /<script[^>]* src="(\/assets\/[^"]+\.js)"/.exec(page)?.[1]
  assert.ok(script, 'the page names its script')
  const scriptBytes = (await (await fetch(`http://127.0.0.1:${port}${script}`)).arrayBuffer()).byteLength
  // Far more than the sockets' buffers hold: the server is left sending to each of them.
  const times = Math.max(8, Math.ceil((16 * 1024 * 1024) / scriptBytes))

  await Promise.all(Array.from({ length: CONNECTIONS }, () => neverReading(script, times)))

  for (let round = 0; round < 3; round++) {
    const reply = await fetch(`http://127.0.0.1:${port}/__bridge/invoke`, {
      method: 'POST',
      headers: { 'X-Quorvelin-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'host:app.version' }),
      signal: AbortSignal.timeout(5000),
    })
    assert.equal(reply.status, 200, `round ${round}`)
    assert.deepEqual(await reply.json(), { ok: '1.0.0' })
  }
})

// A connection without the token that fetches `path` again and again, each time as soon as the
// last reply has been read whole, and connects again at once whenever the server closes it,
// until stop(). `fetched` counts the whole replies it read.
function looping(path) {
  const looper = { fetched: 0, stopped: false, socket: null }
  let firstFetch
  looper.first = new Promise((resolve) => (firstFetch = resolve))
  const request = `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`
  const open = () => {
    if (looper.stopped) return
    const socket = connect({ host: '127.0.0.1', port })
    looper.socket = socket
    let pending = Buffer.alloc(0)
    socket.on('connect', () => socket.write(request))
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk])
      for (;;) {
        const headEnd = pending.indexOf('\r\n\r\n')
        if (headEnd < 0) return
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(pending.subarray(0, headEnd).toString('latin1'))?.[1] ?? 0)
        if (pending.length < headEnd + 4 + length) return
        pending = pending.subarray(headEnd + 4 + length)
        looper.fetched++
        firstFetch()
        if (looper.stopped) return socket.destroy()
        socket.write(request)
      }
    })
    socket.on('error', () => {})
    socket.on('close', open)
  }
  looper.stop = () => {
    looper.stopped = true
    looper.socket?.destroy()
  }
  open()
  return looper
}

// One call of the page on a connection of its own, closed after the reply: the reply's status
// and body, or the way the connection failed.
function callOnNewConnection(body) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port })
    const chunks = []
    let failure = null
    socket.setTimeout(10000, () => {
      failure = 'no reply within 10 s'
      socket.destroy()
    })
    socket.on('connect', () => {
      socket.write(
        `POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Quorvelin-Token: ${token}\r\n` +
          `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
      )
    })
    socket.on('data', (chunk) => chunks.push(chunk))
    socket.on('error', (error) => (failure ??= error.code ?? error.message))
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('utf8')
      const headEnd = text.indexOf('\r\n\r\n')
      if (failure || headEnd < 0) return resolve({ failure: failure ?? `closed after ${text.length} bytes` })
      resolve({ status: text.slice(0, text.indexOf('\r\n')), body: text.slice(headEnd + 4) })
    })
  })
}

test('strangers fetching the icon over and over on kept-alive connections never push the page out', async () => {
  // More of them than the server has places: they keep taking each other's.
  const LOOPERS = 76
  const CALLS = 40
  // The strangers of the test before leave first.
  for (const socket of strangers.splice(0)) socket.destroy()
  for (let k = 0; k < LOOPERS; k++) loopers.push(looping('/favicon.png'))
  await Promise.all(loopers.map((looper) => looper.first))

  const failed = []
  const body = JSON.stringify({ cmd: 'host:app.version' })
  for (let call = 0; call < CALLS; call++) {
    const reply = await callOnNewConnection(body)
    if (reply.status !== 'HTTP/1.1 200 OK' || reply.body !== '{"ok":"1.0.0"}') failed.push({ call, ...reply })
  }
  const fetched = loopers.reduce((sum, looper) => sum + looper.fetched, 0)
  for (const looper of loopers) looper.stop()
  assert.deepEqual(failed, [], `${failed.length} of ${CALLS} calls failed`)
  assert.ok(fetched >= LOOPERS, `the strangers fetched ${fetched} times`)
})
