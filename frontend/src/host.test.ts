import { describe, expect, it, vi } from 'vitest'
import { createHost, takeToken, type EventSourceLike, type HostWindow } from './host'
import { TOKEN_STORAGE_KEY } from './lib/storageKeys'

function storage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  }
}

function baseWindow(href: string, stored: Record<string, string> = {}) {
  const replaced: string[] = []
  const win = {
    location: { href },
    history: { state: { back: null }, replaceState: (_s: unknown, _u: string, url: string) => void replaced.push(url) },
    sessionStorage: storage(stored),
    fetch: vi.fn(),
  }
  return { win, replaced }
}

// The desktop window: the page posts JSON text, the test plays the shell.
function desktop() {
  const posted: { id: number; kind: string; cmd: string; args: Record<string, unknown> }[] = []
  const { win } = baseWindow('quorvelin://localhost/')
  const w = win as unknown as HostWindow
  w.webkit = { messageHandlers: { quorvelin: { postMessage: (m: string) => void posted.push(JSON.parse(m)) } } }
  const host = createHost(w)
  const shell = w.__quorvelin!
  return { host, posted, shell, win }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('desktop window', () => {
  it('matches replies to calls by id and hands back values and error texts unchanged', async () => {
    const { host, posted, shell } = desktop()
    const a = host.invoke('list_cut_history')
    const b = host.invoke('probe_image', { path: '/m/a.png' })
    const c = host.invoke('start_cut', { req: {} })
    expect(posted).toEqual([
      { id: 1, kind: 'invoke', cmd: 'list_cut_history', args: {} },
      { id: 2, kind: 'invoke', cmd: 'probe_image', args: { path: '/m/a.png' } },
      { id: 3, kind: 'invoke', cmd: 'start_cut', args: { req: {} } },
    ])
    const message = 'invalid args `req` for command `start_cut`: missing field `imagePath`'
    shell.resolve(3, false, JSON.stringify(message))
    shell.resolve(2, true, '{"width":4000,"height":3000.0,"label":"地图"}')
    shell.resolve(1, true, '[]')
    shell.resolve(1, true, '"late duplicate"')
    await expect(a).resolves.toEqual([])
    await expect(b).resolves.toEqual({ width: 4000, height: 3000, label: '地图' })
    await expect(c).rejects.toBe(message)
  })

  it('sends host services with their documented names and arguments', async () => {
    const { host, posted, shell } = desktop()
    const calls = [
      host.openUrl('https://example.com/a'),
      host.openPath('/home/me/Downloads/setup.dmg'),
      host.revealItem('/out/index.html'),
      host.revealItem(['/a', '/b']),
      host.getVersion(),
      host.openDialog({ filters: [{ name: '图片', extensions: ['png', 'jpg'] }] }),
      host.openDialog({ directory: true }),
    ]
    expect(posted.map(({ kind, cmd, args }) => [kind, cmd, args])).toEqual([
      ['host', 'opener.openUrl', { url: 'https://example.com/a' }],
      ['host', 'opener.openPath', { path: '/home/me/Downloads/setup.dmg' }],
      ['host', 'opener.revealItem', { paths: ['/out/index.html'] }],
      ['host', 'opener.revealItem', { paths: ['/a', '/b'] }],
      ['host', 'app.version', {}],
      ['host', 'dialog.open', { directory: false, title: '', filters: [{ name: '图片', extensions: ['png', 'jpg'] }] }],
      ['host', 'dialog.open', { directory: true, title: '', filters: [] }],
    ])
    shell.resolve(1, false, JSON.stringify('scheme not allowed: file'))
    for (const id of [2, 3, 4]) shell.resolve(id, true, 'null')
    shell.resolve(5, true, '"1.0.0"')
    shell.resolve(6, true, '"/maps/park.png"')
    shell.resolve(7, true, 'null')
    const results = await Promise.allSettled(calls)
    expect(results.map((r) => (r.status === 'fulfilled' ? r.value : `rejected: ${r.reason}`))).toEqual([
      'rejected: scheme not allowed: file',
      undefined,
      undefined,
      undefined,
      '1.0.0',
      '/maps/park.png',
      null,
    ])
  })

  it('registers an event once, delivers parsed payloads and releases it with the last handler', async () => {
    const { host, posted, shell } = desktop()
    const seen: unknown[] = []
    let registered = false
    const first = host.listen('cut-progress', (e) => seen.push(['a', e.event, e.payload]))
    first.then(() => (registered = true))
    await flush()
    expect(registered).toBe(false) // not until the shell confirms
    shell.resolve(posted[0].id, true, 'null')
    const unA = await first
    const unB = await host.listen('cut-progress', (e) => seen.push(['b', e.payload]))
    expect(posted.map((p) => [p.cmd, p.args])).toEqual([['event.listen', { event: 'cut-progress' }]])

    shell.emit('cut-progress', '{"phase":"render","done":3,"total":10}')
    shell.emit('image-progress', '{"percent":50.0}')
    unA()
    unA()
    shell.emit('cut-progress', '{"done":4}')
    unB()
    shell.emit('cut-progress', '{"done":5}')
    expect(seen).toEqual([
      ['a', 'cut-progress', { phase: 'render', done: 3, total: 10 }],
      ['b', { phase: 'render', done: 3, total: 10 }],
      ['b', { done: 4 }],
    ])
    expect(posted.slice(1).map((p) => [p.cmd, p.args])).toEqual([['event.unlisten', { event: 'cut-progress' }]])
  })

  it('loads the page\'s settings through the host service app.settings', async () => {
    const { host, posted, shell } = desktop()
    const settings = host.loadSettings()
    expect(posted.map(({ kind, cmd, args }) => [kind, cmd, args])).toEqual([['host', 'app.settings', {}]])
    shell.resolve(posted[0].id, true, JSON.stringify({ productPageUrl: ' http://127.0.0.1:9/site ', cosDomain: 'x' }))
    const value = await settings
    expect(value.productPageUrl).toBe('http://127.0.0.1:9/site')
    expect(value.cosDomain).toBe('x')
    expect(value.tiandituDefaultKey).toBe('')
    expect(host.accessRefused).toBe(false)
  })

  it('rejects a refused subscription and keeps its handler out', async () => {
    const { host, posted, shell } = desktop()
    const handler = vi.fn()
    const sub = host.listen('update-download-progress', handler)
    shell.resolve(posted[0].id, false, JSON.stringify('host service refused'))
    await expect(sub).rejects.toBe('host service refused')
    shell.emit('update-download-progress', '{"received":1,"total":2}')
    expect(handler).not.toHaveBeenCalled()
    expect(posted.map((p) => p.cmd)).toEqual(['event.listen']) // nothing to release
  })
})

class FakeEventSource implements EventSourceLike {
  static last: FakeEventSource | null = null
  static count = 0
  readyState = 0
  listeners = new Map<string, Set<(e: MessageEvent) => void>>()
  constructor(public url: string) {
    FakeEventSource.last = this
    FakeEventSource.count++
  }
  addEventListener(type: string, fn: (e: MessageEvent) => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set())
    this.listeners.get(type)!.add(fn)
  }
  removeEventListener(type: string, fn: (e: MessageEvent) => void) {
    this.listeners.get(type)?.delete(fn)
  }
  close() {
    this.readyState = 2
  }
  fire(type: string, data?: string) {
    for (const fn of this.listeners.get(type) ?? []) fn({ data } as MessageEvent)
  }
}

function browser(href: string, stored: Record<string, string> = {}) {
  const { win, replaced } = baseWindow(href, stored)
  const replies: Response[] = []
  win.fetch.mockImplementation(async () => replies.shift()!)
  const w = win as unknown as HostWindow
  w.EventSource = FakeEventSource
  const askPath = vi.fn(async () => '/typed/path.png')
  const host = createHost(w, { askPath })
  const reply = (body: unknown, status = 200, statusText = 'OK') =>
    replies.push(new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, statusText }))
  return { host, win, replaced, reply, askPath }
}

describe('browser mode', () => {
  it('takes the token from the address, keeps it for the tab and hides it from the URL', async () => {
    const { host, win, replaced, reply } = browser('http://127.0.0.1:41234/history?token=t0k&tab=map#top')
    expect(host.mode).toBe('browser')
    expect(win.sessionStorage.data.get(TOKEN_STORAGE_KEY)).toBe('t0k')
    expect(replaced).toEqual(['/history?tab=map#top'])

    reply({ ok: [] })
    await host.invoke('list_cut_history')
    const [url, init] = win.fetch.mock.calls[0]
    expect(url).toBe('/__bridge/invoke')
    expect(init.method).toBe('POST')
    expect(init.headers['X-Quorvelin-Token']).toBe('t0k')
    expect(JSON.parse(init.body)).toEqual({ cmd: 'list_cut_history', args: {} })

    // A reload of /history has no token in its address: the tab's copy serves.
    const reloaded = browser('http://127.0.0.1:41234/history', { [TOKEN_STORAGE_KEY]: 't0k' })
    expect(reloaded.replaced).toEqual([])
    reloaded.reply({ ok: null })
    await reloaded.host.invoke('cancel_cut')
    expect(reloaded.win.fetch.mock.calls[0][1].headers['X-Quorvelin-Token']).toBe('t0k')
  })

  it.each([
    ['refuses every touch', () => ({ get sessionStorage(): never { throw new DOMException('denied', 'SecurityError') } })],
    ['refuses reads and writes', () => ({ sessionStorage: { getItem: () => { throw new Error('no') }, setItem: () => { throw new Error('full') }, removeItem: () => {} } })],
  ])('a tab storage that %s: the address token still serves, and no token is none', (_name, storageOf) => {
    const withStorage = (href: string) => {
      const replaced: string[] = []
      const win = Object.defineProperties(
        { location: { href }, history: { state: null, replaceState: (_s: unknown, _u: string, url: string) => void replaced.push(url) }, fetch: vi.fn() },
        Object.getOwnPropertyDescriptors(storageOf()),
      ) as unknown as HostWindow
      return { win, replaced }
    }
    const first = withStorage('http://127.0.0.1:8/settings?token=abc')
    expect(takeToken(first.win)).toBe('abc')
    expect(first.replaced).toEqual(['/settings'])
    expect(takeToken(withStorage('http://127.0.0.1:8/settings').win)).toBe('')
  })

  it('resolves {ok} values and rejects {err} texts and refused requests', async () => {
    const { host, win, reply } = browser('http://127.0.0.1:8/?token=k')
    reply({ ok: false })
    reply({ ok: { hasUpdate: true, notes: '第一行\n第二行' } })
    reply({ err: 'Command nope not found' })
    reply('forbidden', 403, 'Forbidden')
    reply({ ok: '1.0.0' })
    await expect(host.invoke('a')).resolves.toBe(false)
    await expect(host.invoke('check_app_update')).resolves.toEqual({ hasUpdate: true, notes: '第一行\n第二行' })
    await expect(host.invoke('nope', { x: 1 })).rejects.toBe('Command nope not found')
    await expect(host.invoke('list_cut_history')).rejects.toBe('403 Forbidden')
    await expect(host.getVersion()).resolves.toBe('1.0.0')
    expect(JSON.parse(win.fetch.mock.calls[4][1].body)).toEqual({ cmd: 'host:app.version', args: {} })

    win.fetch.mockImplementationOnce(async () => {
      throw new TypeError('Failed to fetch')
    })
    await expect(host.invoke('x')).rejects.toBe('TypeError: Failed to fetch')
  })

  it('loads the settings behind the token and tells once when the token is refused', async () => {
    const { host, win, reply } = browser('http://127.0.0.1:8/?token=k')
    const refusals: string[] = []
    host.onAccessRefused(() => refusals.push('first'))
    reply({ ok: { productPageUrl: 'http://127.0.0.1:9/site' } })
    await expect(host.loadSettings()).resolves.toMatchObject({ productPageUrl: 'http://127.0.0.1:9/site' })
    const [, init] = win.fetch.mock.calls[0]
    expect(init.headers['X-Quorvelin-Token']).toBe('k')
    expect(JSON.parse(init.body)).toEqual({ cmd: 'host:app.settings', args: {} })
    expect(host.accessRefused).toBe(false)

    reply({ err: 'forbidden' }, 403, 'Forbidden')
    reply({ err: 'forbidden' }, 403, 'Forbidden')
    await expect(host.invoke('list_cut_history')).rejects.toBe('403 Forbidden')
    await expect(host.loadSettings()).rejects.toBe('403 Forbidden')
    expect(host.accessRefused).toBe(true)
    expect(refusals).toEqual(['first'])
    // A listener added after the refusal hears of it at once.
    host.onAccessRefused(() => refusals.push('late'))
    expect(refusals).toEqual(['first', 'late'])
  })

  it('other failures are not a refused token', async () => {
    const { host, reply } = browser('http://127.0.0.1:8/?token=k')
    reply({ err: 'bad' }, 400, 'Bad Request')
    reply('busy', 503, 'Service Unavailable')
    await expect(host.invoke('a')).rejects.toBe('400 Bad Request')
    await expect(host.invoke('b')).rejects.toBe('503 Service Unavailable')
    expect(host.accessRefused).toBe(false)
  })

  it('asks for dialog paths in the page, not the server', async () => {
    const { host, win, askPath } = browser('http://127.0.0.1:8/?token=k')
    await expect(host.openDialog({ directory: true, title: '选择输出文件夹' })).resolves.toBe('/typed/path.png')
    expect(askPath).toHaveBeenCalledWith({ directory: true, title: '选择输出文件夹', filters: [] })
    expect(win.fetch).not.toHaveBeenCalled()
  })

  it('streams events over one connection carrying the token', async () => {
    FakeEventSource.count = 0
    const { host } = browser('http://127.0.0.1:8/?token=a%2Bb')
    const seen: unknown[] = []
    const first = host.listen('cut-progress', (e) => seen.push(e.payload))
    const source = FakeEventSource.last!
    expect(source.url).toBe('/__bridge/events?token=a%2Bb')
    source.readyState = 1
    source.fire('open')
    const un = await first
    await host.listen('image-progress', (e) => seen.push(e.payload))
    expect(FakeEventSource.count).toBe(1)
    source.fire('cut-progress', '{"done":1}')
    source.fire('image-progress', '{"percent":12.5}')
    un()
    source.fire('cut-progress', '{"done":2}')
    expect(seen).toEqual([{ done: 1 }, { percent: 12.5 }])
  })

  it('rejects a subscription when the event stream is refused', async () => {
    const { host } = browser('http://127.0.0.1:8/')
    const sub = host.listen('cut-progress', () => {})
    const source = FakeEventSource.last!
    source.readyState = 2
    source.fire('error')
    await expect(sub).rejects.toBe('event stream refused')
  })
})
