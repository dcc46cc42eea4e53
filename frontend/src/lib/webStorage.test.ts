import { describe, expect, it } from 'vitest'
import { guardedStorage, NO_STORAGE_TEXT, type StorageLike } from './webStorage'

// A working storage holding "k" = "v".
function working(): StorageLike & { data: Map<string, string> } {
  const data = new Map([['k', 'v']])
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  }
}

const refused = () => new DOMException('The operation is insecure.', 'SecurityError')
const quota = () => new DOMException('The quota has been exceeded.', 'QuotaExceededError')

// Every method throws, as a storage the browser's settings refuse after it was handed out.
const throwing: StorageLike = {
  getItem: () => {
    throw refused()
  },
  setItem: () => {
    throw refused()
  },
  removeItem: () => {
    throw refused()
  },
}

// Reads and removals work; every write is over the quota.
function full(): StorageLike & { data: Map<string, string> } {
  const store = working()
  return {
    ...store,
    setItem: () => {
      throw quota()
    },
  }
}

// The same storage at every opening, made for the case.
function once(make: () => StorageLike): () => StorageLike {
  let storage: StorageLike | null = null
  return () => (storage ??= make())
}

const cases: {
  name: string
  open: () => StorageLike | null | undefined
  read: string | null
  write: 'kept' | string
  take: string | null
}[] = [
  { name: 'a working storage', open: once(working), read: 'v', write: 'kept', take: 'v' },
  {
    name: 'a storage whose touch throws',
    open: () => {
      throw refused()
    },
    read: null,
    write: NO_STORAGE_TEXT,
    take: null,
  },
  { name: 'a storage whose every method throws', open: () => throwing, read: null, write: 'SecurityError', take: null },
  { name: 'no storage (undefined)', open: () => undefined, read: null, write: NO_STORAGE_TEXT, take: null },
  { name: 'no storage (null)', open: () => null, read: null, write: NO_STORAGE_TEXT, take: null },
  { name: 'a storage over its quota', open: once(full), read: 'v', write: 'QuotaExceededError', take: 'v' },
]

describe('guarded web storage', () => {
  for (const c of cases) {
    it(`${c.name}: reads, writes and takes without throwing`, () => {
      const store = guardedStorage(c.open)
      expect(store.read('k')).toBe(c.read)
      expect(store.read('absent')).toBeNull()
      const outcome = store.write('k', 'w')
      if (c.write === 'kept') {
        expect(outcome).toEqual({ ok: true })
        expect(store.read('k')).toBe('w')
        store.write('k', 'v')
      } else {
        expect(outcome.ok).toBe(false)
        const error = outcome.ok ? null : outcome.error
        expect(error instanceof Error ? `${error.name} ${error.message}` : String(error)).toContain(c.write)
      }
      expect(store.take('k')).toBe(c.take)
      // What was taken is gone.
      expect(store.read('k')).toBeNull()
    })
  }

  it('a write of null removes the key, and a refused removal says so', () => {
    const storage = working()
    expect(guardedStorage(() => storage).write('k', null)).toEqual({ ok: true })
    expect(storage.data.has('k')).toBe(false)
    expect(guardedStorage(() => throwing).write('k', null).ok).toBe(false)
  })

  it('opens the storage at every call, so that one refused for a while is used again once it is back', () => {
    let storage: StorageLike | null = null
    const store = guardedStorage(() => {
      if (!storage) throw refused()
      return storage
    })
    expect(store.read('k')).toBeNull()
    storage = working()
    expect(store.read('k')).toBe('v')
  })

  it('a take whose removal is refused gives nothing, so that the value is never used twice', () => {
    const storage: StorageLike = {
      ...working(),
      removeItem: () => {
        throw refused()
      },
    }
    expect(guardedStorage(() => storage).take('k')).toBeNull()
  })
})
