// The page's web storage, guarded. A browser may refuse the storage itself (a privacy setting
// throws on the first touch), may have none, or may refuse a write (the quota is full); none of
// that is allowed to break a screen. Reads then find nothing, and writes report whether they
// were kept, with the browser's own error when they were not.

// The part of `Storage` the page uses.
export interface StorageLike {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export type WriteOutcome = { ok: true } | { ok: false; error: unknown }

// What a write says when there is no storage at all.
export const NO_STORAGE_TEXT = '浏览器存储不可用'

// The value under `key`, or null when it is absent or the storage cannot be read.
export function readItem(storage: StorageLike | null, key: string): string | null {
  if (!storage) return null
  try {
    return storage.getItem(key)
  } catch {
    return null
  }
}

// Stores `value` under `key`; null removes the key.
export function writeItem(storage: StorageLike | null, key: string, value: string | null): WriteOutcome {
  if (!storage) return { ok: false, error: new Error(NO_STORAGE_TEXT) }
  try {
    if (value === null) storage.removeItem(key)
    else storage.setItem(key, value)
    return { ok: true }
  } catch (error) {
    return { ok: false, error }
  }
}

// The value under `key`, removed from the storage; null when it was absent or when the storage
// could not both give it and take it back.
export function takeItem(storage: StorageLike | null, key: string): string | null {
  if (!storage) return null
  try {
    const value = storage.getItem(key)
    storage.removeItem(key)
    return value
  } catch {
    return null
  }
}

// One storage opened afresh at every call, so that a storage the browser refuses now and then
// (or replaces) is met as it stands.
export interface GuardedStorage {
  open(): StorageLike | null
  read(key: string): string | null
  write(key: string, value: string | null): WriteOutcome
  take(key: string): string | null
}

export function guardedStorage(open: () => StorageLike | null | undefined): GuardedStorage {
  const opened = (): StorageLike | null => {
    try {
      return open() ?? null
    } catch {
      return null
    }
  }
  return {
    open: opened,
    read: (key) => readItem(opened(), key),
    write: (key, value) => writeItem(opened(), key, value),
    take: (key) => takeItem(opened(), key),
  }
}

// The lasting storage (localStorage) and the window's short-lived one (sessionStorage).
export const localStore = guardedStorage(() => globalThis.localStorage)
export const sessionStore = guardedStorage(() => globalThis.sessionStorage)
