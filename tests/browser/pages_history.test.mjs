// The history screen in Chromium against the real `quorvelin --serve`, with the cut history
// seeded as the core's own file: order and lines, the empty state, deleting with the question
// declined and accepted, reopening a record in the wizard, and the preview in the browser mode.

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { appDataDir, freshPage, openApp, saveScreenshot } from './harness.mjs'

let scratch
let app

const record = (fields) => ({
  id: '',
  createdAt: '2026-06-15 10:00:00',
  title: '',
  imagePath: '/maps/plan.png',
  outputDir: '/maps/out',
  previewHtml: '',
  mapProvider: '',
  tilesWritten: 0,
  minZoom: 12,
  maxZoom: 18,
  tileSize: 256,
  format: 'png',
  pathTemplate: '{z}/{x}/{y}.png',
  project: null,
  result: null,
  ...fields,
})

const seeded = [
  record({
    id: 'a',
    createdAt: '2026-06-15 18:20:05',
    title: '西湖景区手绘图',
    outputDir: '/maps/xihu/out/tencent',
    previewHtml: '/maps/xihu/out/tencent/index.html',
    mapProvider: 'tencent',
    tilesWritten: 1364,
    minZoom: 14,
    maxZoom: 19,
    project: { name: 'xihu', step: 4 },
  }),
  record({
    id: 'dup',
    createdAt: '2026-06-14 09:00:00',
    title: '',
    outputDir: '/maps/park/out/amap',
    result: { previewHtml: '/maps/park/out/amap/index.html', tilesWritten: 0 },
  }),
  record({
    id: 'dup',
    createdAt: '2026-06-13 08:30:00',
    title: '灵隐寺导览图',
    outputDir: '/maps/lingyin/out/tianditu',
    mapProvider: 'tianditu',
    tilesWritten: 87,
    minZoom: 15,
    maxZoom: 17,
  }),
  record({ id: 'c', createdAt: '2026-06-12 07:00:00', title: '旧平台', mapProvider: 'google', tilesWritten: 3 }),
]

async function seed(items) {
  const dir = appDataDir(app.home)
  await mkdir(dir, { recursive: true })
  await writeFile(join(dir, 'cut_history.json'), JSON.stringify(items, null, 2))
}

async function historyFile() {
  return JSON.parse(await readFile(join(appDataDir(app.home), 'cut_history.json'), 'utf8'))
}

// Bridge calls of the page from now on.
function recordCalls(page) {
  const calls = []
  page.on('request', (request) => {
    if (request.url().endsWith('/__bridge/invoke')) calls.push(request.postDataJSON())
  })
  return calls
}

const rows = () =>
  app.page.locator('.history-item').evaluateAll((items) =>
    items.map((item) => ({
      title: item.querySelector('.history-title').textContent.trim(),
      time: item.querySelector('.history-time').textContent.trim(),
      meta: item.querySelector('.history-meta').textContent.trim(),
      dir: item.querySelector('.history-dir').textContent.trim(),
      preview: !item.querySelectorAll('.history-actions button')[1].disabled,
    })),
  )

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-history-'))
  app = await openApp(scratch)
})

after(async () => {
  await app?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

beforeEach(async () => {
  app.page.removeAllListeners('dialog')
  await seed(seeded)
})

describe('history page', () => {
  test('lists the records in the order kept, with their lines', async () => {
    await freshPage(app, '/history')
    await app.page.locator('.history-item').first().waitFor()
    assert.deepEqual(await rows(), [
      { title: '西湖景区手绘图', time: '2026-06-15 18:20:05', meta: '腾讯地图 · z14–19 · 1364 张', dir: '/maps/xihu/out/tencent', preview: true },
      { title: '未命名切图', time: '2026-06-14 09:00:00', meta: '高德地图 · z12–18', dir: '/maps/park/out/amap', preview: true },
      { title: '灵隐寺导览图', time: '2026-06-13 08:30:00', meta: '天地图 · z15–17 · 87 张', dir: '/maps/lingyin/out/tianditu', preview: false },
      { title: '旧平台', time: '2026-06-12 07:00:00', meta: 'google · z12–18 · 3 张', dir: '/maps/out', preview: false },
    ])
    const card = await app.page.locator('.history-card').innerText()
    assert.ok(card.includes('切图记录'))
    assert.ok(card.includes('查看历史切图结果，可重新打开项目或定位到预览文件夹。'))
    await saveScreenshot(app.page, 'screen-history')
  })

  test('with no history the empty state leads to the wizard', async () => {
    await seed([])
    await freshPage(app, '/history')
    const { page } = app
    await page.getByText('暂无切图记录').waitFor()
    assert.ok((await page.locator('.history-empty').innerText()).includes('完成一次切图后会自动保存在这里。'))
    await saveScreenshot(page, 'screen-history-empty')
    await page.getByRole('button', { name: '去切图' }).click()
    await page.locator('.view-wizard').waitFor({ state: 'attached' })
    assert.equal(new URL(page.url()).pathname, '/')
  })

  test('a failing list shows its error above the empty state', async () => {
    const { page } = app
    await page.route('**/__bridge/invoke', (route) =>
      route.request().postDataJSON()?.cmd === 'list_cut_history'
        ? route.fulfill({ json: { err: 'unknown path' } })
        : route.continue(),
    )
    try {
      await freshPage(app, '/history')
      await page.locator('.alert-error', { hasText: 'unknown path' }).waitFor()
      assert.equal(await page.getByText('暂无切图记录').count(), 1)
    } finally {
      await page.unroute('**/__bridge/invoke')
    }
  })

  test('declining the delete question calls nothing; accepting removes every record of that id', async () => {
    await freshPage(app, '/history')
    const { page } = app
    await page.locator('.history-item').first().waitFor()
    const calls = recordCalls(page)
    const questions = []

    page.once('dialog', (dialog) => {
      questions.push(dialog.message())
      return dialog.dismiss()
    })
    // (a call made by the declined question would also show in the list after the accepted one)
    await page.locator('.history-item').nth(1).getByRole('button', { name: '删除' }).click()
    assert.deepEqual(questions, ['确定删除记录「未命名切图」？'])
    assert.deepEqual(calls, [])
    assert.equal(await page.locator('.history-item').count(), 4)

    page.once('dialog', (dialog) => {
      questions.push(dialog.message())
      return dialog.accept()
    })
    await page.locator('.history-item').nth(2).getByRole('button', { name: '删除' }).click()
    await page.locator('.toast', { hasText: '已删除记录' }).waitFor()
    assert.equal(questions[1], '确定删除记录「灵隐寺导览图」？')
    assert.deepEqual(calls, [{ cmd: 'remove_cut_history', args: { id: 'dup' } }])
    assert.deepEqual((await rows()).map((r) => r.title), ['西湖景区手绘图', '旧平台'])
    assert.deepEqual((await historyFile()).map((r) => r.id), ['a', 'c'])
    assert.equal(new URL(page.url()).pathname, '/history', 'deleting never opens the record')
  })

  test('opening a record hands it to the wizard through session storage', async () => {
    const { page } = app
    await freshPage(app, '/history')
    // Kept as written: the wizard takes the key away once it has read it.
    await page.evaluate(() => {
      const set = Storage.prototype.setItem
      window.__pending = []
      Storage.prototype.setItem = function (key, value) {
        if (this === sessionStorage && key === 'mc_pending_history') window.__pending.push(value)
        return set.call(this, key, value)
      }
    })
    await page.locator('.history-item').first().waitFor()
    await page.locator('.history-item').first().locator('.history-main').click()
    await page.locator('.view-wizard').waitFor({ state: 'attached' })
    assert.equal(new URL(page.url()).pathname, '/')
    const written = await page.evaluate(() => window.__pending)
    assert.equal(written.length, 1)
    const listed = (await historyFile())[0]
    assert.deepEqual(JSON.parse(written[0]), listed)
    assert.equal(await page.locator('.history-mask').count(), 0, 'the mask goes with the history screen')
  })

  test('a record that cannot be written keeps the history screen and shows why', async () => {
    const { page } = app
    await freshPage(app, '/history')
    await page.evaluate(() => {
      const set = Storage.prototype.setItem
      Storage.prototype.setItem = function (key, value) {
        if (key === 'mc_pending_history') throw new Error('QuotaExceededError: storage full')
        return set.call(this, key, value)
      }
    })
    await page.locator('.history-item').nth(3).getByRole('button', { name: '打开' }).click()
    await page.locator('.alert-error', { hasText: 'storage full' }).waitFor()
    assert.equal(new URL(page.url()).pathname, '/history')
    assert.equal(await page.locator('.history-mask').count(), 0)
    assert.equal(await page.evaluate(() => sessionStorage.getItem('mc_pending_history')), null)
    assert.equal(await page.locator('.history-item').first().locator('button').first().isDisabled(), false)
  })

  test('"预览" in the browser mode shows where the preview file is', async () => {
    const { page } = app
    await freshPage(app, '/history')
    await page.locator('.history-item').nth(1).getByRole('button', { name: '预览' }).click()
    assert.equal(await page.locator('.history-preview-note code').innerText(), '/maps/park/out/amap/index.html')
    assert.equal(await page.locator('.alert-error').count(), 0)
    assert.equal(new URL(page.url()).pathname, '/history', 'previewing never opens the record')
  })
})
