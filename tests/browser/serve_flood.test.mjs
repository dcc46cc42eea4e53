// The loopback browser mode of the real executable under a flood of local connections that ask
// for the page's script and never take it in: the page's own calls are still answered at once.
// Needs no browser.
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
