// The wizard's cut run in the loopback browser mode: refusals before the cut (typed
// coordinates, the core's output-folder guard), one cut for a double click, cancelling, and
// leaving the wizard while a cut runs. Base tiles are answered locally.
//
// Run with `node --test wizard_run.test.mjs`; QUORVELIN_BINARY names the executable.

import { after, afterEach, before, beforeEach, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  answerPathPrompt,
  bridgeCall,
  freshPage,
  holdReplies,
  pngBytes,
  recordCalls,
  saveScreenshot,
  serveOffline,
  wizardToOptions,
} from './harness.mjs'

let scratch
let server
let url
let context
let page
let smallImage
let bigImage

// A cut of this image over about 6 km: to zoom 20 it writes about 53,000 tiles, to zoom 21 about
// 210,000.
const longCut = { lon: 116.4, lat: 39.91, sw: '39.88, 116.37', ne: '39.94, 116.43' }

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-wizard-run-'))
  smallImage = join(scratch, 'small.png')
  bigImage = join(scratch, 'big.png')
  await writeFile(smallImage, pngBytes(64, 48, (x, y) => [x * 4, y * 5, 90]))
  await writeFile(bigImage, pngBytes(2000, 1500, (x, y) => [x % 256, y % 256, 90]))
  ;({ child: server, url, context } = await serveOffline(scratch))
})

// One tab for all tests (it keeps the launch token in its session storage); each test starts
// from a fresh page load with the web storage cleared.
beforeEach(async () => {
  if (!page) {
    page = context.pages()[0] ?? (await context.newPage())
    await page.setViewportSize({ width: 1280, height: 860 })
  }
  await freshPage({ page, url }, '/')
})

afterEach(async () => {
  // Whatever a test left running ends before the next one.
  await bridgeCall(page, 'cancel_cut')
  page.removeAllListeners('request')
})

after(async () => {
  await context?.close()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

test('typed coordinates: blank is refused (not 0), out of range is refused', async () => {
  await page.locator('.wizard-steps').waitFor()
  // Steps 2 to 7 are disabled at start; step 3 cannot be reached.
  const disabled = await page.locator('.wizard-step[disabled]').evaluateAll((els) => els.map((e) => e.dataset.step))
  assert.deepEqual(disabled, ['2', '3', '4', '5', '6', '7'])
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  const locate = page.getByRole('button', { name: '按经纬度定位' })
  for (const [lon, lat, message] of [
    ['', '', '请输入有效的经度、纬度'],
    ['116.4', '', '请输入有效的经度、纬度'],
    ['  ', '0', '请输入有效的经度、纬度'],
    ['东经', '39.9', '请输入有效的经度、纬度'],
    ['200', '39.9', '经纬度超出范围'],
    ['116.4', '-90.5', '经纬度超出范围'],
  ]) {
    await page.getByLabel('经度').fill(lon)
    await page.getByLabel('纬度').fill(lat)
    await locate.click()
    assert.equal(await page.getByRole('alert').innerText(), message, `${lon} / ${lat}`)
    assert.equal(await page.locator('.locate-centre').count(), 0)
    assert.ok(await page.getByRole('button', { name: '下一步：上传手绘图' }).isDisabled())
  }
  await saveScreenshot(page, 'wizard-2-refusal')
})

test("an image the core cannot open: the core's text on the image step", async () => {
  await page.locator('.wizard-steps').waitFor()
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.getByLabel('经度').fill('116.397')
  await page.getByLabel('纬度').fill('39.909')
  await page.getByRole('button', { name: '按经纬度定位' }).click()
  await page.getByRole('button', { name: '下一步：上传手绘图' }).click()
  await page.getByRole('button', { name: /选择手绘图/ }).click()
  await answerPathPrompt(page, join(scratch, 'missing.png'))
  const alert = page.getByRole('alert')
  await alert.waitFor()
  assert.match(await alert.innerText(), /^无法打开图片: /)
  assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '3')
  assert.ok(await page.getByRole('button', { name: '下一步：范围校准' }).isDisabled())
  await saveScreenshot(page, 'wizard-3-refusal')
})

test('a blank corner field is not read as 0', async () => {
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath: smallImage })
  await page.getByRole('button', { name: '上一步' }).click()
  const sw = page.locator('#calibrate-sw')
  const before = await sw.inputValue()
  const ne = await page.locator('#calibrate-ne').inputValue()
  await sw.fill('')
  await sw.press('Enter')
  await sw.fill(' ， ')
  await sw.press('Enter')
  await page.locator('#calibrate-ne').click()
  assert.equal(await page.locator('#calibrate-ne').inputValue(), ne)
  // The bounds stay: going on and back writes the same corners again.
  await page.getByRole('button', { name: '下一步：切图参数' }).click()
  await page.getByRole('button', { name: '上一步' }).click()
  assert.equal(await page.locator('#calibrate-sw').inputValue(), before)
})

test("the core's folder guard is shown on the options step unchanged, the stray file kept", async () => {
  const folder = join(scratch, 'mine')
  await mkdir(folder, { recursive: true })
  await writeFile(join(folder, 'notes.txt'), 'keep me')
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath: smallImage, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  await page.getByLabel('输出目录').fill(folder)
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('16')
  await page.getByRole('button', { name: '开始切图' }).click()
  const alert = page.getByRole('alert')
  await alert.waitFor()
  assert.equal(await alert.innerText(), `输出目录不为空，且不是切图输出目录：${folder}（notes.txt）`)
  // Back on step 5 with the options kept.
  assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '5')
  assert.equal(await page.getByLabel('输出目录').inputValue(), folder)
  assert.equal(await readFile(join(folder, 'notes.txt'), 'utf8'), 'keep me')
  await saveScreenshot(page, 'wizard-5-folder-guard')

  // An empty output folder is refused by the page; a blank zoom by the core.
  await page.getByLabel('输出目录').fill('')
  await page.getByRole('button', { name: '开始切图' }).click()
  assert.equal(await alert.innerText(), '请选择输出目录')
  await page.getByLabel('输出目录').fill(join(scratch, 'fresh'))
  await page.getByLabel('最小 Zoom').fill('')
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.waitForFunction(() => /^invalid args/.test(document.querySelector('[role=alert]')?.textContent ?? ''))
  assert.match(await alert.innerText(), /^invalid args `req` for command `start_cut`: /)
  assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '5')
})

test('a double click starts one cut; cancelling returns to the options with "已取消" and records nothing', async () => {
  const calls = recordCalls(page, 'start_cut')
  await wizardToOptions(page, { imagePath: bigImage, ...longCut })
  const out = join(scratch, 'cancelled')
  await page.getByLabel('输出目录').fill(out)
  // Far more tiles than the core writes in the moments until the cancel below.
  await page.getByLabel('最大 Zoom').fill('21')
  // The page learns how the cut ended only when the test lets the core's reply through.
  const held = await holdReplies(page, 'start_cut')
  try {
    await page.getByRole('button', { name: '开始切图' }).dblclick()
    await page.locator('.cutting-card').waitFor()
    await page.waitForFunction(() => /张/.test(document.querySelector('.cutting-line')?.textContent ?? ''))
    await saveScreenshot(page, 'wizard-6-cutting')
    // During the cut every step button but 6 (the current one) is disabled.
    const enabled = await page.locator('.wizard-step:not([disabled])').evaluateAll((els) => els.map((e) => e.dataset.step))
    assert.deepEqual(enabled, ['6'])
    await page.getByRole('button', { name: '取消切图' }).click()
    assert.deepEqual(await (await held.replied).json(), { err: '已取消' }, 'the core ended the cut on the cancel')
    held.release()
    const alert = page.getByRole('alert')
    await alert.waitFor()
    assert.equal(await alert.innerText(), '已取消')
    assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '5')
  } finally {
    held.release()
    await held.done()
  }
  assert.equal(calls.length, 1)
  const history = await bridgeCall(page, 'list_cut_history')
  assert.deepEqual(
    history.ok.filter((item) => item.outputDir === out),
    [],
  )
})

test('leaving the wizard during a cut: coming back shows step 1, no second cut starts, and the cut is recorded', async () => {
  const calls = recordCalls(page, 'start_cut')
  await wizardToOptions(page, { imagePath: bigImage, ...longCut })
  const out = join(scratch, 'left')
  await page.getByLabel('输出目录').fill(out)
  await page.getByLabel('最大 Zoom').fill('20')
  // The first wizard's cut runs, for the page, until the test lets the core's reply through.
  const held = await holdReplies(page, 'start_cut')
  try {
    await page.getByRole('button', { name: '开始切图' }).click()
    await page.locator('.cutting-card').waitFor()
    await page.getByRole('link', { name: '记录' }).click()
    await page.locator('.view-history').waitFor({ state: 'attached' })
    await page.getByRole('link', { name: '切图' }).click()
    await page.locator('.wizard-steps').waitFor()
    assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '1')
    // A second wizard cannot start a cut into the same folder while the first runs.
    await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath: smallImage, sw: '39.905, 116.393', ne: '39.913, 116.401' })
    await page.getByLabel('输出目录').fill(out)
    const start = page.getByRole('button', { name: '开始切图' })
    assert.ok(await start.isDisabled())
    assert.match(await page.locator('.step-options').innerText(), /已有切图任务正在进行/)
    await saveScreenshot(page, 'wizard-5-cut-elsewhere')
    assert.equal(calls.length, 1)
    assert.ok((await held.replied).ok(), 'the core finished the cut')
    held.release()
    // The first cut is recorded by the wizard that started it, which lets the page's cut go
    // only after recording it: "开始切图" comes back then.
    await page.waitForFunction(() => !document.querySelector('.step-options button.btn-primary[disabled]'))
  } finally {
    held.release()
    await held.done()
  }
  const recorded = (await bridgeCall(page, 'list_cut_history')).ok.some((item) => item.outputDir === out)
  assert.ok(recorded, 'the cut is listed in the history')
  assert.ok(existsSync(join(out, 'index.html')))
  assert.equal(calls.length, 1)
})
