// The wizard's main road in the loopback browser mode of the real executable: platform, centre
// by typed coordinates, an image picked through the in-page path prompt, typed corners, zooms,
// the cut, the result step, the tiles and "index.html" on disk and one history record. The base
// maps' tiles are answered locally; nothing reaches the internet.
//
// Run with `node --test wizard_road.test.mjs`; QUORVELIN_BINARY names the executable.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdtemp, readdir, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  answerPathPrompt,
  assertNoSidewaysScroll,
  bridgeCall,
  holdReplies,
  pngBytes,
  saveScreenshot,
  serveOffline,
} from './harness.mjs'

const siteImage = pngBytes(64, 48, (x, y) => [(x * 4) % 256, (y * 5) % 256, 90])

let scratch
let server
let address
let origin
let context
let page
let tiles

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-wizard-road-'))
  ;({ child: server, address, origin, context, tiles } = await serveOffline(scratch, { timeout: 15000 }))
  page = context.pages()[0] ?? (await context.newPage())
  await page.setViewportSize({ width: 1280, height: 860 })
})

after(async () => {
  await context?.close()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

test('the whole road on amap: typed centre, picked image, typed corners, cut, result, history', async () => {
  const siteDir = join(scratch, 'site')
  const { mkdir } = await import('node:fs/promises')
  await mkdir(siteDir, { recursive: true })
  const imagePath = join(siteDir, 'plan.png')
  await writeFile(imagePath, siteImage)

  const cutCalls = []
  page.on('request', (request) => {
    if (request.url().endsWith('/__bridge/invoke') && (request.postData() ?? '').includes('"start_cut"')) cutCalls.push(JSON.parse(request.postData()))
  })

  await page.goto(address)
  await page.locator('.wizard-steps').waitFor()
  // At start only step 1 is enabled on the step bar.
  const enabled = await page.locator('.wizard-step:not([disabled])').evaluateAll((els) => els.map((e) => e.dataset.step))
  assert.deepEqual(enabled, ['1'])
  await page.locator('.platform-card[data-platform="amap"]').click()
  assert.equal(await page.evaluate(() => localStorage.getItem('mc_map_provider')), 'amap')
  await saveScreenshot(page, 'wizard-1-platform')
  await page.getByRole('button', { name: '下一步：定位中心' }).click()

  // Step 2: typed coordinates are taken as they are (no datum conversion).
  await page.locator('.locate-map').waitFor()
  await page.getByLabel('经度').fill('116.397')
  await page.getByLabel('纬度').fill('39.909')
  await page.getByRole('button', { name: '按经纬度定位' }).click()
  await page.locator('.locate-centre').waitFor()
  assert.match(await page.locator('.locate-centre').innerText(), /高德地图 · 116\.397000, 39\.909000（GCJ-02） （116\.397000, 39\.909000）/)
  await page.locator('.locate-map .leaflet-marker-icon').waitFor()
  await saveScreenshot(page, 'wizard-2-locate')
  await page.getByRole('button', { name: '下一步：上传手绘图' }).click()

  // Step 3: the image through the in-page prompt.
  await page.getByRole('button', { name: /选择手绘图/ }).click()
  await answerPathPrompt(page, imagePath)
  await page.locator('.image-chosen').waitFor()
  assert.match(await page.locator('.image-chosen').innerText(), /64 × 48/)
  await saveScreenshot(page, 'wizard-3-image')
  await page.getByRole('button', { name: '下一步：范围校准' }).click()

  // Step 4: default bounds at once, then typed corners.
  const sw = page.getByLabel('左下角 西南角 SW（纬度, 经度）')
  const ne = page.getByLabel('右上角 东北角 NE（纬度, 经度）')
  await page.waitForFunction(() => document.querySelector('#calibrate-sw')?.value !== '')
  await sw.fill('39.905, 116.393')
  await sw.press('Enter')
  await ne.fill('116.401，39.913')
  await ne.press('Enter')
  await page.waitForFunction(() => document.querySelector('#calibrate-ne')?.value === '39.913000, 116.401000')
  assert.equal(await sw.inputValue(), '39.905000, 116.393000')
  await page.locator('.calibrate-overlay').waitFor()
  await saveScreenshot(page, 'wizard-4-calibrate')
  await page.getByRole('button', { name: '下一步：切图参数' }).click()

  // Step 5: automatic folder beside the image, zooms typed.
  const outputDir = join(siteDir, 'Corvenna手绘地图瓦片切图工具-out', 'amap')
  assert.equal(await page.getByLabel('输出目录').inputValue(), outputDir)
  assert.equal(await page.getByLabel('项目名称（云存储目录，仅英文）').inputValue(), 'plan')
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('16')
  await saveScreenshot(page, 'wizard-5-options')
  await page.getByRole('button', { name: '开始切图' }).click()

  // Step 7: the result with its figures.
  await page.locator('.result-card').waitFor()
  await saveScreenshot(page, 'wizard-7-result')
  const figures = await page.locator('.result-figures').innerText()
  assert.match(figures, /z15 – 16/)
  assert.match(figures, /256 · PNG/)
  assert.match(figures, /\{z\}\/\{x\}_\{y\}\.\{ext\}/)
  assert.match(figures, /GCJ-02/)
  assert.match(await page.locator('.result-paths').innerText(), new RegExp(join(outputDir, 'index.html').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))

  // One start_cut with the typed bounds, unconverted, and their four corners.
  assert.equal(cutCalls.length, 1)
  const req = cutCalls[0].args.req
  assert.deepEqual(req.bounds, { swLat: 39.905, swLon: 116.393, neLat: 39.913, neLon: 116.401 })
  assert.deepEqual(req.points, [
    { px: 0, py: 0, lon: 116.393, lat: 39.913 },
    { px: 64, py: 0, lon: 116.401, lat: 39.913 },
    { px: 64, py: 48, lon: 116.401, lat: 39.905 },
    { px: 0, py: 48, lon: 116.393, lat: 39.905 },
  ])
  assert.equal(req.options.mapProvider, 'amap')
  assert.equal(req.options.minZoom, 15)
  assert.equal(req.options.maxZoom, 16)

  // Tiles and the preview page on disk.
  assert.ok(existsSync(join(outputDir, 'index.html')))
  const levels = (await readdir(join(outputDir, 'tiles'))).sort()
  assert.deepEqual(levels, ['15', '16'])
  const written = (await readdir(join(outputDir, 'tiles', '16'))).length + (await readdir(join(outputDir, 'tiles', '15'))).length
  assert.match(await page.locator('.result-summary').innerText(), new RegExp(`写入瓦片 ${written} 张 · 高德地图`))

  // One history record with the project snapshot.
  const history = await bridgeCall(page, 'list_cut_history')
  assert.equal(history.ok.length, 1)
  const item = history.ok[0]
  assert.equal(item.outputDir, outputDir)
  assert.equal(item.mapProvider, 'amap')
  assert.equal(item.tilesWritten, written)
  assert.match(item.title, /116\.397000, 39\.909000/)
  assert.deepEqual(item.project.bounds, { neLat: 39.913, neLon: 116.401, swLat: 39.905, swLon: 116.393 })
  assert.deepEqual(
    item.project.points.map((p) => [p.px, p.py, p.lon, p.lat]),
    [
      [0, 0, 116.393, 39.913],
      [64, 0, 116.401, 39.913],
      [64, 48, 116.401, 39.905],
      [0, 48, 116.393, 39.905],
    ],
  )
  assert.equal(item.project.imagePath, imagePath)
  assert.equal(item.result.outputDir, outputDir)

  // After the cut every step is clickable but the current one; step 6 shows the result.
  const clickable = await page.locator('.wizard-step.clickable').evaluateAll((els) => els.map((e) => e.dataset.step))
  assert.deepEqual(clickable, ['1', '2', '3', '4', '5', '6'])
  await page.locator('.wizard-step[data-step="4"]').click()
  await page.locator('.calibrate-centre').waitFor()
  await page.locator('.wizard-step[data-step="6"]').click()
  await page.locator('.result-card').waitFor()

  // Cutting again from the menu: a second cut into the same folder, which replaces its entry.
  await page.getByRole('button', { name: '更多操作 ▾' }).click()
  await page.getByRole('menuitem', { name: '重新切图（覆盖当前目录）' }).click()
  await page.waitForFunction(() => document.querySelector('.wizard-step.current')?.dataset.step === '7' && document.querySelector('.result-card'))
  await page.waitForFunction(() => document.querySelectorAll('.wizard-step.clickable').length === 6)
  assert.equal(cutCalls.length, 2)
  assert.deepEqual(cutCalls[1].args.req, req)
  const again = await bridgeCall(page, 'list_cut_history')
  assert.equal(again.ok.length, 1)
  assert.notEqual(again.ok[0].id, item.id)

  // The base maps asked only for AMap's road tiles, all answered locally.
  assert.ok(tiles.length > 0)
  for (const url of tiles) assert.match(url, /^https:\/\/webrd0[1-4]\.is\.autonavi\.com\/appmaptile\?lang=zh_cn&size=1&scale=1&style=8&x=\d+&y=\d+&z=\d+$/)
})

test('no step of the wizard, nor the history, is wider than the window from 640 px up', async () => {
  const siteDir = join(scratch, 'narrow')
  const { mkdir } = await import('node:fs/promises')
  await mkdir(siteDir, { recursive: true })
  const small = join(siteDir, 'plan.png')
  const big = join(siteDir, 'big.png')
  await writeFile(small, siteImage)
  // Cut over about 6 km at zooms 12 to 20, this image keeps the cutting step up for seconds.
  await writeFile(big, pngBytes(2000, 1500, (x, y) => [x % 256, y % 256, 90]))
  const check = (where) => assertNoSidewaysScroll(page, where)

  await page.goto(`${origin}/`)
  await page.locator('.wizard-steps').waitFor()
  await page.locator('.platform-card[data-platform="amap"]').click()
  await page.locator('.key-open').click()
  await page.getByLabel('天地图 Key').waitFor()
  await check('step 1 with the key panel open')
  await page.setViewportSize({ width: 640, height: 480 })
  await page.getByLabel('天地图 Key').scrollIntoViewIfNeeded()
  await saveScreenshot(page, 'wizard-1-key-640')
  await page.setViewportSize({ width: 1280, height: 860 })
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.locator('.locate-map').waitFor()
  await page.getByLabel('经度').fill('116.4')
  await page.getByLabel('纬度').fill('39.91')
  await page.getByRole('button', { name: '按经纬度定位' }).click()
  await page.locator('.locate-centre').waitFor()
  await check('step 2')
  await page.getByRole('button', { name: '下一步：上传手绘图' }).click()
  await page.getByRole('button', { name: /选择手绘图/ }).click()
  await answerPathPrompt(page, big)
  await page.locator('.image-chosen').waitFor({ timeout: 60000 })
  await check('step 3')
  await page.getByRole('button', { name: '下一步：范围校准' }).click()
  await page.waitForFunction(() => document.querySelector('#calibrate-sw')?.value !== '')
  await page.locator('#calibrate-sw').fill('39.88, 116.37')
  await page.locator('#calibrate-sw').press('Enter')
  await page.locator('#calibrate-ne').fill('39.94, 116.43')
  await page.locator('#calibrate-ne').press('Enter')
  await check('step 4')
  await page.getByRole('button', { name: '下一步：切图参数' }).click()
  await page.getByLabel('最小 Zoom').fill('12')
  // Far more tiles (about 210,000) than the core writes before the cancel below.
  await page.getByLabel('最大 Zoom').fill('21')
  await check('step 5')

  // The page stays on step 6 until the test lets the core's reply through.
  const held = await holdReplies(page, 'start_cut')
  try {
    await page.getByRole('button', { name: '开始切图' }).click()
    await page.locator('.cutting-card').waitFor()
    await check('step 6')
    await page.getByRole('button', { name: '取消切图' }).click()
    assert.deepEqual(await (await held.replied).json(), { err: '已取消' }, 'the core ended the cut on the cancel')
    held.release()
    await page.getByRole('alert').filter({ hasText: '已取消' }).waitFor()
  } finally {
    held.release()
    await held.done()
  }

  // A small cut of the small image for the result step.
  await page.locator('.wizard-step[data-step="3"]').click()
  await page.getByRole('button', { name: /更换图片/ }).first().click()
  await answerPathPrompt(page, small)
  await page.locator('.image-chosen', { hasText: '64 × 48' }).waitFor()
  await page.locator('.wizard-step[data-step="5"]').click()
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('15')
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.locator('.result-card').waitFor({ timeout: 60000 })
  await page.getByRole('button', { name: '更多操作 ▾' }).click()
  await check('step 7 with its menu open')
  await page.setViewportSize({ width: 640, height: 480 })
  await page.getByRole('menuitem', { name: '返回切图参数' }).scrollIntoViewIfNeeded()
  await saveScreenshot(page, 'wizard-7-menu-640')
  await page.setViewportSize({ width: 1280, height: 860 })

  await page.getByRole('link', { name: '记录' }).click()
  await page.locator('.history-item').first().waitFor()
  await check('the history with records')
  await page.setViewportSize({ width: 640, height: 480 })
  await saveScreenshot(page, 'history-640')
  await page.setViewportSize({ width: 1280, height: 860 })
})
