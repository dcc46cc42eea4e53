// The page's settings are the core's run-time configuration: QUORVELIN_<NAME> overrides reach
// the page's links and maps in the browser mode. A local HTTP server on 127.0.0.1 stands in for
// the product page, the Tianditu pages and the four tile services, and records what it gets.
// Also: a start without a shared Tianditu key says so plainly; the browser mode's dead ends
// (the preview folder, the whitelist hint, a page without its launch token).

import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { allowConsoleErrors, freshPage, openApp, pngBytes, saveScreenshot, tilePng, wizardToOptions } from './harness.mjs'

const SHARED_KEY = '0123456789abcdef0123456789abcdef'
const NO_SHARED_KEY_TEXT = '本版本未内置体验 Key，请填写自己的天地图 Key'
const ACCESS_NOTICE = '请打开程序启动时在终端打印的地址（含 token）'

let scratch
let site // {port, requests, close}
let siteBase // http://127.0.0.1:PORT
let app // with every page setting overridden
let bare // with the shared key switched off

// The stand-in: tiles under /amap, /qq, /osm and /tdt0-7, HTML pages elsewhere.
async function startSite() {
  const requests = []
  const server = createServer((req, res) => {
    requests.push(req.url)
    if (/^\/(amap|qq|osm|tdt[0-7])\//.test(req.url)) {
      res.writeHead(200, { 'Content-Type': 'image/png' })
      return res.end(tilePng)
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    res.end('<!doctype html><title>site</title>')
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  return { port: server.address().port, requests, close: () => new Promise((done) => server.close(done)) }
}

// Requests to the stand-in reach it; base-map tiles get a blank tile; anything else outside the
// application is refused.
const toSite = (route) => {
  const request = route.request()
  if (request.url().startsWith(`${siteBase}/`)) return route.continue()
  if (request.resourceType() === 'image') return route.fulfill({ status: 200, contentType: 'image/png', body: tilePng })
  return route.abort()
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-runtime-settings-'))
  site = await startSite()
  siteBase = `http://127.0.0.1:${site.port}`
  // The update check goes to a port where no TLS server listens: it fails at once, locally.
  const quiet = { QUORVELIN_UPDATE_MANIFEST_URL: `https://127.0.0.1:${site.port}/version.json` }
  app = await openApp(join(scratch, 'a'), {
    env: {
      ...quiet,
      QUORVELIN_PRODUCT_PAGE_URL: `${siteBase}/product.html`,
      QUORVELIN_TIANDITU_SIGNUP_URL: `${siteBase}/signup`,
      QUORVELIN_TIANDITU_CONSOLE_URL: `${siteBase}/console`,
      QUORVELIN_AMAP_TILE_BASE: `${siteBase}/amap`,
      QUORVELIN_TENCENT_TILE_BASE: `${siteBase}/qq/`,
      QUORVELIN_OSM_TILE_BASE: `${siteBase}/osm`,
      QUORVELIN_TIANDITU_TILE_BASE: `${siteBase}/tdt{s}`,
      QUORVELIN_TIANDITU_DEFAULT_KEY: SHARED_KEY,
      QUORVELIN_COS_DOMAIN: 'cos.example.test',
    },
    outside: toSite,
  })
  bare = await openApp(join(scratch, 'b'), { env: { ...quiet, QUORVELIN_TIANDITU_DEFAULT_KEY: '' }, outside: toSite })
})

after(async () => {
  await app?.close()
  await bare?.close()
  await site?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

// Clicks `target` and returns the address the new tab opened, once the stand-in has served it.
async function openedAddress(a, target) {
  const tab = a.context.waitForEvent('page')
  await target.click()
  const opened = await tab
  await opened.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\//)
  const url = opened.url()
  await opened.close()
  return url
}

describe('run-time settings reach the page', () => {
  test('"教程" and "打开官网" open the product page of the run-time configuration', async () => {
    await freshPage(app, '/')
    const { page } = app
    const before = site.requests.length
    assert.equal(await openedAddress(app, page.getByRole('link', { name: '教程' })), `${siteBase}/product.html`)
    await page.getByRole('link', { name: '关于' }).click()
    assert.equal(await openedAddress(app, page.getByRole('button', { name: '打开官网' })), `${siteBase}/product.html`)
    const pages = site.requests.slice(before).filter((url) => url !== '/favicon.ico')
    assert.deepEqual(pages, ['/product.html', '/product.html'])
  })

  test('the settings page shows the configured links, COS domain and the shared key\'s ration', async () => {
    await freshPage(app, '/settings')
    const { page } = app
    assert.match(await page.locator('.view-settings').innerText(), /https:\/\/<Bucket>\.cos\.ap-guangzhou\.cos\.example\.test/)
    await page.getByRole('tab', { name: '地图' }).click()
    const links = await page.locator('.settings-key-hint a').evaluateAll((as) => as.map((a) => a.href))
    assert.deepEqual(links, [`${siteBase}/signup`, `${siteBase}/console`])
    assert.equal(
      await page.locator('.settings-quota').innerText(),
      '未填写时默认使用内置体验 Key（有额度限制：本机每日 100 次，今日剩余 100 次）。建议尽早申请自己的 Key。',
    )
    assert.equal(await page.locator('#tianditu-key').getAttribute('placeholder'), '留空则用内置体验 Key；或粘贴自己的浏览器端 Key')
  })

  test('base tiles come from the configured bases, Tianditu\'s with the configured shared key', async () => {
    for (const [platform, pattern] of [
      ['amap', /^\/amap\/appmaptile\?lang=zh_cn&size=1&scale=1&style=8&x=\d+&y=\d+&z=\d+$/],
      ['tencent', /^\/qq\/tile\?z=\d+&x=\d+&y=\d+&styleid=1&scene=0$/],
      ['tianditu', new RegExp(`^/tdt[0-7]/DataServer\\?T=(vec|cva)_w&x=\\d+&y=\\d+&l=\\d+&tk=${SHARED_KEY}$`)],
    ]) {
      await freshPage(app, '/')
      const { page } = app
      const before = site.requests.length
      await page.locator(`.platform-card[data-platform="${platform}"]`).click()
      await page.getByRole('button', { name: '下一步：定位中心' }).click()
      await page.locator('.locate-map').waitFor()
      await page.waitForFunction(() => document.querySelectorAll('.locate-map img.leaflet-tile-loaded').length > 0)
      const tiles = site.requests.slice(before)
      assert.ok(tiles.length > 0, platform)
      for (const url of tiles) assert.match(url, pattern, platform)
    }
  })
})

describe('a start without a shared Tianditu key', () => {
  test('says it has no built-in key, never that a ration is spent', async () => {
    await freshPage(bare, '/')
    const { page } = bare
    const panel = page.locator('.key-panel')
    assert.match(await panel.innerText(), /未内置体验 Key/)
    assert.doesNotMatch(await page.locator('#app').innerText(), /额度已用完/)
    const guide = page.getByRole('complementary', { name: '切图说明' })
    assert.match(await guide.innerText(), /地名搜索依赖天地图 Key；本版本未内置体验 Key，请先填写自己的 Key。/)
    assert.doesNotMatch(await guide.innerText(), /体验额度/)
    await page.getByRole('button', { name: '填写自己的 Key' }).click()
    assert.match(await panel.innerText(), new RegExp(NO_SHARED_KEY_TEXT))
    const placeholder = await page.getByLabel('天地图 Key').getAttribute('placeholder')
    assert.doesNotMatch(placeholder, /内置|体验|留空/)
    await saveScreenshot(page, 'wizard-1-no-shared-key')
    await page.getByRole('button', { name: '下一步：定位中心' }).click()
    assert.match(await page.locator('.locate-quota').innerText(), new RegExp(`^${NO_SHARED_KEY_TEXT}`))
    assert.equal(await page.getByRole('button', { name: '搜索' }).isDisabled(), true)

    await page.getByRole('link', { name: '设置' }).click()
    await page.getByRole('tab', { name: '地图' }).click()
    assert.equal(await page.locator('.settings-quota').innerText(), NO_SHARED_KEY_TEXT)
    assert.doesNotMatch(await page.locator('#tianditu-key').getAttribute('placeholder'), /内置|体验|留空/)
    const searches = []
    page.on('request', (r) => {
      if (r.url().endsWith('/__bridge/invoke') && (r.postData() ?? '').includes('search_tianditu')) searches.push(r)
    })
    await page.getByRole('button', { name: '验证 Key' }).click()
    await page.locator('.settings-test-message').waitFor()
    assert.equal(await page.locator('.settings-test-message').innerText(), NO_SHARED_KEY_TEXT)
    assert.equal(searches.length, 0)
    await page.getByRole('button', { name: '保存地图设置' }).click()
    await page.getByText('地图设置已保存（尚未填写天地图 Key）').waitFor()
    assert.doesNotMatch(await page.locator('#app').innerText(), /额度已用完/)
    await saveScreenshot(page, 'screen-settings-no-shared-key')
  })
})

describe('browser mode dead ends', () => {
  test('the whitelist hint names each host once', async () => {
    await freshPage(app, '/')
    const { page } = app
    await page.getByRole('button', { name: /填写自己的 Key|修改/ }).click()
    const hint = await page.locator('.key-hint').innerText()
    assert.match(hint, /白名单 127\.0\.0\.1 \/ app$/)
  })

  test('"打开预览文件夹" on the result step shows where the preview page is', async () => {
    const site = join(scratch, 'site')
    await mkdir(site, { recursive: true })
    const imagePath = join(site, 'plan.png')
    await writeFile(imagePath, pngBytes(64, 48, (x, y) => [x * 4, y * 5, 90]))
    await freshPage(app, '/')
    const { page } = app
    await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
    await page.getByLabel('最小 Zoom').fill('15')
    await page.getByLabel('最大 Zoom').fill('15')
    await page.getByRole('button', { name: '开始切图' }).click()
    await page.locator('.result-card').waitFor({ timeout: 60000 })
    assert.equal(await page.locator('.result-preview-note').count(), 0)
    await page.getByRole('button', { name: '打开预览文件夹' }).click()
    const preview = join(site, 'Corvenna手绘地图瓦片切图工具-out', 'amap', 'index.html')
    assert.equal(
      await page.locator('.result-preview-note').innerText(),
      `浏览器模式无法打开文件夹，预览文件位于：${preview}`,
    )
    await saveScreenshot(page, 'wizard-7-preview-path')
  })

  test('a page without its token, or with an earlier launch\'s, shows one notice instead of the page', async () => {
    allowConsoleErrors(/status of 403 \(Forbidden\)/)
    const { page, origin } = app
    for (const token of [null, 'f'.repeat(64)]) {
      await page.goto(`${origin}/__blank`)
      await page.evaluate((t) => {
        sessionStorage.clear()
        if (t) sessionStorage.setItem('quorvelin_bridge_token', t)
      }, token)
      await page.goto(`${origin}/history`)
      await page.getByText(ACCESS_NOTICE).waitFor()
      assert.equal(await page.locator('.topbar').count(), 0, String(token))
      assert.equal(await page.getByRole('alert').count(), 1)
    }
    await saveScreenshot(page, 'screen-access-notice')
  })

  test('a call refused later (the program started again) replaces the page with the notice', async () => {
    allowConsoleErrors(/status of 403 \(Forbidden\)/)
    await freshPage(app, '/')
    const { page } = app
    await page.route('**/__bridge/invoke', (route) =>
      route.fulfill({ status: 403, contentType: 'application/json', body: '{"err":"forbidden"}' }),
    )
    await page.getByRole('link', { name: '记录' }).click()
    await page.getByText(ACCESS_NOTICE).waitFor()
    assert.equal(await page.locator('.topbar').count(), 0)
    await page.unroute('**/__bridge/invoke')
  })
})
