// The open dialog of the browser mode: the page has no file system view of the machine, so it
// asks for the path in a small in-page prompt. Resolves with the trimmed path, or null when the
// user cancels, as the native dialog does.

import type { OpenDialogOptions } from './host'

export function extensionAllowed(path: string, options: OpenDialogOptions): boolean {
  const filters = options.filters ?? []
  if (options.directory || filters.length === 0) return true
  const dot = path.lastIndexOf('.')
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : ''
  return filters.some((f) => f.extensions.some((e) => e.toLowerCase() === ext || e === '*'))
}

// Only absolute paths are taken: a relative one would be read against the server's working
// folder, and an image path without a folder would put the automatic output folder at the
// root of the file system.
export function isAbsolutePath(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path)
}

// Blanks around a typed path are never meant: " /tmp/x" is the folder /tmp/x.
export function typedPath(text: string): string {
  return text.trim()
}

export const NOT_ABSOLUTE_TEXT = '请输入完整的绝对路径（以 / 开头）'

// What the prompt makes of the typed text: the path to hand back, or why it is refused (null
// for an empty field, which the disabled "确定" never sends).
export type TypedPathReading = { ok: true; path: string } | { ok: false; problem: string | null }

export function readTypedPath(text: string, options: OpenDialogOptions): TypedPathReading {
  const path = typedPath(text)
  if (path === '') return { ok: false, problem: null }
  if (!isAbsolutePath(path)) return { ok: false, problem: NOT_ABSOLUTE_TEXT }
  if (!extensionAllowed(path, options)) {
    const exts = (options.filters ?? []).flatMap((f) => f.extensions)
    return { ok: false, problem: `不支持的文件类型，请选择：${exts.join('、')}` }
  }
  return { ok: true, path }
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string) {
  const node = document.createElement(tag)
  if (className) node.className = className
  if (text !== undefined) node.textContent = text
  return node
}

export function askPathInPage(options: OpenDialogOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const backdrop = el('div', 'path-prompt')
    const card = el('form', 'path-prompt-card')
    card.setAttribute('role', 'dialog')
    card.setAttribute('aria-modal', 'true')
    const title = options.title || (options.directory ? '选择文件夹' : '选择文件')
    const heading = el('h2', 'path-prompt-title', title)
    heading.id = 'path-prompt-title'
    card.setAttribute('aria-labelledby', heading.id)

    const field = el('label', 'field')
    const label = el('span', 'field-label', options.directory ? '文件夹路径' : '文件路径')
    const input = el('input', '')
    input.type = 'text'
    input.autocomplete = 'off'
    input.spellcheck = false
    input.placeholder = options.directory ? '例如 /home/me/tiles' : '例如 /home/me/map.png'
    field.append(label, input)

    const exts = (options.filters ?? []).flatMap((f) => f.extensions)
    const hint = el(
      'p',
      'muted path-prompt-hint',
      exts.length && !options.directory
        ? `浏览器模式：请输入本机上的完整路径（${exts.join('、')}）。`
        : '浏览器模式：请输入本机上的完整路径。',
    )
    const error = el('div', 'alert alert-error path-prompt-error')
    error.hidden = true

    const actions = el('div', 'path-prompt-actions')
    const cancel = el('button', 'btn', '取消')
    cancel.type = 'button'
    const confirm = el('button', 'btn btn-primary', '确定')
    confirm.type = 'submit'
    confirm.disabled = true
    actions.append(cancel, confirm)

    card.append(heading, field, hint, error, actions)
    backdrop.append(card)

    const finish = (value: string | null) => {
      document.removeEventListener('keydown', onKey, true)
      backdrop.remove()
      resolve(value)
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault()
        finish(null)
      }
    }
    input.addEventListener('input', () => {
      confirm.disabled = typedPath(input.value) === ''
      error.hidden = true
    })
    card.addEventListener('submit', (e) => {
      e.preventDefault()
      const reading = readTypedPath(input.value, options)
      if (reading.ok) return finish(reading.path)
      if (reading.problem === null) return
      error.textContent = reading.problem
      error.hidden = false
    })
    cancel.addEventListener('click', () => finish(null))
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop) finish(null)
    })
    document.addEventListener('keydown', onKey, true)
    document.body.append(backdrop)
    input.focus()
  })
}
