// The settings page's Tianditu key test in Chromium against the real `quorvelin --serve`, whose
// place search goes to a local HTTPS server standing in for the Tianditu web API
// (api.localhost with a throw-away CA): the key sent, the texts, and the daily ration.

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freshPage, makeTestCa, openApp, saveScreenshot, settled, startHttpsServer } from './harness.mjs'

const OWN_KEY = 'fedcba9876543210fedcba9876543210'
// The shared key of the run-time configuration (QUORVELIN_TIANDITU_DEFAULT_KEY).
const SHARED_KEY = '00112233445566778899aabbccddeeff'

let scratch
let api
let app
let bare // started without a shared key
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
  const ca = await makeTestCa(join(scratch, 'ca'), ['api.localhost'])
  api = await startHttpsServer(ca, (req, res) => {
    const [status, body] = answer
    res.writeHead(status, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body))
  })
  const env = { QUORVELIN_TIANDITU_API_BASE: `https://api.localhost:${api.port}`, QUORVELIN_CA_FILE: ca.ca }
  app = await openApp(join(scratch, 'shared'), { env: { ...env, QUORVELIN_TIANDITU_DEFAULT_KEY: SHARED_KEY } })
  bare = await openApp(join(scratch, 'bare'), { env: { ...env, QUORVELIN_TIANDITU_DEFAULT_KEY: '' } })
})

after(async () => {
  await app?.close()
  await bare?.close()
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

// Opens the map tab of `on` (default: the start with a shared key) with `entries` in web storage.
async function mapTab(entries = {}, on = app) {
  await freshPage(on, '/settings')
  const { page } = on
  await page.evaluate((e) => {
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v)
  }, entries)
  await page.reload()
  await page.getByRole('tab', { name: '地图' }).click()
  await page.locator('#tianditu-key').waitFor()
}

async function runTest(on = app) {
  const { page } = on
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

const usage = (on = app) => on.page.evaluate(() => localStorage.getItem('mc_tianditu_default_usage'))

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

  test('the result of a test goes once its key is removed and saved', async () => {
    await mapTab({ mc_tianditu_key: OWN_KEY })
    assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条')
    // saving the same key keeps the line
    await app.page.getByRole('button', { name: '保存地图设置' }).click()
    await app.page.getByText('地图设置已保存', { exact: true }).first().waitFor()
    assert.equal(await app.page.locator('.settings-test-message').innerText(), '验证成功：找到「故宫博物院」等 2 条')
    await app.page.locator('#tianditu-key').fill('')
    await app.page.getByRole('button', { name: '保存地图设置' }).click()
    await app.page.locator('.settings-test-message').waitFor({ state: 'detached' })
    assert.equal(await app.page.evaluate(() => localStorage.getItem('mc_tianditu_key')), null)
  })

  test('the result of a test goes as soon as the field changes', async () => {
    const { page } = app
    for (const edit of [(field) => field.fill(''), (field) => field.pressSequentially('x'), async (field) => {
      await field.press('End')
      await field.press('Backspace')
    }]) {
      await mapTab({ mc_tianditu_key: OWN_KEY })
      assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条')
      await edit(page.locator('#tianditu-key'))
      await page.locator('.settings-test-message').waitFor({ state: 'detached' })
      // typing the tested key again does not bring the line back
      await page.locator('#tianditu-key').fill(OWN_KEY)
      await settled(page)
      assert.equal(await page.locator('.settings-test-message').count(), 0)
    }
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
  test('counts one use per reply and shows what is left', async () => {
    const day = await today()
    await mapTab({ mc_tianditu_default_usage: JSON.stringify({ date: day, count: 96 }) })
    assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条（体验 Key，今日剩余 3/100）')
    assert.deepEqual(searched().map((s) => s.tk), [SHARED_KEY])
    assert.deepEqual(JSON.parse(await usage()), { date: day, count: 97 })
  })

  test('a record of yesterday counts from zero today', async () => {
    const day = await today()
    await mapTab({ mc_tianditu_default_usage: JSON.stringify({ date: '2000-01-01', count: 100 }) })
    assert.equal(await runTest(), '验证成功：找到「故宫博物院」等 2 条（体验 Key，今日剩余 99/100）')
    assert.deepEqual(JSON.parse(await usage()), { date: day, count: 1 })
  })

  test('without a shared key the test says the build has none, asks for an own key and sends nothing', async () => {
    await mapTab({}, bare)
    assert.equal(await runTest(bare), '本版本未内置体验 Key，请填写自己的天地图 Key')
    assert.deepEqual(searched(), [])
    assert.equal(await usage(bare), null)
  })
})

describe('a build without a shared key', () => {
  test('with an own key, neither the settings page nor step 1 speaks of a ration', async () => {
    await mapTab({ mc_tianditu_key: OWN_KEY }, bare)
    const { page } = bare
    assert.equal(await page.locator('.settings-quota').innerText(), '已使用自己的天地图 Key。')
    assert.doesNotMatch(await page.locator('#settings-panel-map').innerText(), /额度/)
    await page.goto(bare.url('/'))
    await page.locator('.wizard-guide').waitFor()
    const tips = await page.locator('.guide-tips').innerText()
    assert.match(tips, /^地名搜索依赖天地图 Key。$/m)
    await page.getByRole('button', { name: '修改' }).click()
    assert.match(await page.locator('.key-hint').innerText(), /^已使用自己的天地图 Key。/)
    assert.doesNotMatch(await page.locator('.wizard-two-col').innerText(), /额度/)
  })

  test('with the shared key the same places speak of the ration', async () => {
    await mapTab({ mc_tianditu_key: OWN_KEY })
    const { page } = app
    assert.equal(await page.locator('.settings-quota').innerText(), '已使用自己的天地图 Key，不受内置额度限制。')
    await page.goto(app.url('/'))
    await page.locator('.wizard-guide').waitFor()
    assert.match(await page.locator('.guide-tips').innerText(), /^地名搜索依赖天地图 Key；体验额度用完可填自己的 Key。$/m)
  })
})

// A service message of about 2,000 characters, as the core quotes it.
const LONG_MESSAGE = `服务暂不可用：${'请求过多，请稍后再试 '.repeat(180)}`.slice(0, 1990).trimEnd()

// The message box of `locator` shows a few lines, scrolls the rest inside, and Tab reaches it.
async function assertClamped(page, locator, text) {
  assert.equal(await locator.innerText(), text)
  const box = await locator.evaluate((el) => {
    const body = el.querySelector('.clamped-message-body')
    const lines = body.clientHeight / parseFloat(getComputedStyle(body).lineHeight)
    body.scrollTop = body.scrollHeight
    return { height: el.getBoundingClientRect().height, lines, scrolled: body.scrollTop > 0, tabindex: body.getAttribute('tabindex') }
  })
  assert.ok(box.lines > 3.5 && box.lines < 4.5, JSON.stringify(box))
  assert.ok(box.height < 130, JSON.stringify(box))
  assert.equal(box.scrolled, true)
  assert.equal(box.tabindex, '0')
}

describe('long messages', () => {
  test('a long reply of the key test is clamped on the settings page', async () => {
    await mapTab({ mc_tianditu_key: OWN_KEY })
    answer = [200, { msg: LONG_MESSAGE, pois: [] }]
    const { page } = app
    assert.equal(await runTest(), LONG_MESSAGE)
    await saveScreenshot(page, 'settings-long-message')
    await assertClamped(page, page.locator('.settings-test-message'), LONG_MESSAGE)
  })

  test('a long error of the place search is clamped above the wizard step', async () => {
    await freshPage(app, '/')
    const { page } = app
    await page.evaluate((key) => localStorage.setItem('mc_tianditu_key', key), OWN_KEY)
    await page.reload()
    answer = [200, { msg: LONG_MESSAGE, pois: [] }]
    await page.getByRole('button', { name: '下一步：定位中心' }).click()
    await page.locator('#locate-keyword').fill('无名之地')
    await page.getByRole('button', { name: '搜索' }).click()
    const alert = page.getByRole('alert')
    await alert.waitFor()
    await saveScreenshot(page, 'wizard-long-error')
    await assertClamped(page, alert, LONG_MESSAGE)
  })
})
