// The settings page's Tianditu key test in Chromium against the real `quorvelin --serve`, whose
// place search goes to a local HTTPS server standing in for the Tianditu web API
// (api.localhost with a throw-away CA): the key sent, the texts, and the daily ration.

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildSetting, freshPage, makeTestCa, openApp, startHttpsServer } from './harness.mjs'

const OWN_KEY = 'fedcba9876543210fedcba9876543210'

let scratch
let api
let app
let sharedKey
// The search service's answer: [status, body]
let answer

const places = {
  pois: [
    { name: '故宫博物院', address: '北京市东城区景山前街4号', lonlat: '116.397,39.918' },
    { name: '故宫角楼', address: '北京市东城区', lonlat: '116.392,39.923' },
  ],
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-keytest-'))
  sharedKey = (await buildSetting('QUORVELIN_TIANDITU_DEFAULT_KEY')) ?? ''
  const ca = await makeTestCa(join(scratch, 'ca'), ['api.localhost'])
  api = await startHttpsServer(ca, (req, res) => {
    const [status, body] = answer
    res.writeHead(status, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body))
  })
  app = await openApp(scratch, {
    env: { QUORVELIN_TIANDITU_API_BASE: `https://api.localhost:${api.port}`, QUORVELIN_CA_FILE: ca.ca },
  })
})

after(async () => {
  await app?.close()
  await api?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

beforeEach(() => {
  answer = [200, places]
  api.requests.length = 0
})

const today = () =>
  app.page.evaluate(() => {
    const d = new Date()
    const two = (n) => String(n).padStart(2, '0')
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
  })

// Opens the map tab with `entries` in web storage.
async function mapTab(entries = {}) {
  await freshPage(app, '/settings')
  const { page } = app
  await page.evaluate((e) => {
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v)
  }, entries)
  await page.reload()
  await page.getByRole('tab', { name: '地图' }).click()
  await page.locator('#tianditu-key').waitFor()
}

async function runTest() {
  const { page } = app
  await page.getByRole('button', { name: '验证 Key' }).click()
  // the message is cleared when a test starts and set when it ends
  await page.locator('.settings-test-message').waitFor()
  await page.getByRole('button', { name: '验证 Key' }).waitFor()
  return page.locator('.settings-test-message').innerText()
}

const searched = () =>
  api.requests
    .filter((r) => r.url.startsWith('/v2/search?'))
    .map((r) => {
      const q = new URL(r.url, 'https://x').searchParams
      return { tk: q.get('tk'), post: JSON.parse(q.get('postStr')) }
    })

const usage = () => app.page.evaluate(() => localStorage.getItem('mc_tianditu_default_usage'))

describe('key test with an own key', () => {
  test('searches 故宫 with the typed key, saves it trimmed and counts nothing', async () => {
    const day = await today()
    await mapTab({ mc_tianditu_default_usage: JSON.stringify({ date: day, count: 100 }) })
    await app.page.locator('#tianditu-key').fill(`  ${OWN_KEY} `)
    assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条')
    assert.deepEqual(searched(), [
      { tk: OWN_KEY, post: { count: 3, keyWord: '故宫', level: 12, mapBound: '-180,-90,180,90', queryType: 1, start: 0 } },
    ])
    assert.equal(await app.page.evaluate(() => localStorage.getItem('mc_tianditu_key')), OWN_KEY)
    assert.equal(await app.page.locator('#tianditu-key').inputValue(), OWN_KEY)
    assert.equal(JSON.parse(await usage()).count, 100)
  })

  test('a refused key shows the service\'s message', async () => {
    await mapTab({ mc_tianditu_key: OWN_KEY })
    answer = [403, { code: 301007, msg: 'referer not allowed', resolve: '' }]
    const text = await runTest()
    assert.match(text, /^天地图域名白名单不匹配（referer not allowed）/)
    assert.equal(searched().length, 1)
  })

  test('no place: the service\'s message', async () => {
    await mapTab({ mc_tianditu_key: OWN_KEY })
    answer = [200, { msg: 'ok', pois: [] }]
    assert.equal(await runTest(), 'ok')
  })
})

describe('key test with the shared key', () => {
  test('counts one use per reply and shows what is left', async (t) => {
    if (sharedKey === '') return t.skip('the build carries no shared key')
    const day = await today()
    await mapTab({ mc_tianditu_default_usage: JSON.stringify({ date: day, count: 96 }) })
    assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条（体验 Key，今日剩余 3/100）')
    assert.deepEqual(searched().map((s) => s.tk), [sharedKey])
    assert.deepEqual(JSON.parse(await usage()), { date: day, count: 97 })
  })

  test('a record of yesterday counts from zero today', async (t) => {
    if (sharedKey === '') return t.skip('the build carries no shared key')
    const day = await today()
    await mapTab({ mc_tianditu_default_usage: JSON.stringify({ date: '2000-01-01', count: 100 }) })
    assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条（体验 Key，今日剩余 99/100）')
    assert.deepEqual(JSON.parse(await usage()), { date: day, count: 1 })
  })

  test('without a shared key in the build the test asks for an own key and sends nothing', async (t) => {
    if (sharedKey !== '') return t.skip('the build carries a shared key')
    await mapTab()
    assert.equal(
      await runTest(),
      '内置天地图体验 Key 今日额度已用完（每日 100 次），请填写自己的天地图 Key 后继续使用搜索 / 天地图底图。',
    )
    assert.deepEqual(searched(), [])
    assert.equal(await usage(), null)
  })
})
