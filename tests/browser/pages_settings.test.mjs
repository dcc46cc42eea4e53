// The settings screen in Chromium against the real `quorvelin --serve`, inside a private D-Bus
// session with a Secret Service (the cloud secrets go there): the map tab's web storage, the
// Tianditu key test and the object-storage settings kept by the core.

import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { appDataDir, freshPage, openApp, saveScreenshot } from './harness.mjs'

const OWN_KEY = 'fedcba9876543210fedcba9876543210'
// The shared key of the run-time configuration (QUORVELIN_TIANDITU_DEFAULT_KEY).
const sharedKey = '00112233445566778899aabbccddeeff'

let scratch
let app
let bare // started without a shared key

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-settings-'))
  app = await openApp(scratch, { env: { QUORVELIN_TIANDITU_DEFAULT_KEY: sharedKey } })
  bare = await openApp(join(scratch, 'bare'), { env: { QUORVELIN_TIANDITU_DEFAULT_KEY: '' } })
})

after(async () => {
  await app?.close()
  await bare?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

const storage = () => app.page.evaluate(() => Object.fromEntries(Object.entries(localStorage)))
const today = () => app.page.evaluate(() => {
  const d = new Date()
  const two = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
})

async function mapTab() {
  await app.page.getByRole('tab', { name: '地图' }).click()
  await app.page.locator('#tianditu-key').waitFor()
}

// Every bridge call of the page, recorded as {cmd, args}.
async function recordCalls(page) {
  const calls = []
  await page.exposeFunction('__recordCall', (call) => calls.push(call)).catch(() => {})
  page.on('request', (request) => {
    if (request.url().endsWith('/__bridge/invoke')) calls.push(request.postDataJSON())
  })
  return calls
}

describe('map tab', () => {
  for (const c of [
    {
      name: 'an own key with blanks is stored trimmed',
      key: `  ${OWN_KEY}  `,
      amap: ' amap-1 ',
      min: '10',
      max: '17',
      stored: { mc_tianditu_key: OWN_KEY, mc_amap_key: 'amap-1', mc_min_zoom: '10', mc_max_zoom: '17' },
      toast: '地图设置已保存',
      field: OWN_KEY,
    },
    {
      name: 'an empty key removes the stored one; zooms are kept unclamped and unordered',
      before: { mc_tianditu_key: OWN_KEY },
      key: '   ',
      amap: '',
      min: '25',
      max: '3',
      stored: { mc_amap_key: '', mc_min_zoom: '25', mc_max_zoom: '3' },
      toast: '地图设置已保存（天地图使用内置体验 Key）',
      field: '',
    },
    {
      name: 'emptied zoom fields store empty texts',
      key: '',
      amap: '',
      min: '',
      max: '',
      stored: { mc_amap_key: '', mc_min_zoom: '', mc_max_zoom: '' },
      toast: '地图设置已保存（天地图使用内置体验 Key）',
      field: '',
    },
  ]) {
    test(c.name, async () => {
      const { page } = app
      // The clock stands still from here on; runFor moves it.
      await page.clock.install({ time: new Date('2026-06-15T09:00:00') })
      await page.clock.pauseAt(new Date('2026-06-15T09:00:01'))
      await freshPage(app, '/settings')
      if (c.before) {
        await page.evaluate((entries) => {
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v)
        }, c.before)
        await page.reload()
      }
      await mapTab()
      await page.locator('#tianditu-key').fill(c.key)
      await page.locator('#amap-key').fill(c.amap)
      await page.locator('#min-zoom').fill(c.min)
      await page.locator('#max-zoom').fill(c.max)
      await page.getByRole('button', { name: '保存地图设置' }).click()
      assert.deepEqual(await storage(), c.stored)
      assert.equal(await page.locator('#tianditu-key').inputValue(), c.field)
      assert.equal(await page.locator('.toast').innerText(), c.toast)
      await page.locator('.settings-message', { hasText: '已保存' }).waitFor()
      await page.clock.runFor(1790)
      assert.equal(await page.locator('.toast').count(), 1, 'still shown before 1800 ms')
      await page.clock.runFor(10)
      await page.locator('.toast').waitFor({ state: 'detached' })
      assert.equal(await page.locator('.settings-message', { hasText: '已保存' }).count(), 0)
    })
  }

  test('stored zooms fill the fields; absent ones read 12 and 18', async () => {
    await freshPage(app, '/settings')
    const { page } = app
    await mapTab()
    assert.equal(await page.locator('#min-zoom').inputValue(), '12')
    assert.equal(await page.locator('#max-zoom').inputValue(), '18')
    await page.evaluate(() => {
      localStorage.setItem('mc_min_zoom', '5')
      localStorage.setItem('mc_max_zoom', '')
    })
    await page.reload()
    await mapTab()
    assert.equal(await page.locator('#min-zoom').inputValue(), '5')
    assert.equal(await page.locator('#max-zoom').inputValue(), '18')
    await saveScreenshot(page, 'screen-settings-map')
  })

  test('entering the shared key itself as one\'s own removes the stored key', async () => {
    await freshPage(app, '/settings')
    const { page } = app
    await page.evaluate((k) => localStorage.setItem('mc_tianditu_key', k), OWN_KEY)
    await page.reload()
    await mapTab()
    assert.equal(await page.locator('#tianditu-key').inputValue(), OWN_KEY)
    await page.locator('#tianditu-key').fill(sharedKey)
    await page.getByRole('button', { name: '保存地图设置' }).click()
    assert.equal((await storage()).mc_tianditu_key, undefined)
  })

  test('without a shared key the hint says the build has none', async () => {
    await freshPage(bare, '/settings')
    await bare.page.getByRole('tab', { name: '地图' }).click()
    assert.equal(await bare.page.locator('.settings-quota').innerText(), '本版本未内置体验 Key，请填写自己的天地图 Key')
  })

  test('the key hint names the ration, or the own key', async () => {
    await freshPage(app, '/settings')
    const { page } = app
    await mapTab()
    const hint = page.locator('.settings-quota')
    assert.equal(
      await hint.innerText(),
      '未填写时默认使用内置体验 Key（有额度限制：本机每日 100 次，今日剩余 100 次）。建议尽早申请自己的 Key。',
    )
    await page.locator('#tianditu-key').fill(OWN_KEY)
    await page.getByRole('button', { name: '保存地图设置' }).click()
    assert.equal(await hint.innerText(), '已使用自己的天地图 Key，不受内置额度限制。')
    const links = await page.locator('.settings-key-hint a').evaluateAll((as) => as.map((a) => [a.href, a.target, a.textContent]))
    assert.deepEqual(links, [
      ['https://uums.tianditu.gov.cn/register', '_blank', 'https://uums.tianditu.gov.cn/register'],
      ['https://console.tianditu.gov.cn/api/key', '_blank', 'https://console.tianditu.gov.cn/api/key'],
    ])
  })
})

describe('key test', () => {
  test('without an own key and no shared uses left, the test refuses and calls nothing', async () => {
    await freshPage(app, '/settings')
    const { page } = app
    const day = await today()
    await page.evaluate((d) => localStorage.setItem('mc_tianditu_default_usage', JSON.stringify({ date: d, count: 100 })), day)
    await page.reload()
    await mapTab()
    const calls = await recordCalls(page)
    await page.getByRole('button', { name: '验证 Key' }).click()
    await page.locator('.settings-test-message').waitFor()
    assert.equal(
      await page.locator('.settings-test-message').innerText(),
      '内置天地图体验 Key 今日额度已用完（每日 100 次），请填写自己的天地图 Key 后继续使用搜索 / 天地图底图。',
    )
    assert.deepEqual(calls.filter((c) => c.cmd === 'search_tianditu'), [])
    assert.equal(JSON.parse((await storage()).mc_tianditu_default_usage).count, 100)
  })

  test('a start without a shared key never sends an empty key', async () => {
    await freshPage(bare, '/settings')
    const { page } = bare
    await page.getByRole('tab', { name: '地图' }).click()
    const calls = await recordCalls(page)
    await page.getByRole('button', { name: '验证 Key' }).click()
    await page.locator('.settings-test-message', { hasText: '本版本未内置体验 Key' }).waitFor()
    assert.deepEqual(calls.filter((c) => c.cmd === 'search_tianditu'), [])
    const stored = await page.evaluate(() => localStorage.getItem('mc_tianditu_default_usage'))
    assert.equal(stored, null)
  })
})

describe('cloud tab', () => {
  test('saved settings survive a reload; no secret reaches web storage', async () => {
    await freshPage(app, '/settings')
    const { page } = app
    const save = page.getByRole('button', { name: '保存云存储设置' })
    await page.waitForFunction(() => !document.querySelector('.settings-panel .btn-primary')?.disabled)
    await page.locator('#cloud-prefix').fill(' maps ')
    await page.locator('#cos-id').fill(' AKIDexample ')
    await page.locator('#cos-secret').fill('cos-secret-value')
    await page.locator('#cos-bucket').fill('tiles-1250000000')
    await page.locator('#cos-region').selectOption('ap-shanghai')
    await page.locator('#cloud-provider').selectOption('qiniu')
    await page.locator('#qiniu-access').fill('qak')
    await page.locator('#qiniu-secret').fill('qiniu-secret-value')
    await page.locator('#qiniu-bucket').fill('bucket-q')
    await page.locator('#qiniu-zone').selectOption('na0')
    await page.locator('#qiniu-domain').fill('https://cdn.example.com')
    await save.click()
    await page.locator('.settings-message.is-ok', { hasText: '云存储设置已保存' }).waitFor()
    assert.equal(await page.locator('.toast').innerText(), '云存储设置已保存')

    const file = JSON.parse(await readFile(join(appDataDir(app.home), 'cloud_settings.json'), 'utf8'))
    assert.deepEqual(file, {
      provider: 'qiniu',
      keyPrefix: 'maps',
      qiniuAccessKey: 'qak',
      qiniuSecretKey: '',
      qiniuBucket: 'bucket-q',
      qiniuDomain: 'https://cdn.example.com',
      qiniuZone: 'na0',
      cosSecretId: 'AKIDexample',
      cosSecretKey: '',
      cosBucket: 'tiles-1250000000',
      cosRegion: 'ap-shanghai',
      cosDomain: '',
    })

    await page.reload()
    await page.locator('#qiniu-secret').waitFor()
    await page.waitForFunction(() => document.querySelector('#qiniu-secret')?.value === 'qiniu-secret-value')
    assert.equal(await page.locator('#cloud-provider').inputValue(), 'qiniu')
    assert.equal(await page.locator('#qiniu-zone').inputValue(), 'na0')
    assert.equal(await page.locator('#cloud-prefix').inputValue(), 'maps')
    assert.equal(await page.locator('#qiniu-secret').getAttribute('type'), 'password')
    await page.locator('#cloud-provider').selectOption('cos')
    assert.equal(await page.locator('#cos-secret').inputValue(), 'cos-secret-value')
    assert.equal(await page.locator('#cos-region').inputValue(), 'ap-shanghai')

    const stored = await page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]))
    assert.ok(!stored.includes('secret-value'), stored)
    await saveScreenshot(page, 'screen-settings-cloud')
  })

  test('a region outside the list comes first as "自定义（…）" and is sent unchanged', async () => {
    const dir = appDataDir(app.home)
    await mkdir(dir, { recursive: true })
    await writeFile(
      join(dir, 'cloud_settings.json'),
      JSON.stringify({ provider: 'cos', cosRegion: 'ap-fantasy-9', cosBucket: 'b', qiniuZone: 'z2' }),
    )
    await freshPage(app, '/settings')
    const { page } = app
    await page.waitForFunction(() => document.querySelector('#cos-region')?.value === 'ap-fantasy-9')
    const first = page.locator('#cos-region option').first()
    assert.equal(await first.innerText(), '自定义（ap-fantasy-9）')
    assert.equal(await page.locator('.settings-hint code', { hasText: '<Bucket>' }).innerText(), 'https://<Bucket>.cos.ap-fantasy-9.myqcloud.com')
    await page.getByRole('button', { name: '保存云存储设置' }).click()
    await page.locator('.settings-message.is-ok').waitFor()
    const file = JSON.parse(await readFile(join(dir, 'cloud_settings.json'), 'utf8'))
    assert.equal(file.cosRegion, 'ap-fantasy-9')
    assert.equal(file.qiniuZone, 'z2')
    assert.equal(file.cosSecretKey, '')
  })

  test('saving waits for the load to settle; a failed load keeps the defaults silently', async () => {
    const { page } = app
    let release
    const held = new Promise((done) => (release = done))
    await page.route('**/__bridge/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd !== 'get_cloud_settings') return route.continue()
      await held
      return route.fulfill({ json: { err: 'unknown path' } })
    })
    try {
      await freshPage(app, '/settings')
      const save = page.getByRole('button', { name: '保存云存储设置' })
      await page.locator('#cos-id').fill('typed-while-loading')
      assert.equal(await save.isDisabled(), true)
      release()
      await page.waitForFunction(() => !document.querySelector('.settings-panel .btn-primary')?.disabled)
      assert.equal(await page.locator('#cos-region').inputValue(), 'ap-guangzhou')
      assert.equal(await page.locator('#cloud-provider').inputValue(), 'cos')
      assert.equal(await page.locator('.settings-message').count(), 0, 'the failure shows nothing')
      assert.equal(await page.locator('#cos-id').inputValue(), 'typed-while-loading')
    } finally {
      release()
      await page.unroute('**/__bridge/invoke')
    }
  })
})
