// The page's one door to the core and to the host services.
//
// Two shells carry the same calls:
//  - the desktop window (WebKitGTK) installs the script message handler "quorvelin"; the page
//    posts {id, kind, cmd, args} as JSON text and the shell answers by calling
//    window.__quorvelin.resolve(id, ok, payloadJsonText) and delivers events by
//    window.__quorvelin.emit(eventName, payloadJsonText);
//  - the loopback browser mode answers POST /__bridge/invoke (with the launch token in the
//    X-Quorvelin-Token header) and streams events on GET /__bridge/events?token=TOKEN.
//
// Host services and their arguments (kind "host" in the window, "host:" + name over HTTP):
//   "dialog.open"        {directory, title, filters: [{name, extensions}]} -> path or null
//   "opener.openUrl"     {url}                                            -> null
//   "opener.openPath"    {path}                                           -> null
//   "opener.revealItem"  {paths: [path, ...]}                             -> null
//   "app.version"        {}                                               -> "1.0.0"
//   "app.settings"       {}                                               -> the page's settings (config.ts)
//   "event.listen"       {event}                                          -> null
//   "event.unlisten"     {event}                                          -> null
// In the browser the open dialog is asked in the page itself.
//
// invoke() resolves with the reply's JSON value and rejects with the core's error string,
// unchanged.
//
// In the browser mode a bridge call answered "403 Forbidden" means the page has no valid launch
// token (opened without it, or left from an earlier launch): every later call would fail too, so
// the host tells its `onAccessRefused` listeners once, and main.ts shows one notice instead of
// the page.

import { readPageSettings, type PageSettings } from './config'
import { askPathInPage } from './pathPrompt'
import { TOKEN_STORAGE_KEY } from './lib/storageKeys'
import { guardedStorage, type StorageLike } from './lib/webStorage'

export type Args = Record<string, unknown>
export interface HostEvent<T = unknown> {
  event: string
  payload: T
}
export type EventHandler<T = unknown> = (event: HostEvent<T>) => void
export type Unlisten = () => void

export interface DialogFilter {
  name: string
  extensions: string[]
}
export interface OpenDialogOptions {
  directory?: boolean
  title?: string
  filters?: DialogFilter[]
}

export interface Host {
  readonly mode: 'desktop' | 'browser'
  invoke<T = unknown>(cmd: string, args?: Args): Promise<T>
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>
  openDialog(options?: OpenDialogOptions): Promise<string | null>
  openUrl(url: string): Promise<void>
  openPath(path: string): Promise<void>
  revealItem(paths: string | string[]): Promise<void>
  getVersion(): Promise<string>
  loadSettings(): Promise<PageSettings>
  // Called once, on the first call the bridge refuses for want of a valid token.
  onAccessRefused(listener: () => void): void
  readonly accessRefused: boolean
}

// What the host module needs of the window; tests hand in a stand-in.
export interface HostWindow {
  location: { href: string }
  history: { state: unknown; replaceState(state: unknown, unused: string, url: string): void }
  sessionStorage: StorageLike
  fetch: (input: string, init: RequestInit) => Promise<Response>
  EventSource?: new (url: string) => EventSourceLike
  webkit?: { messageHandlers?: { quorvelin?: { postMessage(message: string): void } } }
  __quorvelin?: DesktopCallbacks
}

export interface EventSourceLike {
  readonly readyState: number
  addEventListener(type: string, listener: (event: MessageEvent) => void): void
  removeEventListener(type: string, listener: (event: MessageEvent) => void): void
  close(): void
}

interface DesktopCallbacks {
  resolve(id: number, ok: boolean, payload: unknown): void
  emit(event: string, payload: unknown): void
}

const EVENT_SOURCE_CLOSED = 2

type Call = (kind: 'invoke' | 'host', cmd: string, args: Args) => Promise<unknown>

// A reply or event payload arrives as JSON text; an empty text means no value.
function parsePayload(payload: unknown): unknown {
  if (typeof payload !== 'string') return payload ?? null
  if (payload === '') return null
  try {
    return JSON.parse(payload)
  } catch {
    return payload
  }
}

function errorText(payload: unknown): string {
  const value = parsePayload(payload)
  return typeof value === 'string' ? value : JSON.stringify(value)
}

// Handlers per event name, shared by both shells. `subscribe` registers the first handler of a
// name with the shell, `unsubscribe` releases the name when its last handler goes.
class EventRegistry {
  private handlers = new Map<string, Set<EventHandler>>()
  private registered = new Map<string, Promise<void>>()

  constructor(
    private subscribe: (event: string) => Promise<void>,
    private unsubscribe: (event: string) => void,
  ) {}

  async add(event: string, handler: EventHandler): Promise<Unlisten> {
    let set = this.handlers.get(event)
    if (!set) {
      set = new Set()
      this.handlers.set(event, set)
    }
    set.add(handler)
    let registration = this.registered.get(event)
    if (!registration) {
      registration = this.subscribe(event)
      this.registered.set(event, registration)
    }
    try {
      await registration
    } catch (err) {
      this.remove(event, handler, false)
      throw err
    }
    let active = true
    return () => {
      if (!active) return
      active = false
      this.remove(event, handler, true)
    }
  }

  deliver(event: string, payload: unknown): void {
    const set = this.handlers.get(event)
    if (!set) return
    const value = parsePayload(payload)
    for (const handler of [...set]) handler({ event, payload: value })
  }

  private remove(event: string, handler: EventHandler, release: boolean): void {
    const set = this.handlers.get(event)
    if (!set || !set.delete(handler) || set.size > 0) return
    this.handlers.delete(event)
    const wasRegistered = this.registered.delete(event)
    if (release && wasRegistered) this.unsubscribe(event)
  }
}

function desktopShell(win: HostWindow) {
  const handler = win.webkit!.messageHandlers!.quorvelin!
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>()
  let nextId = 1

  const call: Call = (kind, cmd, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++
      pending.set(id, { resolve, reject })
      try {
        handler.postMessage(JSON.stringify({ id, kind, cmd, args }))
      } catch (err) {
        pending.delete(id)
        reject(String(err))
      }
    })

  const events = new EventRegistry(
    async (event) => {
      await call('host', 'event.listen', { event })
    },
    (event) => {
      call('host', 'event.unlisten', { event }).catch(() => {})
    },
  )

  win.__quorvelin = {
    resolve(id, ok, payload) {
      const waiting = pending.get(Number(id))
      if (!waiting) return
      pending.delete(Number(id))
      if (ok) waiting.resolve(parsePayload(payload))
      else waiting.reject(errorText(payload))
    },
    emit(event, payload) {
      events.deliver(String(event), payload)
    },
  }

  return { call, events }
}

// Takes the launch token from the address (and drops it from the visible URL), or from the
// tab's session storage after a reload or an in-page navigation.
export function takeToken(win: HostWindow): string {
  // Storage the browser refuses: the token still serves this page load.
  const tab = guardedStorage(() => win.sessionStorage)
  const url = new URL(win.location.href)
  const fromUrl = url.searchParams.get('token')
  if (fromUrl === null) return tab.read(TOKEN_STORAGE_KEY) ?? ''
  tab.write(TOKEN_STORAGE_KEY, fromUrl)
  url.searchParams.delete('token')
  win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash)
  return fromUrl
}

function browserShell(win: HostWindow, refused: () => void) {
  const token = takeToken(win)

  const call: Call = async (kind, cmd, args) => {
    const name = kind === 'host' ? `host:${cmd}` : cmd
    let response: Response
    try {
      response = await win.fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvelin-Token': token },
        body: JSON.stringify({ cmd: name, args }),
      })
    } catch (err) {
      throw String(err)
    }
    if (response.status === 403) refused()
    if (!response.ok) throw `${response.status} ${response.statusText}`.trim()
    let reply: { ok?: unknown; err?: unknown }
    try {
      reply = await response.json()
    } catch (err) {
      throw String(err)
    }
    if (reply && 'err' in reply) throw typeof reply.err === 'string' ? reply.err : JSON.stringify(reply.err)
    return reply?.ok ?? null
  }

  // One stream for all events, opened with the first subscription and kept for the page's life.
  let source: EventSourceLike | null = null
  let opened: Promise<void> | null = null
  const relays = new Map<string, (e: MessageEvent) => void>()

  function stream(): Promise<void> {
    if (opened) return opened
    const Source = win.EventSource
    if (!Source) return Promise.reject('EventSource unavailable')
    const es = new Source(`/__bridge/events?token=${encodeURIComponent(token)}`)
    source = es
    opened = new Promise<void>((resolve, reject) => {
      es.addEventListener('open', () => resolve())
      es.addEventListener('error', () => {
        if (es.readyState === EVENT_SOURCE_CLOSED) {
          source = null
          opened = null
          reject('event stream refused')
        }
      })
    })
    return opened
  }

  const events = new EventRegistry(
    async (event) => {
      await stream()
      const relay = (e: MessageEvent) => events.deliver(event, e.data)
      relays.set(event, relay)
      source!.addEventListener(event, relay)
    },
    (event) => {
      const relay = relays.get(event)
      relays.delete(event)
      if (relay && source) source.removeEventListener(event, relay)
    },
  )

  return { call, events }
}

export interface HostOptions {
  askPath?: (options: OpenDialogOptions) => Promise<string | null>
}

export function createHost(win: HostWindow, options: HostOptions = {}): Host {
  const desktop = Boolean(win.webkit?.messageHandlers?.quorvelin)
  const refusedListeners: (() => void)[] = []
  let accessRefused = false
  const refused = () => {
    if (accessRefused) return
    accessRefused = true
    for (const listener of refusedListeners.splice(0)) listener()
  }
  const { call, events } = desktop ? desktopShell(win) : browserShell(win, refused)
  const askPath = options.askPath ?? askPathInPage
  const service = (cmd: string, args: Args = {}) => call('host', cmd, args)

  return {
    mode: desktop ? 'desktop' : 'browser',
    invoke: <T>(cmd: string, args?: Args) => call('invoke', cmd, args ?? {}) as Promise<T>,
    listen: <T>(event: string, handler: EventHandler<T>) => events.add(event, handler as EventHandler),
    async openDialog(opts = {}) {
      const request = { directory: Boolean(opts.directory), title: opts.title ?? '', filters: opts.filters ?? [] }
      if (!desktop) return askPath(request)
      const path = await service('dialog.open', { ...request })
      return typeof path === 'string' && path !== '' ? path : null
    },
    async openUrl(url) {
      await service('opener.openUrl', { url })
    },
    async openPath(path) {
      await service('opener.openPath', { path })
    },
    async revealItem(paths) {
      await service('opener.revealItem', { paths: Array.isArray(paths) ? paths : [paths] })
    },
    async getVersion() {
      return String(await service('app.version'))
    },
    async loadSettings() {
      return readPageSettings(await service('app.settings'))
    },
    onAccessRefused(listener) {
      if (accessRefused) listener()
      else refusedListeners.push(listener)
    },
    get accessRefused() {
      return accessRefused
    },
  }
}

let current: Host | null = null

// Starts the host for this page: call before the router reads the address, so that the launch
// token never shows in a route.
export function startHost(): Host {
  if (!current) current = createHost(window as unknown as HostWindow)
  return current
}

export const invoke = <T = unknown>(cmd: string, args?: Args) => startHost().invoke<T>(cmd, args)
export const listen = <T = unknown>(event: string, handler: EventHandler<T>) => startHost().listen<T>(event, handler)
export const openDialog = (options?: OpenDialogOptions) => startHost().openDialog(options)
export const openUrl = (url: string) => startHost().openUrl(url)
export const openPath = (path: string) => startHost().openPath(path)
export const revealItem = (paths: string | string[]) => startHost().revealItem(paths)
export const getVersion = () => startHost().getVersion()
