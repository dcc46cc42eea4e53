import { describe, expect, it } from 'vitest'
import { applyPageSettings, readPageSettings } from '../config'
import {
  createMapKeyStore,
  keyFieldPlaceholder,
  keyRules,
  localDateText,
  mapSavedToast,
  keySavedToast,
  guideKeyTip,
  ownKeyHint,
  NO_SHARED_KEY_TEXT,
  useMapKeys,
  quotaHintText,
  quotaRefusalText,
  type KeyEnvironment,
} from './mapKeys'
import { AMAP_KEY_STORAGE, DEFAULT_USAGE_STORAGE, TIANDITU_KEY_STORAGE } from './storageKeys'

const SHARED = '0123456789abcdef0123456789abcdef'
const OWN = 'fedcba9876543210fedcba9876543210'

// 00:30 local on 15 June (one hour east of UTC): still 14 June in UTC.
const NOW = new Date(2026, 5, 15, 0, 30, 0)
const TODAY = '2026-06-15'

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  }
}

function env(initial: Record<string, string> = {}, defaultKey = SHARED) {
  const storage = memory(initial)
  const environment: KeyEnvironment = { storage, defaultKey, now: () => NOW }
  return { storage, environment }
}

const usage = (date: unknown, count: unknown) => JSON.stringify({ date, count })

describe('test clock', () => {
  it('runs one hour east of UTC', () => {
    expect(NOW.getTimezoneOffset()).toBe(-60)
    expect(NOW.toISOString().slice(0, 10)).toBe('2026-06-14')
    expect(localDateText(NOW)).toBe(TODAY)
  })
})

describe('reading today\'s usage', () => {
  it.each([
    ['absent', undefined, 0],
    ['today', usage(TODAY, 42), 42],
    ['yesterday, spent', usage('2026-06-14', 100), 0],
    ['spent today', usage(TODAY, 100), 100],
    ['negative count', usage(TODAY, -5), 0],
    ['count as text', usage(TODAY, '7'), 0],
    ['count missing', JSON.stringify({ date: TODAY }), 0],
    ['date not text keeps the count', usage(20260615, 12), 12],
    ['date missing keeps the count', JSON.stringify({ count: 3 }), 3],
    ['not JSON', '{date:', 0],
    ['JSON null', 'null', 0],
    ['JSON array', '[1,2]', 0],
  ])('%s', (_name, stored, count) => {
    const { storage, environment } = env(stored === undefined ? {} : { [DEFAULT_USAGE_STORAGE]: stored })
    const before = storage.data.get(DEFAULT_USAGE_STORAGE)
    expect(keyRules(environment).todayUsage()).toEqual({ date: TODAY, count })
    expect(storage.data.get(DEFAULT_USAGE_STORAGE)).toBe(before) // reading writes nothing back
  })
})

describe('derived values', () => {
  it.each([
    // name, stored key, usage, remaining, hasKey, hint
    ['no record', undefined, undefined, 100, true, quotaHintText(100)],
    ['yesterday spent', undefined, usage('2026-06-14', 100), 100, true, quotaHintText(100)],
    ['one left', undefined, usage(TODAY, 99), 1, true, quotaHintText(1)],
    ['spent', undefined, usage(TODAY, 100), 0, false, quotaHintText(0)],
    ['over spent', undefined, usage(TODAY, 250), 0, false, quotaHintText(0)],
    ['shared key stored as own', SHARED, usage(TODAY, 100), 0, false, quotaHintText(0)],
    ['own key', OWN, usage(TODAY, 100), Infinity, true, ''],
    ['own key with blanks', `  ${OWN} `, undefined, Infinity, true, ''],
  ])('%s', (_name, key, used, remaining, hasKey, hint) => {
    const initial: Record<string, string> = {}
    if (key !== undefined) initial[TIANDITU_KEY_STORAGE] = key
    if (used !== undefined) initial[DEFAULT_USAGE_STORAGE] = used
    const store = createMapKeyStore(env(initial).environment)
    expect(store.defaultRemaining.value).toBe(remaining)
    expect(store.hasTiandituKey.value).toBe(hasKey)
    expect(store.defaultQuotaHint.value).toBe(hint)
    const own = key !== undefined && key.trim() === OWN
    expect(store.hasCustomKey.value).toBe(own)
    expect(store.usingDefaultKey.value).toBe(!own)
    expect(store.tiandituKey.value).toBe(own ? OWN : SHARED)
    expect(store.dailyQuota).toBe(100)
  })

  it('hint texts', () => {
    expect(quotaHintText(37)).toBe(
      '未填写时默认使用内置体验 Key（有额度限制：本机每日 100 次，今日剩余 37 次）。建议尽早申请自己的 Key。',
    )
    expect(quotaHintText(0)).toBe('内置体验 Key 今日额度已用完（每日 100 次），请申请并填写自己的天地图 Key。')
    expect(quotaRefusalText()).toBe(
      '内置天地图体验 Key 今日额度已用完（每日 100 次），请填写自己的天地图 Key 后继续使用搜索 / 天地图底图。',
    )
  })
})

describe('counting uses', () => {
  it.each([
    // name, stored usage, n, result, written record (undefined: nothing written)
    ['first use', undefined, 1, true, { date: TODAY, count: 1 }],
    ['first use today after a spent yesterday', usage('2026-06-14', 100), 1, true, { date: TODAY, count: 1 }],
    ['99 + 1', usage(TODAY, 99), 1, true, { date: TODAY, count: 100 }],
    ['100 + 1', usage(TODAY, 100), 1, false, undefined],
    ['99 + 2', usage(TODAY, 99), 2, false, undefined],
    ['bad JSON counts from 0', 'oops', 3, true, { date: TODAY, count: 3 }],
    ['negative counts from 0', usage(TODAY, -5), 1, true, { date: TODAY, count: 1 }],
  ])('%s', (_name, stored, n, result, written) => {
    const initial: Record<string, string> = stored === undefined ? {} : { [DEFAULT_USAGE_STORAGE]: stored }
    const { storage, environment } = env(initial)
    const store = createMapKeyStore(environment)
    expect(store.consumeQuota(n)).toBe(result)
    const after = storage.data.get(DEFAULT_USAGE_STORAGE)
    if (written === undefined) expect(after).toBe(stored)
    else expect(JSON.parse(after!)).toEqual(written)
  })

  it('an own key counts nothing', () => {
    const { storage, environment } = env({ [TIANDITU_KEY_STORAGE]: OWN, [DEFAULT_USAGE_STORAGE]: usage(TODAY, 100) })
    const store = createMapKeyStore(environment)
    expect(store.consumeQuota()).toBe(true)
    expect(storage.data.get(DEFAULT_USAGE_STORAGE)).toBe(usage(TODAY, 100))
  })

  it('the derived values follow a counted use, and the ration refuses once spent', () => {
    const { environment } = env({ [DEFAULT_USAGE_STORAGE]: usage(TODAY, 98) })
    const store = createMapKeyStore(environment)
    expect(store.defaultRemaining.value).toBe(2)
    expect(store.checkDefaultQuota()).toEqual({ ok: true, message: '' })
    expect(store.consumeQuota()).toBe(true)
    expect(store.defaultRemaining.value).toBe(1)
    expect(store.consumeQuota()).toBe(true)
    expect(store.defaultRemaining.value).toBe(0)
    expect(store.hasTiandituKey.value).toBe(false)
    expect(store.consumeQuota()).toBe(false)
    expect(store.checkDefaultQuota()).toEqual({ ok: false, message: quotaRefusalText() })
  })

  it('a stored usage changed behind the store is read at the next tick', () => {
    const { storage, environment } = env()
    const store = createMapKeyStore(environment)
    expect(store.defaultRemaining.value).toBe(100)
    storage.data.set(DEFAULT_USAGE_STORAGE, usage(TODAY, 60))
    store.refreshQuota()
    expect(store.defaultRemaining.value).toBe(40)
  })
})

describe('saving keys', () => {
  it.each([
    // typed text, stored value afterwards (undefined: removed), stored key
    [`  ${OWN}  `, OWN, OWN],
    [OWN, OWN, OWN],
    ['', undefined, ''],
    ['   ', undefined, ''],
    [SHARED, undefined, ''],
    [` ${SHARED}\t`, undefined, ''],
  ])('Tianditu key %j', (typed, stored, key) => {
    const { storage, environment } = env({ [TIANDITU_KEY_STORAGE]: 'previous0000000000000000000000aa' })
    const store = createMapKeyStore(environment)
    store.saveTiandituKey(typed)
    expect(storage.data.get(TIANDITU_KEY_STORAGE)).toBe(stored)
    expect(store.storedTiandituKey.value).toBe(key)
    expect(store.hasCustomKey.value).toBe(key !== '')
  })

  it.each([
    [' amap-key ', 'amap-key'],
    ['', ''],
    ['  ', ''],
  ])('AMap key %j', (typed, stored) => {
    const { storage, environment } = env({ [AMAP_KEY_STORAGE]: 'old' })
    const store = createMapKeyStore(environment)
    store.saveAmapKey(typed)
    expect(storage.data.get(AMAP_KEY_STORAGE)).toBe(stored)
    expect(store.amapKey.value).toBe(stored)
  })

  it('reloadFromStorage reads both keys again', () => {
    const { storage, environment } = env()
    const store = createMapKeyStore(environment)
    storage.data.set(TIANDITU_KEY_STORAGE, ` ${OWN} `)
    storage.data.set(AMAP_KEY_STORAGE, 'a')
    expect(store.hasCustomKey.value).toBe(false)
    store.reloadFromStorage()
    expect(store.storedTiandituKey.value).toBe(OWN)
    expect(store.amapKey.value).toBe('a')
    expect(store.tiandituKey.value).toBe(OWN)
  })

  it('stores made over one environment see each other\'s saved key after a reload', () => {
    const { environment } = env()
    const a = createMapKeyStore(environment)
    const b = createMapKeyStore(environment)
    a.saveTiandituKey(OWN)
    b.reloadFromStorage()
    expect(b.hasCustomKey.value).toBe(true)
  })
})

describe('currentMapKeys', () => {
  it.each([
    ['no own key, uses left', {}, { tiandituKey: SHARED, amapKey: '', usingDefault: true }],
    ['no own key, spent', { [DEFAULT_USAGE_STORAGE]: usage(TODAY, 100) }, { tiandituKey: '', amapKey: '', usingDefault: true }],
    [
      'own key and AMap key',
      { [TIANDITU_KEY_STORAGE]: OWN, [AMAP_KEY_STORAGE]: 'amap', [DEFAULT_USAGE_STORAGE]: usage(TODAY, 100) },
      { tiandituKey: OWN, amapKey: 'amap', usingDefault: false },
    ],
    ['shared key stored as own', { [TIANDITU_KEY_STORAGE]: SHARED }, { tiandituKey: SHARED, amapKey: '', usingDefault: true }],
  ])('%s', (_name, initial, expected) => {
    expect(keyRules(env(initial).environment).currentMapKeys()).toEqual(expected)
  })
})

describe('a build without a shared key', () => {
  it('says it has no built-in key (not that a ration is spent) and never hands out an empty key', () => {
    const { storage, environment } = env({}, '')
    const store = createMapKeyStore(environment)
    expect(store.defaultRemaining.value).toBe(0)
    expect(store.hasTiandituKey.value).toBe(false)
    expect(store.hasSharedKey.value).toBe(false)
    expect(store.keyStatus.value).toBe('none')
    expect(store.defaultQuotaHint.value).toBe('本版本未内置体验 Key，请填写自己的天地图 Key')
    expect(store.checkDefaultQuota()).toEqual({ ok: false, message: NO_SHARED_KEY_TEXT })
    expect(store.keyPlaceholder.value).not.toMatch(/内置|体验|留空/)
    expect(store.consumeQuota()).toBe(false)
    expect(storage.data.has(DEFAULT_USAGE_STORAGE)).toBe(false)
    expect(keyRules(environment).currentMapKeys()).toEqual({ tiandituKey: '', amapKey: '', usingDefault: true })
    // Even a spent record of today is no reason to talk of a ration.
    storage.data.set(DEFAULT_USAGE_STORAGE, usage(TODAY, 100))
    store.refreshQuota()
    expect(store.defaultQuotaHint.value).toBe(NO_SHARED_KEY_TEXT)
    expect(store.checkDefaultQuota().message).toBe(NO_SHARED_KEY_TEXT)
  })

  it('an own key works as usual', () => {
    const { environment } = env({ [TIANDITU_KEY_STORAGE]: OWN }, '')
    const store = createMapKeyStore(environment)
    expect(store.hasTiandituKey.value).toBe(true)
    expect(store.tiandituKey.value).toBe(OWN)
    expect(store.checkDefaultQuota().ok).toBe(true)
    expect(keyRules(environment).currentMapKeys().tiandituKey).toBe(OWN)
  })

  it('saving an empty key removes the stored one', () => {
    const { storage, environment } = env({ [TIANDITU_KEY_STORAGE]: OWN }, '')
    const store = createMapKeyStore(environment)
    store.saveTiandituKey(' ')
    expect(storage.data.has(TIANDITU_KEY_STORAGE)).toBe(false)
    expect(store.hasCustomKey.value).toBe(false)
  })
})

const TIP_RATION = '地名搜索依赖天地图 Key；体验额度用完可填自己的 Key。'
const TIP_NO_SHARED = '地名搜索依赖天地图 Key；本版本未内置体验 Key，请先填写自己的 Key。'
const TIP_OWN_NO_SHARED = '地名搜索依赖天地图 Key。'
const OWN_HINT = '已使用自己的天地图 Key，不受内置额度限制。'
const OWN_HINT_NO_SHARED = '已使用自己的天地图 Key。'

describe('key status and its texts', () => {
  it.each([
    ['own key', { [TIANDITU_KEY_STORAGE]: OWN }, SHARED, 'own', '', '地图设置已保存', '天地图 Key 已保存', TIP_RATION, OWN_HINT],
    ['shared key with uses left', {}, SHARED, 'trial', quotaHintText(100), '地图设置已保存（天地图使用内置体验 Key）', '已改用内置体验 Key', TIP_RATION, OWN_HINT],
    ['shared key spent', { [DEFAULT_USAGE_STORAGE]: usage(TODAY, 100) }, SHARED, 'spent', quotaHintText(0), '地图设置已保存（天地图使用内置体验 Key）', '已改用内置体验 Key', TIP_RATION, OWN_HINT],
    ['no shared key', {}, '', 'none', NO_SHARED_KEY_TEXT, '地图设置已保存（尚未填写天地图 Key）', '已清除天地图 Key（本版本未内置体验 Key）', TIP_NO_SHARED, OWN_HINT_NO_SHARED],
    ['no shared key, own key', { [TIANDITU_KEY_STORAGE]: OWN }, '', 'own', '', '地图设置已保存', '天地图 Key 已保存', TIP_OWN_NO_SHARED, OWN_HINT_NO_SHARED],
  ] as const)('%s', (_name, initial, shared, status, hint, settingsToast, wizardToast, tip, ownHint) => {
    const store = createMapKeyStore(env(initial, shared).environment)
    expect(store.keyStatus.value).toBe(status)
    expect(store.defaultQuotaHint.value).toBe(hint)
    expect(mapSavedToast(store.keyStatus.value)).toBe(settingsToast)
    expect(keySavedToast(store.keyStatus.value)).toBe(wizardToast)
    expect(guideKeyTip(store.keyStatus.value, store.hasSharedKey.value)).toBe(tip)
    expect(ownKeyHint(store.hasSharedKey.value)).toBe(ownHint)
    // a build without a shared key never talks of a ration
    if (shared === '') expect(`${tip}${ownHint}${hint}`).not.toMatch(/额度/)
  })

  it('the key field promises a built-in key only when the build has one', () => {
    expect(keyFieldPlaceholder(true)).toBe('留空则用内置体验 Key；或粘贴自己的浏览器端 Key')
    expect(keyFieldPlaceholder(false)).toBe('粘贴自己的天地图浏览器端 Key')
  })
})

describe('the page\'s store', () => {
  it('takes the shared key from the page\'s settings when they arrive', () => {
    const store = useMapKeys()
    applyPageSettings(readPageSettings({}))
    expect(store.keyStatus.value).toBe('none')
    applyPageSettings(readPageSettings({ tiandituDefaultKey: SHARED }))
    expect(store.hasSharedKey.value).toBe(true)
    expect(store.tiandituKey.value).toBe(SHARED)
    expect(store.keyStatus.value).toBe('trial')
    applyPageSettings(readPageSettings({}))
  })
})
