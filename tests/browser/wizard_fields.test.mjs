// The wizard's fields and maps as a user meets them, in Chromium against the real
// `quorvelin --serve` (base tiles answered locally): switching platform while the centre map
// still moves throws nothing; the centre's label sits on its pin; a project name is typed key by
// key with its "-"; a relative output folder is refused before any cut; a failed upload leaves
// no "准备上传…" above its error.

import { after, afterEach, before, beforeEach, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freshPage, pngBytes, recordCalls, saveScreenshot, serveOffline, settled, wizardToOptions } from './harness.mjs'

let scratch
let server
let url
let context
let page
let imagePath
let pageErrors = []

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-wizard-fields-'))
  await mkdir(join(scratch, 'site'))
  imagePath = join(scratch, 'site', 'garden.png')
  await writeFile(imagePath, pngBytes(64, 48, (x, y) => [x * 4, 120, y * 5]))
  ;({ child: server, url, context } = await serveOffline(scratch))
})

beforeEach(async () => {
  if (!page) {
    page = context.pages()[0] ?? (await context.newPage())
    await page.setViewportSize({ width: 1280, height: 860 })
    page.on('pageerror', (e) => pageErrors.push(String(e)))
  }
  await freshPage({ page, url }, '/')
  await page.locator('.wizard-steps').waitFor()
  pageErrors = []
})

afterEach(() => {
  page.removeAllListeners('dialog')
})

after(async () => {
  await context?.close()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

async function locate(platform, lon, lat) {
  await page.locator(`.platform-card[data-platform="${platform}"]`).click()
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.getByLabel('经度').fill(String(lon))
  await page.getByLabel('纬度').fill(String(lat))
  await page.getByRole('button', { name: '按经纬度定位' }).click()
}

// Zooms the centre map in by its "+" button and resolves once the zoom's animation runs.
async function startZoom() {
  await page.locator('.locate-map .leaflet-marker-icon').waitFor()
  // Watched from before the click, so that a short animation is not missed between two polls.
  const started = page.evaluate(
    () =>
      new Promise((resolve) => {
        const map = document.querySelector('.locate-map')
        const watcher = new MutationObserver(() => {
          if (map.querySelector('.leaflet-zoom-anim')) {
            watcher.disconnect()
            resolve()
          }
        })
        watcher.observe(map, { attributes: true, subtree: true, attributeFilter: ['class'] })
        if (map.querySelector('.leaflet-zoom-anim')) resolve() // already zooming to the centre
      }),
  )
  await page.locator('.locate-map .leaflet-control-zoom-in').click()
  await started
}

test('leaving the centre map while it zooms and switching platform throws no error', async () => {
  // A zoom animates for a quarter second; the map is removed in the middle of it.
  for (const [from, to] of [
    ['amap', 'tencent'],
    ['tencent', 'tianditu'],
    ['tianditu', 'amap'],
  ]) {
    await locate(from, 116.397, 39.909)
    await startZoom()
    await page.locator('.wizard-step[data-step="1"]').click()
    await page.locator(`.platform-card[data-platform="${to}"]`).click()
  }
  // One more zoom to its end: the removed maps' own ends of their zooms, due no later, are over.
  await locate('amap', 120.15, 30.25)
  await startZoom()
  await settled(page)
  assert.deepEqual(pageErrors, [])
})

test('the centre label stands on its pin, centred over it', async () => {
  await locate('amap', 120.15, 30.25)
  await page.locator('.locate-label').waitFor()
  await settled(page)
  const pin = await page.locator('.locate-map .leaflet-marker-icon').boundingBox()
  const label = await page.locator('.locate-label').boundingBox()
  // The label's arrow (6 px below its box) touches the pin's top.
  const gap = pin.y - (label.y + label.height)
  assert.ok(gap >= 4 && gap <= 8, `gap ${gap}`)
  assert.ok(Math.abs(label.x + label.width / 2 - (pin.x + pin.width / 2)) <= 1, JSON.stringify({ pin, label }))
  await saveScreenshot(page, 'wizard-2-label-on-pin')
})

// The browser's own check of a project name field: which values its pattern refuses (set without
// an input event, so that the page's cleaning does not step in first).
function patternRefuses(field, values) {
  return field.evaluate((input, texts) => {
    const before = input.value
    const refused = texts.map((text) => {
      input.value = text
      return input.validity.patternMismatch
    })
    input.value = before
    return refused
  }, values)
}

test('a project name keeps its typed "-" and "_", is cleaned on leaving the field, and pastes cleaned', async () => {
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  const name = page.getByLabel('项目名称（云存储目录，仅英文）')
  await name.fill('')
  await name.pressSequentially('xihu-park_2-')
  assert.equal(await name.inputValue(), 'xihu-park_2-')
  await page.getByLabel('输出目录').focus()
  assert.equal(await name.inputValue(), 'xihu-park_2')
  await name.fill('Xi Hu Park!')
  assert.equal(await name.inputValue(), 'Xi-Hu-Park')
  // the browser's own check is on: a name must start with a letter or digit
  assert.deepEqual(await patternRefuses(name, ['xihu-park_2', '-park', '_park', 'xi hu']), [false, true, true, true])
})

test('a relative output folder is refused on the options step before any cut starts', async () => {
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  const calls = recordCalls(page, 'start_cut')
  for (const folder of ['my-tiles', '~/my-tiles']) {
    await page.getByLabel('输出目录').fill(folder)
    await page.getByRole('button', { name: '开始切图' }).click()
    assert.equal(await page.getByRole('alert').innerText(), '请输入完整的绝对路径（以 / 开头）')
    assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '5')
  }
  await saveScreenshot(page, 'wizard-5-relative-folder')
  assert.deepEqual(calls, [])
})

test('a failed upload shows its error without the "preparing" line above it', async () => {
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('16')
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.locator('.result-card').waitFor()
  // No object-storage settings: the core refuses the upload.
  await page.getByRole('button', { name: '上传到云存储' }).click()
  await page.locator('.upload-error').waitFor()
  await page.getByRole('button', { name: '上传到云存储' }).waitFor()
  assert.equal(await page.locator('.upload-message').count(), 0)
  assert.ok(!(await page.locator('.upload-box').innerText()).includes('准备上传…'))
  // the result step's project name field has the same browser check as step 5's
  assert.deepEqual(await patternRefuses(page.getByLabel('云存储项目名称（仅英文）'), ['xihu-park', '-park']), [false, true])
  await saveScreenshot(page, 'wizard-7-upload-failed')
})
