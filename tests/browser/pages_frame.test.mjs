// The page's frame and about screen in Chromium against the real `quorvelin --serve`: every
// route with its active entry, the logo button, the links that fall back to a new tab in the
// browser mode, and the about page's version.

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { assertNoSidewaysScroll, freshPage, openApp, saveScreenshot, WINDOW_SIZE } from './harness.mjs'

const productPage = 'https://www.pemtra.cn/tessaron/quorvelin.html'

let scratch
let app

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-frame-'))
  app = await openApp(scratch)
})

after(async () => {
  await app?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

beforeEach(async () => {
  for (const extra of app.context.pages().slice(1)) await extra.close()
})

describe('frame', () => {
  for (const [path, view, entry] of [
    ['/', 'wizard', '切图'],
    ['/history', 'history', '记录'],
    ['/settings', 'settings', '设置'],
    ['/about', 'about', '关于'],
  ]) {
    test(`${path} shows the ${view} screen with "${entry}" active`, async () => {
      await freshPage(app, path)
      const { page } = app
      await page.locator(`.main .view-${view}`).waitFor({ state: 'attached' })
      // exactly the route's own entry is active; the plain links "教程" and "更新" never are
      assert.deepEqual(await page.locator('.nav .router-link-active').allInnerTexts(), [entry])
      await saveScreenshot(page, `screen-${view}`)
    })
  }

  test('no screen is wider than the window from 640 px up; at 640 px the bar keeps one row', async () => {
    const { page } = app
    try {
      for (const [path, view] of [
        ['/', 'wizard'],
        ['/history', 'history'],
        ['/settings', 'settings'],
        ['/about', 'about'],
      ]) {
        await freshPage(app, path)
        await page.locator(`.main .view-${view}`).waitFor({ state: 'attached' })
        await assertNoSidewaysScroll(page, path)
        await page.setViewportSize({ width: 640, height: 480 })
        // The title and the navigation still share one row, the title whole.
        const bar = await page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect()
          const title = document.querySelector('.brand-title')
          return { brand: box('.brand'), nav: box('.nav'), titleCut: title.scrollWidth > title.clientWidth }
        })
        assert.ok(Math.abs(bar.brand.top + bar.brand.height / 2 - (bar.nav.top + bar.nav.height / 2)) < 2, JSON.stringify(bar))
        assert.ok(bar.brand.right <= bar.nav.left, JSON.stringify(bar))
        assert.equal(bar.titleCut, false)
        await saveScreenshot(page, `screen-${view}-640`)
      }
    } finally {
      await page.setViewportSize(WINDOW_SIZE)
    }
  })

  test('the nav links move between screens and the logo button goes home', async () => {
    await freshPage(app, '/about')
    const { page } = app
    await page.getByRole('navigation', { name: '主导航' }).getByText('记录').click()
    await page.locator('.view-history').waitFor()
    assert.equal(new URL(page.url()).pathname, '/history')
    await page.getByRole('navigation', { name: '主导航' }).getByText('设置').click()
    await page.locator('.view-settings').waitFor()
    await page.getByTitle('回到首页').click()
    await page.locator('.view-wizard').waitFor({ state: 'attached' })
    assert.equal(new URL(page.url()).pathname, '/')
    assert.equal(new URL(page.url()).search, '', 'the token never shows in the address')
  })

  test('"教程" opens the product page in a new tab when the host cannot', async () => {
    await freshPage(app, '/')
    const { page } = app
    const popup = app.context.waitForEvent('page')
    await page.getByTitle('打开官网教程').click()
    const tab = await popup
    await tab.waitForURL(productPage)
    assert.equal(new URL(page.url()).pathname, '/', 'the page itself stays')
    await tab.close()
  })

  test('the update entry carries no dot when the check fails', async () => {
    await freshPage(app, '/')
    const { page } = app
    const entry = page.locator('.update-entry')
    assert.equal(await entry.getAttribute('title'), '检查应用更新')
    // The update server named by the build is unreachable from here: the check fails silently.
    await page.locator('.update-entry[data-checked]').waitFor()
    assert.equal(await page.locator('.update-dot').count(), 0)
  })
})

describe('reduced motion', () => {
  test('a new screen shows at once, without entrance or transition', async () => {
    const { page } = app
    await page.emulateMedia({ reducedMotion: 'reduce' })
    try {
      await freshPage(app, '/about')
      await page.getByRole('navigation', { name: '主导航' }).getByText('记录').click()
      const view = page.locator('.main .view-history')
      await view.waitFor()
      const style = await view.evaluate((el) => {
        const s = getComputedStyle(el)
        return { animation: s.animationName, opacity: s.opacity, transition: s.transitionDuration }
      })
      assert.deepEqual(style, { animation: 'none', opacity: '1', transition: '0s' })
      assert.equal(await page.locator('.main .view').count(), 1, 'the old screen is gone already')
    } finally {
      await page.emulateMedia({ reducedMotion: null })
    }
  })
})

describe('about page', () => {
  test('shows the version, the features and opens the product page in a new tab', async () => {
    await freshPage(app, '/about')
    const { page } = app
    await page.locator('.about-version', { hasText: 'v1.0.0' }).waitFor()
    const card = await page.locator('.about-card').innerText()
    for (const text of [
      'Corvenna手绘地图瓦片切图工具',
      '手绘地图 · 瓦片导出',
      '面向景区手绘图、航拍图等自定义底图，完成校准、多平台切图与云端上传。',
      '多平台输出',
      '支持高德、腾讯、天地图坐标系与瓦片规范',
      '可视化校准',
      '手绘图叠加底图，拖角点快速确定切图范围',
      '一键上传',
      '切图完成后可上传至七牛云或腾讯云 COS',
      '检查更新请使用顶部菜单「更新」',
    ]) {
      assert.ok(card.includes(text), text)
    }
    const popup = app.context.waitForEvent('page')
    await page.getByRole('button', { name: '打开官网' }).click()
    const tab = await popup
    await tab.waitForURL(productPage)
    await tab.close()
    await saveScreenshot(page, 'screen-about')
  })

  test('shows v1.0.0 when the host cannot tell the version', async () => {
    const { page } = app
    await page.route('**/__bridge/invoke', async (route) => {
      const body = route.request().postDataJSON()
      if (body?.cmd === 'host:app.version') return route.fulfill({ json: { err: 'refused' } })
      return route.continue()
    })
    try {
      await freshPage(app, '/about')
      await page.locator('.about-version', { hasText: 'v1.0.0' }).waitFor()
    } finally {
      await page.unroute('**/__bridge/invoke')
    }
  })
})
