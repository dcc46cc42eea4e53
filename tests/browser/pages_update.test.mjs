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
import { freshPage, makeTestCa, openApp, saveScreenshot, settled, startHttpsServer, WINDOW_SIZE } from './harness.mjs'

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
    // short notes keep their own height: no room to spare below them in the box
    const room = await page.locator('.update-result').evaluate((box) => box.getBoundingClientRect().bottom - box.querySelector('.update-notes').getBoundingClientRect().bottom)
    assert.ok(room <= 13, String(room))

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
    // the saved path is shown once
    assert.equal((await dialog.innerText()).split(downloaded).length - 1, 1)
    assert.equal(await page.locator('.update-percent').innerText(), '100%')
    assert.equal(await page.locator('.update-download-head span').first().innerText(), '下载进度')
    assert.equal(await page.locator('.update-meta').first().innerText(), '3.0 MB / 3.0 MB（100%）')
    assert.ok((await readFile(downloaded)).equals(installer))
    // the browser mode cannot open the installer on the machine: the dialog says where it is,
    // as a note, not as a failure
    assert.equal(await page.locator('.update-saved-note').innerText(), '浏览器模式无法打开安装包，请到「下载」文件夹手动打开。')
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

// Whether the element's centre is inside the window and shows the element itself (not clipped
// by a scrolled box or covered by another).
function reachable(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const x = r.left + r.width / 2
    const y = r.top + r.height / 2
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false
    const hit = document.elementFromPoint(x, y)
    return hit === el || el.contains(hit)
  })
}

// Where the focus is: "card" (the dialog itself), a control's text or name, or "outside".
const focusName = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    const card = document.querySelector('[role="dialog"]')
    if (!card || !card.contains(el)) return 'outside'
    if (el === card) return 'card'
    return el.getAttribute('aria-label') || (el.tagName === 'BUTTON' ? el.textContent.trim() : el.classList[0])
  })

describe('the dialog fits the window', () => {
  const notesLines = Array.from({ length: 40 }, (_, i) => `${i + 1}. 修复切图边缘的细缝，改进大图的内存占用与导出速度`).join('\n')
  const millionNotes = '新增腾讯地图平台，修复切图边缘。\n'.repeat(62500) // 1,000,000 characters
  const longText = '说明'.repeat(1100)
  const cases = [
    // name, manifest change, what the dialog shows, its buttons
    ['forty lines of notes', (m) => (m.notes = notesLines), '.update-notes', ['重新检查', '立即更新', '打开官网']],
    ['a 2,000-character error', (m) => (m.downloads = longText), '.update-error', ['重新检查', '知道了']],
    ['a million characters of notes', (m) => (m.notes = millionNotes), '.update-notes', ['重新检查', '立即更新', '打开官网']],
  ]
  const sizes = [WINDOW_SIZE, { width: 640, height: 480 }]

  for (const size of sizes) {
    for (const [name, change, shown, buttons] of cases) {
      test(`${size.width} × ${size.height}, ${name}: the card inside the window, its parts reachable by Tab, Escape closes`, async () => {
        change(manifest)
        const { page } = app
        await page.setViewportSize(size)
        try {
          await freshPage(app, '/')
          await page.locator('.update-entry').focus()
          await page.keyboard.press('Enter')
          const dialog = page.getByRole('dialog', { name: '检查更新' })
          await dialog.waitFor()
          const body = page.locator(shown)
          await body.waitFor()
          await settled(page)
          if (manifest.notes === millionNotes) {
            // the start of the notes, and a line that says the rest is on the site
            const text = await body.innerText()
            assert.ok(text.startsWith('新增腾讯地图平台，修复切图边缘。\n新增'))
            assert.ok(text.endsWith('\n…（更新说明过长，完整内容请打开官网查看）'), text.slice(-40))
          }
          if (shown === '.update-error') {
            const text = await body.innerText()
            assert.match(text, /^版本信息格式错误：invalid type: string "说明说明/)
            assert.ok(text.length >= 2000, String(text.length))
          }

          // the card inside the window (less the backdrop's padding), its head and actions in view
          const card = await page.locator('.update-card').boundingBox()
          assert.ok(card.y >= 24 - 0.5 && card.y + card.height <= size.height - 24 + 0.5, JSON.stringify(card))
          assert.ok(card.x >= 0 && card.x + card.width <= size.width, JSON.stringify(card))
          for (const part of [page.getByRole('button', { name: '关闭' }), page.locator('#update-title'), ...buttons.map((b) => page.getByRole('button', { name: b }))]) {
            assert.ok(await reachable(part), `${await part.innerText()} is in view`)
          }
          assert.deepEqual(await page.locator('.update-actions button').allInnerTexts(), buttons)
          // the long part scrolls inside the card and shows its start
          const scroller = shown === '.update-notes' ? body : body.locator('.clamped-message-body')
          const { scrollHeight, clientHeight } = await scroller.evaluate((el) => ({ scrollHeight: el.scrollHeight, clientHeight: el.clientHeight }))
          assert.ok(scrollHeight > clientHeight, `${scrollHeight} > ${clientHeight}`)
          assert.ok(await reachable(scroller))
          await saveScreenshot(page, `dialog-update-fits-${size.width}x${size.height}-${name.split(' ')[1].replace(/\W/g, '')}`)

          // focus moved into the dialog; Tab and Shift+Tab go round its controls and never leave
          assert.equal(await focusName(page), 'card')
          const forward = []
          for (let i = 0; i < 8; i++) {
            await page.keyboard.press('Tab')
            forward.push(await focusName(page))
          }
          const stops = ['关闭', shown === '.update-notes' ? '更新说明' : 'clamped-message-body', ...buttons]
          assert.deepEqual(forward, [...stops, ...stops].slice(0, 8))
          const backward = []
          for (let i = 0; i < stops.length; i++) {
            await page.keyboard.press('Shift+Tab')
            backward.push(await focusName(page))
          }
          const last = forward.at(-1)
          const at = stops.indexOf(last)
          assert.deepEqual(backward, stops.map((_, k) => stops[(at - 1 - k + 2 * stops.length) % stops.length]))

          // Escape closes as "×" does and the focus goes back to the entry
          await page.keyboard.press('Escape')
          await dialog.waitFor({ state: 'detached' })
          assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('update-entry')), true)
        } finally {
          await page.setViewportSize(WINDOW_SIZE)
        }
      })
    }
  }

  test('a manifest over the size limit is refused in the page\'s language', async () => {
    manifest.notes = 'x'.repeat(5 * 1024 * 1024)
    await freshPage(app, '/')
    const { page } = app
    await openDialog(page)
    await page.locator('.update-error').waitFor()
    assert.equal(await page.locator('.update-error').innerText(), '版本信息格式错误：响应内容过大')
  })
})
