// The update entry and the update dialog in Chromium against the real `quorvelin --serve`, whose
// update manifest and installer come from a local HTTPS server standing in for the maker's site
// (www.pemtra.localhost with a throw-away CA): the dot after the silent check, the check in the
// dialog, the download to 100 % into the home's Downloads folder, failure texts, and the dialog
// refusing to close while downloading.

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freshPage, makeTestCa, openApp, saveScreenshot, startHttpsServer } from './harness.mjs'

const INSTALLER_SIZE = 3 * 1024 * 1024 + 12345
const installer = Buffer.alloc(INSTALLER_SIZE, 0x5a)

let scratch
let site
let app
let siteBase // https://www.pemtra.localhost:PORT
// What the site serves; each test sets it.
let manifest
let manifestStatus
let held // a promise the installer's second half waits for, or null

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-update-'))
  const ca = await makeTestCa(join(scratch, 'ca'), ['pemtra.localhost', 'www.pemtra.localhost'])
  site = await startHttpsServer(ca, async (req, res) => {
    const url = new URL(req.url, 'https://x')
    if (url.pathname === '/tessaron/quorvelin-version.json') {
      res.writeHead(manifestStatus, { 'Content-Type': 'application/json' })
      return res.end(JSON.stringify(manifest))
    }
    if (url.pathname === '/dl/Quorvelin-1.2.0.deb') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': INSTALLER_SIZE })
      const half = INSTALLER_SIZE >> 1
      res.write(installer.subarray(0, half))
      if (held) await held
      return res.end(installer.subarray(half))
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' })
    res.end('missing')
  })
  siteBase = `https://www.pemtra.localhost:${site.port}`
  app = await openApp(scratch, {
    env: {
      QUORVELIN_UPDATE_MANIFEST_URL: `${siteBase}/tessaron/quorvelin-version.json`,
      QUORVELIN_UPDATE_SITE_DOMAIN: `pemtra.localhost:${site.port}`,
      QUORVELIN_CA_FILE: ca.ca,
      QUORVELIN_PRODUCT_PAGE_URL: `${siteBase}/tessaron/product.html`,
    },
  })
})

after(async () => {
  await app?.close()
  await site?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

beforeEach(() => {
  manifestStatus = 200
  held = null
  manifest = {
    version: '1.2.0',
    notes: '新增腾讯地图平台\n修复切图边缘',
    pageUrl: `${siteBase}/tessaron/quorvelin.html`,
    downloads: { mac: '', win: '', linux: `${siteBase}/dl/Quorvelin-1.2.0.deb` },
  }
})

const manifestRequests = () => site.requests.filter((r) => r.url.startsWith('/tessaron/quorvelin-version.json'))

async function openDialog(page) {
  await page.locator('.update-entry').click()
  await page.getByRole('dialog', { name: '检查更新' }).waitFor()
}

describe('update entry', () => {
  test('a newer version puts the dot on the entry without opening the dialog; a failed check in the dialog takes it away', async () => {
    const before = manifestRequests().length
    await freshPage(app, '/')
    const { page } = app
    await page.locator('.update-dot').waitFor()
    assert.equal(await page.locator('.update-entry').getAttribute('title'), '发现新版本，点击更新')
    assert.equal(await page.getByRole('img', { name: '有新版本' }).count(), 1)
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.equal(manifestRequests().length, before + 2, 'one silent check per page load (freshPage loads two)')
    assert.match(manifestRequests().at(-1).url, /\?t=\d+$/)

    manifestStatus = 500
    await openDialog(page)
    await page.locator('.update-error', { hasText: '读取版本失败 HTTP 500 Internal Server Error' }).waitFor()
    await page.locator('.update-dot').waitFor({ state: 'detached' })
    assert.equal(await page.locator('.update-entry').getAttribute('title'), '检查应用更新')
    const buttons = await page.locator('.update-actions button').allInnerTexts()
    assert.deepEqual(buttons, ['重新检查', '知道了'])
    await page.getByRole('button', { name: '知道了' }).click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })
  })

  test('no dot when the running version is the newest', async () => {
    manifest.version = '1.0.0'
    const before = manifestRequests().length
    await freshPage(app, '/about')
    const { page } = app
    await page.locator('.about-version', { hasText: 'v1.0.0' }).waitFor()
    await page.locator('.update-entry[data-checked]').waitFor()
    assert.ok(manifestRequests().length > before)
    assert.equal(await page.locator('.update-dot').count(), 0)
  })
})

describe('update dialog', () => {
  test('up to date: the headline, "重新检查" and "知道了", which closes', async () => {
    manifest.version = '1.0.0'
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.locator('.update-headline', { hasText: '已是最新版本 v1.0.0' }).waitFor()
    assert.equal(await page.locator('.update-current').count(), 0)
    assert.equal(await page.locator('.update-notes').count(), 0)
    assert.deepEqual(await page.locator('.update-actions button').allInnerTexts(), ['重新检查', '知道了'])
    await saveScreenshot(page, 'dialog-update-latest')
    await page.getByRole('button', { name: '知道了' }).click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })
  })

  test('a newer version downloads to 100 %; the dialog cannot close meanwhile', async () => {
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.locator('.update-headline', { hasText: '发现新版本 v1.2.0' }).waitFor()
    assert.equal(await page.locator('.update-current').innerText(), '当前版本 v1.0.0')
    assert.equal(await page.locator('.update-notes').innerText(), '新增腾讯地图平台\n修复切图边缘')
    assert.deepEqual(await page.locator('.update-actions button').allInnerTexts(), ['重新检查', '立即更新', '打开官网'])
    await saveScreenshot(page, 'dialog-update-offer')

    let release
    held = new Promise((done) => (release = done))
    await page.getByRole('button', { name: '立即更新' }).click()
    const dialog = page.getByRole('dialog', { name: '检查更新' })
    await page.getByRole('button', { name: '下载中…' }).waitFor()
    await page.locator('.update-download-head', { hasText: '正在下载安装包…' }).waitFor()
    // half of the installer has arrived: the bar shows it
    await page.waitForFunction(() => {
      const n = Number(document.querySelector('.update-bar')?.getAttribute('aria-valuenow'))
      return n >= 40 && n < 100
    })
    await saveScreenshot(page, 'dialog-update-downloading')

    // every way of closing is refused while downloading
    assert.equal(await page.getByRole('button', { name: '关闭' }).isDisabled(), true)
    await page.locator('.update-backdrop').click({ position: { x: 5, y: 5 } })
    await page.keyboard.press('Escape')
    assert.equal(await dialog.count(), 1)
    assert.equal(await page.getByRole('button', { name: '重新检查' }).isDisabled(), true)
    assert.equal(await page.getByRole('button', { name: '打开官网' }).isDisabled(), true)

    release()
    const downloaded = join(app.home, 'Downloads', 'Quorvelin-1.2.0.deb')
    await page.locator('.update-meta', { hasText: '已保存：' }).waitFor()
    await page.locator('.update-download-head span', { hasText: '下载进度' }).waitFor()
    assert.equal(await page.locator('.update-meta', { hasText: '已保存：' }).innerText(), `已保存：${downloaded}`)
    assert.equal(await page.locator('.update-percent').innerText(), '100%')
    assert.equal(await page.locator('.update-download-head span').first().innerText(), '下载进度')
    assert.equal(await page.locator('.update-meta').first().innerText(), '3.0 MB / 3.0 MB（100%）')
    assert.ok((await readFile(downloaded)).equals(installer))
    // the browser mode cannot open the installer on the machine: the dialog says where it is,
    // as a note, not as a failure
    assert.equal(await page.locator('.update-saved-note').innerText(), `浏览器模式无法打开安装包，安装包位于：${downloaded}`)
    assert.equal(await page.locator('.update-headline').innerText(), '安装包已下载')
    assert.equal(await page.locator('.update-error').count(), 0)
    assert.deepEqual(await page.locator('.update-actions button').allInnerTexts(), ['重新检查', '立即更新', '打开官网'])
    await saveScreenshot(page, 'dialog-update-downloaded')

    // closing works again
    await page.getByRole('button', { name: '关闭' }).click()
    await dialog.waitFor({ state: 'detached' })
  })

  test('a failed download says so, keeps the result, and offers the browser download', async () => {
    manifest.downloads.linux = `${siteBase}/dl/missing-1.2.0.deb`
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.getByRole('button', { name: '立即更新' }).click()
    await page.locator('.update-error', { hasText: '应用内下载失败：' }).waitFor()
    assert.equal(await page.locator('.update-error').innerText(), '应用内下载失败：下载失败 HTTP 404 Not Found。可改用浏览器下载。')
    assert.equal(await page.locator('.update-headline').innerText(), '发现新版本 v1.2.0')
    assert.equal(await page.locator('.update-percent').innerText(), '0%')
    const tab = app.context.waitForEvent('page')
    await page.getByRole('button', { name: '浏览器下载' }).click()
    const opened = await tab
    await opened.waitForURL(`${siteBase}/dl/missing-1.2.0.deb`)
    await opened.close()
  })

  test('an address outside the maker\'s site is refused by the core', async () => {
    manifest.downloads.linux = 'https://evil.localhost/dl/Quorvelin-1.2.0.deb'
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.getByRole('button', { name: '立即更新' }).click()
    await page.locator('.update-error', { hasText: '更新地址无效' }).waitFor()
    assert.equal(await page.locator('.update-error').innerText(), '应用内下载失败：更新地址无效，仅支持官网下载。可改用浏览器下载。')
  })

  test('each opening checks again and clears the last download box', async () => {
    manifest.downloads.linux = `${siteBase}/dl/missing-1.2.0.deb`
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.getByRole('button', { name: '立即更新' }).click()
    await page.locator('.update-download').waitFor()
    await page.getByRole('button', { name: '关闭' }).click()
    const before = manifestRequests().length
    await openDialog(page)
    await page.locator('.update-headline', { hasText: '发现新版本 v1.2.0' }).waitFor()
    assert.equal(manifestRequests().length, before + 1)
    assert.equal(await page.locator('.update-download').count(), 0)
    assert.equal(await page.locator('.update-error').count(), 0)
  })

  test('"打开官网" opens the release page in a new tab', async () => {
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    const tab = app.context.waitForEvent('page')
    await page.getByRole('button', { name: '打开官网' }).click()
    const opened = await tab
    await opened.waitForURL(`${siteBase}/tessaron/quorvelin.html`)
    await opened.close()
  })

  test('a release page that is not a web address is never opened: "打开官网" leads to the product page', async () => {
    manifest.pageUrl = 'javascript:document.title="opened"'
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.locator('.update-headline', { hasText: '发现新版本 v1.2.0' }).waitFor()
    const tab = app.context.waitForEvent('page')
    await page.getByRole('button', { name: '打开官网' }).click()
    const opened = await tab
    await opened.waitForURL(`${siteBase}/tessaron/product.html`)
    await opened.close()
    assert.notEqual(await page.title(), 'opened')
  })

  test('without an installer for this system "立即更新" is disabled, the dialog says so and "打开官网" leads on', async () => {
    // No linux installer and no page address: the core falls back to the product page of the
    // run-time configuration, which the page opens.
    manifest.downloads.linux = ''
    delete manifest.pageUrl
    await freshPage(app, '/')
    const { page } = app
    const downloads = []
    page.on('request', (r) => {
      if (r.url().endsWith('/__bridge/invoke') && (r.postData() ?? '').includes('download_app_update')) downloads.push(r)
    })
    await openDialog(page)
    await page.locator('.update-headline', { hasText: '发现新版本 v1.2.0' }).waitFor()
    const update = page.getByRole('button', { name: '立即更新' })
    assert.equal(await update.isDisabled(), true)
    assert.equal(await page.locator('.update-no-installer').innerText(), '此版本暂无适用于本系统的安装包，请前往官网下载')
    await update.click({ force: true })
    await saveScreenshot(page, 'dialog-update-no-installer')
    const tab = app.context.waitForEvent('page')
    await page.getByRole('button', { name: '打开官网' }).click()
    const opened = await tab
    await opened.waitForURL(`${siteBase}/tessaron/product.html`)
    await opened.close()
    // the forced click came first: a download it had started would have been asked for by now
    assert.equal(downloads.length, 0)
    assert.equal(await page.locator('.update-download').count(), 0)
  })
})
