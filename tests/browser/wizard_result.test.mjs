// The wizard's result step in Chromium against the real `quorvelin --serve`, reached by opening a
// past cut from the history page: "新建切图项目" waits for a running upload (held at the bridge
// until the test lets it answer), and a typed output folder with blanks around it is cut into as
// the folder it names.

import { after, before, beforeEach, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { answerPathPrompt, appDataDir, freshPage, openApp, pngBytes, recordCalls, saveScreenshot } from './harness.mjs'

let scratch
let app
let imagePath
let outputDir

const bounds = { swLat: 39.905, swLon: 116.393, neLat: 39.913, neLon: 116.401 }

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-wizard-result-'))
  await mkdir(join(scratch, 'site'))
  imagePath = join(scratch, 'site', 'lake.png')
  await writeFile(imagePath, pngBytes(64, 48, (x, y) => [x * 4, 200 - y * 3, 90]))
  outputDir = join(scratch, 'site', 'out')
  app = await openApp(scratch)
})

after(async () => {
  await app?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

beforeEach(async () => {
  const record = {
    id: 'lake',
    createdAt: '2026-06-15 10:00:00',
    title: 'lake',
    imagePath,
    outputDir,
    previewHtml: join(outputDir, 'index.html'),
    mapProvider: 'amap',
    tilesWritten: 4,
    minZoom: 15,
    maxZoom: 16,
    tileSize: 256,
    format: 'png',
    pathTemplate: '{z}/{x}_{y}.{ext}',
    project: {
      version: 3,
      imagePath,
      outputDir,
      points: [],
      bounds,
      center: { lon: 116.397, lat: 39.909, label: 'lake', zoom: 15 },
      mapProvider: 'amap',
      options: { minZoom: 15, maxZoom: 16, tileSize: 256, format: 'png', jpegQuality: 100, pathTemplate: '{z}/{x}_{y}.{ext}', mapProvider: 'amap' },
    },
    result: null,
  }
  const dir = appDataDir(app.home)
  await mkdir(dir, { recursive: true })
  await writeFile(join(dir, 'cut_history.json'), JSON.stringify([record], null, 2))
})

// Opens the past cut in the wizard's result step.
async function openResult() {
  await freshPage(app, '/history')
  const { page } = app
  await page.locator('.history-item .history-main').first().click()
  await page.locator('.result-card').waitFor()
  await page.locator('.wizard-restore-mask').waitFor({ state: 'detached' })
}

test('"新建切图项目" waits while an upload runs; the upload\'s outcome stays with its project', async () => {
  await openResult()
  const { page } = app
  let release
  const released = new Promise((done) => (release = done))
  let held = 0
  let reachedBridge
  const reached = new Promise((done) => (reachedBridge = done))
  await page.route('**/__bridge/invoke', async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').cmd !== 'upload_output_dir') return route.continue()
    held++
    reachedBridge()
    await released
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({
        ok: { uploaded: 3, failed: 0, total: 3, baseUrl: 'https://cdn.example.test/lake/tiles/', sampleUrl: 'https://cdn.example.test/lake/index.html', message: '上传完成：成功 3 个文件' },
      }),
    })
  })
  const questions = []
  page.on('dialog', (dialog) => {
    questions.push(dialog.message())
    return dialog.accept()
  })
  try {
    await page.getByRole('button', { name: '上传到云存储' }).click()
    await page.getByRole('button', { name: '上传中…' }).waitFor()
    // The button changes before the request reaches the bridge: wait for the request itself.
    await reached
    assert.equal(held, 1)
    const fresh = page.getByRole('button', { name: '新建切图项目' })
    assert.equal(await fresh.isDisabled(), true)
    await saveScreenshot(page, 'wizard-7-uploading')
    // Even a forced click starts nothing: no question, still the result step.
    await fresh.click({ force: true })
    assert.deepEqual(questions, [])
    assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '7')

    release()
    await page.locator('.upload-ok').waitFor()
    assert.match(await page.locator('.upload-box').innerText(), /https:\/\/cdn\.example\.test\/lake\/tiles\//)
    assert.equal(await fresh.isDisabled(), false)
    await fresh.click()
    await page.locator('.wizard-step.current[data-step="1"]').waitFor()
    assert.equal(questions.length, 1)
  } finally {
    await page.unroute('**/__bridge/invoke')
  }
})

test('blanks around a typed output folder are dropped: the cut goes into the folder it names', async () => {
  await openResult()
  const { page } = app
  const cuts = recordCalls(page, 'start_cut')
  await page.getByRole('button', { name: '更多操作 ▾' }).click()
  await page.getByRole('menuitem', { name: '返回切图参数' }).click()
  const field = page.getByLabel('输出目录')
  await field.waitFor()

  // Through the browser mode's path prompt.
  await page.getByRole('button', { name: '浏览' }).click()
  await answerPathPrompt(page, `  ${join(scratch, 'prompted')}\t`)
  assert.equal(await field.inputValue(), join(scratch, 'prompted'))

  // Typed into the field.
  const typedDir = join(scratch, 'typed out')
  await field.fill(` ${typedDir}  `)
  await field.blur()
  assert.equal(await field.inputValue(), typedDir)
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.locator('.result-card').waitFor({ timeout: 60000 })
  assert.equal(await page.getByRole('alert').count(), 0)
  assert.equal(cuts.length, 1)
  assert.equal(cuts[0].args.req.options.outputDir, typedDir)
  assert.ok(existsSync(join(typedDir, 'index.html')))
  assert.equal(await page.locator('.result-paths code').first().innerText(), typedDir)
})
