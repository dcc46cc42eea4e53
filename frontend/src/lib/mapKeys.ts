// The page's map keys: the user's own Tianditu key, the optional AMap key, and the daily ration
// of the shared default Tianditu key, counted per local calendar day in web storage.
//
// `useMapKeys` hands every component the same reactive state; the plain rules below it read web
// storage at the moment of the call (the base-layer factory uses `currentMapKeys`). Unreadable
// storage reads as empty; a refused write leaves the value in the page's state only.
//
// A build without a shared default key never hands out or sends an empty key, and says plainly
// that it carries none (not that a ration is spent): the user is asked for an own key.

import { computed, ref, type ComputedRef, type Ref } from 'vue'
import { pageSettings } from '../config'
import { AMAP_KEY_STORAGE, DEFAULT_USAGE_STORAGE, TIANDITU_KEY_STORAGE } from './storageKeys'
import { localStore, readItem, writeItem, type StorageLike } from './webStorage'

export const DAILY_QUOTA = 100

export type KeyStorage = StorageLike

export interface TrialKeyUsage {
  date: string
  count: number
}

export interface MapKeys {
  tiandituKey: string
  amapKey: string
  usingDefault: boolean
}

export interface QuotaCheck {
  ok: boolean
  message: string
}

// What the rules need of the page: web storage, the shared default key and the clock.
export interface KeyEnvironment {
  storage: KeyStorage
  defaultKey: string
  now: () => Date
}

const two = (n: number) => String(n).padStart(2, '0')

// The local calendar date as YYYY-MM-DD.
export function localDateText(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${two(date.getMonth() + 1)}-${two(date.getDate())}`
}

// What a build without a shared default key says wherever the ration would be talked about.
export const NO_SHARED_KEY_TEXT = '本版本未内置体验 Key，请填写自己的天地图 Key'

// The key field's placeholder: it mentions the built-in key only when the build has one.
export function keyFieldPlaceholder(hasSharedKey: boolean): string {
  return hasSharedKey ? '留空则用内置体验 Key；或粘贴自己的浏览器端 Key' : '粘贴自己的天地图浏览器端 Key'
}

// Which Tianditu key the page has: an own key, the shared key with uses left today, the shared
// key with today's ration spent, or none at all (no own key and a build without a shared key).
export type KeyStatus = 'own' | 'trial' | 'spent' | 'none'

// The platform step's guide line about the key: a build without a shared key has no ration to
// run out of, so it asks for an own key at once, or, with one, says no more than that search
// needs it.
export function guideKeyTip(status: KeyStatus, hasSharedKey: boolean): string {
  if (status === 'none') return '地名搜索依赖天地图 Key；本版本未内置体验 Key，请先填写自己的 Key。'
  if (!hasSharedKey) return '地名搜索依赖天地图 Key。'
  return '地名搜索依赖天地图 Key；体验额度用完可填自己的 Key。'
}

// The key hint while an own key is stored; only a build with a shared key has a ration to
// compare it with.
export function ownKeyHint(hasSharedKey: boolean): string {
  return hasSharedKey ? '已使用自己的天地图 Key，不受内置额度限制。' : '已使用自己的天地图 Key。'
}

// The settings page's notice after saving the map tab.
export function mapSavedToast(status: KeyStatus): string {
  if (status === 'own') return '地图设置已保存'
  if (status === 'none') return '地图设置已保存（尚未填写天地图 Key）'
  return '地图设置已保存（天地图使用内置体验 Key）'
}

// The wizard's notice after saving its key panel.
export function keySavedToast(status: KeyStatus): string {
  if (status === 'own') return '天地图 Key 已保存'
  if (status === 'none') return '已清除天地图 Key（本版本未内置体验 Key）'
  return '已改用内置体验 Key'
}

export function quotaRefusalText(): string {
  return `内置天地图体验 Key 今日额度已用完（每日 ${DAILY_QUOTA} 次），请填写自己的天地图 Key 后继续使用搜索 / 天地图底图。`
}

export function quotaHintText(remaining: number): string {
  if (remaining <= 0) return `内置体验 Key 今日额度已用完（每日 ${DAILY_QUOTA} 次），请申请并填写自己的天地图 Key。`
  return `未填写时默认使用内置体验 Key（有额度限制：本机每日 ${DAILY_QUOTA} 次，今日剩余 ${remaining} 次）。建议尽早申请自己的 Key。`
}

// The plain rules over one environment.
export function keyRules(env: KeyEnvironment) {
  const isOwnKey = (text: string): boolean => text !== '' && text !== env.defaultKey

  const storedKey = (): string => (readItem(env.storage, TIANDITU_KEY_STORAGE) ?? '').trim()

  function todayUsage(): TrialKeyUsage {
    const today = localDateText(env.now())
    const raw = readItem(env.storage, DEFAULT_USAGE_STORAGE)
    if (raw === null) return { date: today, count: 0 }
    let parsed: unknown
    try {
      parsed = JSON.parse(raw)
    } catch {
      return { date: today, count: 0 }
    }
    const record = parsed !== null && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {}
    const date = typeof record.date === 'string' ? record.date : today
    const count = typeof record.count === 'number' && Number.isFinite(record.count) ? Math.max(0, record.count) : 0
    if (date !== today) return { date: today, count: 0 }
    return { date, count }
  }

  // Uses of the shared key left today; none when the build has no shared key.
  function remainingToday(): number {
    if (env.defaultKey === '') return 0
    return Math.max(0, DAILY_QUOTA - todayUsage().count)
  }

  function currentMapKeys(): MapKeys {
    const own = storedKey()
    const amapKey = readItem(env.storage, AMAP_KEY_STORAGE) ?? ''
    if (isOwnKey(own)) return { tiandituKey: own, amapKey, usingDefault: false }
    return { tiandituKey: remainingToday() > 0 ? env.defaultKey : '', amapKey, usingDefault: true }
  }

  // Counts n uses of the shared key; true when they fit today's ration (or an own key is stored).
  function countUses(n = 1): boolean {
    if (isOwnKey(storedKey())) return true
    if (env.defaultKey === '') return false
    const usage = todayUsage()
    if (usage.count + n > DAILY_QUOTA) return false
    writeItem(env.storage, DEFAULT_USAGE_STORAGE, JSON.stringify({ date: usage.date, count: usage.count + n }))
    return true
  }

  return { isOwnKey, storedKey, todayUsage, remainingToday, currentMapKeys, countUses }
}

export interface MapKeyStore {
  storedTiandituKey: Ref<string>
  amapKey: Ref<string>
  hasSharedKey: ComputedRef<boolean>
  keyStatus: ComputedRef<KeyStatus>
  keyPlaceholder: ComputedRef<string>
  hasCustomKey: ComputedRef<boolean>
  usingDefaultKey: ComputedRef<boolean>
  tiandituKey: ComputedRef<string>
  defaultRemaining: ComputedRef<number>
  hasTiandituKey: ComputedRef<boolean>
  defaultQuotaHint: ComputedRef<string>
  dailyQuota: number
  reloadFromStorage(): void
  saveTiandituKey(text: string): void
  saveAmapKey(text: string): void
  checkDefaultQuota(): QuotaCheck
  consumeQuota(n?: number): boolean
  refreshQuota(): void
}

// A store with its own reactive state over one environment.
export function createMapKeyStore(env: KeyEnvironment): MapKeyStore {
  const rules = keyRules(env)
  const storedTiandituKey = ref(rules.storedKey())
  const amapKey = ref(readItem(env.storage, AMAP_KEY_STORAGE) ?? '')
  const quotaTick = ref(0)

  const hasSharedKey = computed(() => env.defaultKey !== '')
  const hasCustomKey = computed(() => rules.isOwnKey(storedTiandituKey.value))
  const usingDefaultKey = computed(() => !hasCustomKey.value)
  const tiandituKey = computed(() => (hasCustomKey.value ? storedTiandituKey.value : env.defaultKey))
  const defaultRemaining = computed(() => {
    void quotaTick.value
    return hasCustomKey.value ? Number.POSITIVE_INFINITY : rules.remainingToday()
  })
  const hasTiandituKey = computed(() => hasCustomKey.value || defaultRemaining.value > 0)
  const keyStatus = computed<KeyStatus>(() => {
    if (hasCustomKey.value) return 'own'
    if (!hasSharedKey.value) return 'none'
    return defaultRemaining.value > 0 ? 'trial' : 'spent'
  })
  const defaultQuotaHint = computed(() => {
    if (keyStatus.value === 'own') return ''
    return keyStatus.value === 'none' ? NO_SHARED_KEY_TEXT : quotaHintText(defaultRemaining.value)
  })
  const keyPlaceholder = computed(() => keyFieldPlaceholder(hasSharedKey.value))

  const refreshQuota = () => {
    quotaTick.value++
  }

  return {
    storedTiandituKey,
    amapKey,
    hasSharedKey,
    keyStatus,
    keyPlaceholder,
    hasCustomKey,
    usingDefaultKey,
    tiandituKey,
    defaultRemaining,
    hasTiandituKey,
    defaultQuotaHint,
    dailyQuota: DAILY_QUOTA,
    reloadFromStorage() {
      storedTiandituKey.value = rules.storedKey()
      amapKey.value = readItem(env.storage, AMAP_KEY_STORAGE) ?? ''
      refreshQuota()
    },
    saveTiandituKey(text: string) {
      const key = text.trim()
      if (key === '' || key === env.defaultKey) {
        writeItem(env.storage, TIANDITU_KEY_STORAGE, null)
        storedTiandituKey.value = ''
      } else {
        writeItem(env.storage, TIANDITU_KEY_STORAGE, key)
        storedTiandituKey.value = key
      }
    },
    saveAmapKey(text: string) {
      const key = text.trim()
      writeItem(env.storage, AMAP_KEY_STORAGE, key)
      amapKey.value = key
    },
    checkDefaultQuota() {
      refreshQuota()
      if (hasTiandituKey.value) return { ok: true, message: '' }
      return { ok: false, message: hasSharedKey.value ? quotaRefusalText() : NO_SHARED_KEY_TEXT }
    },
    consumeQuota(n = 1) {
      const counted = rules.countUses(n)
      refreshQuota()
      return counted
    },
    refreshQuota,
  }
}

// Web storage of the page; a memory stand-in where there is none (or it is refused).
function pageStorage(): KeyStorage {
  const storage = localStore.open()
  if (storage) return storage
  const data = new Map<string, string>()
  return {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  }
}

// The shared key is read from the page's settings when needed: they arrive after this module
// loads (and, being reactive, the store's values follow them).
const pageEnvironment: KeyEnvironment = {
  storage: pageStorage(),
  get defaultKey() {
    return pageSettings().tiandituDefaultKey
  },
  now: () => new Date(),
}
const pageRules = keyRules(pageEnvironment)
// Created once when the page's script loads; every component shares it.
const shared = createMapKeyStore(pageEnvironment)

// The page's one key store.
export function useMapKeys(): MapKeyStore {
  return shared
}

// Plain rules over the page's web storage, read at the moment of the call.
export const currentMapKeys = (): MapKeys => pageRules.currentMapKeys()
