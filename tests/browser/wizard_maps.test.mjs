// The wizard's maps and platforms in the loopback browser mode: the base tiles each platform
// asks for (answered locally), calibration drags, a platform switch, a new project and
// reopening a past cut from the history.
//
// Run with `node --test wizard_maps.test.mjs`; QUORVELIN_BINARY names the executable.

import { after, afterEach, before, beforeEach, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rename, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  answerPathPrompt,
  bridgeCall,
  freshPage,
  pngBytes,
  saveScreenshot,
  settled,
  serveOffline,
  wizardToOptions,
} from './harness.mjs'

const OUT = 'Corvenna手绘地图瓦片切图工具-out'

let scratch
let server
let url
let origin
let context
let page
let tiles
let imagePath

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-wizard-maps-'))
  await mkdir(join(scratch, 'site'))
  imagePath = join(scratch, 'site', 'park.png')
  await writeFile(imagePath, pngBytes(64, 48, (x, y) => [x * 4, y * 5, 90]))
  // Without a shared Tianditu key, whatever the build carries.
  ;({ child: server, origin, url, context, tiles } = await serveOffline(scratch, { env: { QUORVELIN_TIANDITU_DEFAULT_KEY: '' } }))
})

// One tab (it keeps the launch token); each test starts from a fresh page with cleared storage.
beforeEach(async () => {
  if (!page) {
    page = context.pages()[0] ?? (await context.newPage())
    await page.setViewportSize({ width: 1280, height: 860 })
  }
  await freshPage({ page, url }, '/')
  tiles.length = 0
})

afterEach(() => {
  page.removeAllListeners('dialog')
})

after(async () => {
  await context?.close()
  server?.kill()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

// XYZ row of a latitude at a zoom.
const tileRow = (lat, z) => {
  const r = (lat * Math.PI) / 180
  return Math.floor(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * 2 ** z)
}

// Zoom of a tile address of any of the platforms.
const zoomOf = (u) => Number(u.searchParams.get('z') ?? u.searchParams.get('l') ?? u.pathname.split('/')[1])

async function tilesOfLocateMap(platform, key) {
  if (key !== undefined) await page.evaluate((key) => localStorage.setItem('mc_tianditu_key', key), key)
  await page.goto(`${origin}/`)
  await page.locator(`.platform-card[data-platform="${platform}"]`).click()
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.getByLabel('经度').fill('116.397')
  await page.getByLabel('纬度').fill('39.909')
  tiles.length = 0
  await page.getByRole('button', { name: '按经纬度定位' }).click()
  // Wait for the tiles of the centre's zoom 15 to be asked for.
  while (tiles.filter((url) => zoomOf(new URL(url)) === 15).length < 4) await page.waitForEvent('requestfinished', { timeout: 20000 })
  return tiles.map((url) => new URL(url))
}

test('base tiles of each platform: AMap, Tencent with rows from the south, Tianditu with the encoded key, OSM without a key', async () => {
  // Every tile of the map (the first view's zoom 12 may still be loading) has the platform's
  // address; the rows of the centre's zoom 15 lie around the centre.
  const atCentre = (list) => list.filter((u) => zoomOf(u) === 15)

  const amap = await tilesOfLocateMap('amap')
  assert.ok(atCentre(amap).length > 0)
  for (const u of amap) {
    assert.match(u.host, /^webrd0[1-4]\.is\.autonavi\.com$/)
    assert.match(u.pathname + u.search, /^\/appmaptile\?lang=zh_cn&size=1&scale=1&style=8&x=\d+&y=\d+&z=\d+$/)
  }
  for (const u of atCentre(amap)) assert.ok(Math.abs(Number(u.searchParams.get('y')) - tileRow(39.909, 15)) <= 3)

  const tencent = await tilesOfLocateMap('tencent')
  assert.ok(atCentre(tencent).length > 0)
  for (const u of tencent) {
    assert.match(u.host, /^rt[0-3]\.map\.gtimg\.com$/)
    assert.match(u.pathname + u.search, /^\/tile\?z=\d+&x=\d+&y=\d+&styleid=1&scene=0$/)
  }
  // Rows counted from the south.
  const flipped = 2 ** 15 - 1 - tileRow(39.909, 15)
  for (const u of atCentre(tencent)) assert.ok(Math.abs(Number(u.searchParams.get('y')) - flipped) <= 3, u.href)

  // Without an own key and without a shared key in this build: OpenStreetMap.
  const osm = await tilesOfLocateMap('tianditu')
  assert.ok(atCentre(osm).length > 0)
  for (const u of osm) assert.match(u.href, /^https:\/\/tile\.openstreetmap\.org\/\d+\/\d+\/\d+\.png$/)

  // An own key with "&", "#" and braces stays one query value in both layers.
  const key = 'k&y#{z}'
  const td = await tilesOfLocateMap('tianditu', key)
  await saveScreenshot(page, 'wizard-2-tianditu')
  const layers = new Set()
  for (const u of td) {
    assert.match(u.host, /^t[0-7]\.tianditu\.gov\.cn$/)
    assert.match(u.pathname + u.search, /^\/DataServer\?T=(vec_w|cva_w)&x=\d+&y=\d+&l=\d+&tk=k%26y%23%7Bz%7D$/, u.href)
    assert.equal(u.searchParams.get('tk'), key)
    layers.add(u.searchParams.get('T'))
  }
  assert.deepEqual([...layers].sort(), ['cva_w', 'vec_w'])
})

test('only the three platform ids are taken from web storage; the key panel saves and removes an own key', async () => {
  for (const [stored, shown] of [
    ['tencent', 'tencent'],
    ['osm', 'amap'],
    ['Tianditu', 'amap'],
    ['', 'amap'],
  ]) {
    await page.evaluate((v) => localStorage.setItem('mc_map_provider', v), stored)
    await page.goto(`${origin}/`)
    assert.equal(await page.locator('.platform-card.active').getAttribute('data-platform'), shown, stored)
  }

  // No own key and no shared key: the panel says the build has none (no ration to spend).
  assert.match(await page.locator('.key-panel').innerText(), /未内置体验 Key/)
  assert.doesNotMatch(await page.locator('.key-panel').innerText(), /额度已用完/)
  await page.getByRole('button', { name: '填写自己的 Key' }).click()
  await page.getByLabel('天地图 Key').fill('  abcdefgh12345678wxyz  ')
  await page.getByLabel('天地图 Key').press('Enter')
  await page.getByRole('status').filter({ hasText: '天地图 Key 已保存' }).waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('mc_tianditu_key')), 'abcdefgh12345678wxyz')
  const collapsed = await page.locator('.key-panel').innerText()
  assert.match(collapsed, /天地图 Key · 已配置/)
  assert.match(collapsed, /abcdefgh…wxyz/)
  await saveScreenshot(page, 'wizard-1-key-saved')
  await page.getByRole('button', { name: '修改' }).click()
  assert.equal(await page.getByLabel('天地图 Key').inputValue(), 'abcdefgh12345678wxyz')
  await page.getByLabel('天地图 Key').fill('')
  await page.getByRole('button', { name: '保存' }).click()
  await page.getByRole('status').filter({ hasText: '已清除天地图 Key（本版本未内置体验 Key）' }).waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('mc_tianditu_key')), null)
  assert.match(await page.locator('.key-panel').innerText(), /未内置体验 Key/)
})

// Reads the calibration bounds from the corner fields.
async function fieldBounds() {
  const read = async (id) => (await page.locator(id).inputValue()).split(', ').map(Number)
  const [swLat, swLon] = await read('#calibrate-sw')
  const [neLat, neLon] = await read('#calibrate-ne')
  return { swLat, swLon, neLat, neLon }
}

async function centreOf(locator) {
  const box = await locator.boundingBox()
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 }
}

async function dragBy(locator, dx, dy) {
  const c = await centreOf(locator)
  const at = { x: Math.round(c.x), y: Math.round(c.y) }
  await page.mouse.move(at.x, at.y)
  await page.mouse.down()
  await page.mouse.move(at.x + dx / 2, at.y + dy / 2, { steps: 4 })
  await page.mouse.move(at.x + dx, at.y + dy, { steps: 4 })
  await page.mouse.up()
}

test('calibration drags: centre shift, free corner held at its minimum, locked corner at the image aspect', async () => {
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  await page.getByRole('button', { name: '上一步' }).click()
  await page.locator('.calibrate-centre').waitFor()
  await settled(page) // the map settles on the bounds

  // The centre handle moves the whole box; the map itself does not pan.
  const before = await fieldBounds()
  const mapCentre = await page.evaluate(() => document.querySelector('.calibrate-map .leaflet-map-pane').style.transform)
  await dragBy(page.locator('.calibrate-centre'), 80, 0)
  const shifted = await fieldBounds()
  const dLon = shifted.swLon - before.swLon
  assert.ok(dLon > 0.0005, `shifted east by ${dLon}`)
  assert.ok(Math.abs(shifted.neLon - before.neLon - dLon) <= 2e-6)
  // (the pointer lands on whole pixels: up to a pixel of latitude, about 2e-5° here)
  const dLat = shifted.swLat - before.swLat
  assert.ok(Math.abs(dLat) <= 3e-5, `lat moved by ${dLat}`)
  assert.ok(Math.abs(shifted.neLat - before.neLat - dLat) <= 2e-6)
  assert.equal(await page.evaluate(() => document.querySelector('.calibrate-map .leaflet-map-pane').style.transform), mapCentre)

  // A free ne drag past the sw corner stops 1e-5° north-east of it.
  await dragBy(page.locator('.calibrate-corner-ne'), -700, 700)
  const held = await fieldBounds()
  assert.ok(Math.abs(held.neLon - held.swLon - 1e-5) <= 1.5e-6, JSON.stringify(held))
  assert.ok(Math.abs(held.neLat - held.swLat - 1e-5) <= 1.5e-6, JSON.stringify(held))

  // Back to a fresh box, then a locked drag keeps the 64 × 48 aspect.
  await page.getByRole('button', { name: '中心 ±500 米' }).click()
  await page.getByRole('button', { name: '适应范围' }).click()
  await settled(page)
  await page.getByLabel('拖角时锁定长宽比').check()
  await dragBy(page.locator('.calibrate-corner-ne'), 60, -20)
  const locked = await fieldBounds()
  const latC = (locked.swLat + locked.neLat) / 2
  const width = (locked.neLon - locked.swLon) * 111320 * Math.cos((latC * Math.PI) / 180)
  const height = (locked.neLat - locked.swLat) * 111320
  assert.ok(Math.abs(width / height / (64 / 48) - 1) < 0.01, `aspect ${width / height}`)
  await saveScreenshot(page, 'wizard-4-locked-drag')

  // "恢复手绘图长宽比" after a free drag brings the aspect back.
  await page.getByLabel('拖角时锁定长宽比').uncheck()
  await dragBy(page.locator('.calibrate-corner-sw'), -40, 50)
  await page.getByRole('button', { name: '恢复手绘图长宽比' }).click()
  const restored = await fieldBounds()
  const w2 = (restored.neLon - restored.swLon) * 111320 * Math.cos((((restored.swLat + restored.neLat) / 2) * Math.PI) / 180)
  const h2 = (restored.neLat - restored.swLat) * 111320
  assert.ok(Math.abs(w2 / h2 / (64 / 48) - 1) < 0.01)

  // The opacity slider at its lowest reads 5%.
  await page.getByLabel('手绘图透明度').fill('0.05')
  assert.equal(await page.locator('.calibrate-opacity-value').innerText(), '5%')
})

// From the next load of the page on, every text its short notice shows is kept in
// `window.__notices`: a notice lasts a couple of seconds, and a slow machine may look for it only
// after it has gone.
async function recordNotices() {
  await page.addInitScript(() => {
    window.__notices = []
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[role="status"]')) {
        if (!window.__notices.includes(el.textContent)) window.__notices.push(el.textContent)
      }
    }).observe(document, { childList: true, subtree: true, characterData: true })
  })
}

async function cutSmall() {
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('16')
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.locator('.result-card').waitFor()
}

test('platform switch, new project and reopening a past cut (also with its image moved away)', async () => {
  // On amap up to the image: the automatic folder follows the platform.
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  assert.equal(await page.getByLabel('输出目录').inputValue(), join(scratch, 'site', OUT, 'amap'))
  await page.locator('.wizard-step[data-step="1"]').click()
  await page.locator('.platform-card[data-platform="tencent"]').click()
  assert.equal(await page.getByRole('alert').innerText(), '已切换地图平台，请重新搜索或输入经纬度定位（坐标系已变更）')
  assert.equal(await page.evaluate(() => localStorage.getItem('mc_map_provider')), 'tencent')
  assert.ok(await page.locator('.wizard-step[data-step="3"]').isDisabled())

  await wizardToOptions(page, { platform: 'tencent', lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  const tencentDir = join(scratch, 'site', OUT, 'tencent')
  assert.equal(await page.getByLabel('输出目录').inputValue(), tencentDir)
  await cutSmall()
  assert.match(await page.locator('.result-summary').innerText(), /腾讯地图/)

  // New project: "no" keeps everything, "yes" returns to step 1 with the platform kept.
  let message = ''
  page.once('dialog', (d) => {
    message = d.message()
    d.dismiss()
  })
  await page.getByRole('button', { name: '新建切图项目' }).click()
  assert.equal(message, '确定新建切图项目？\n\n已导出的瓦片仍保留在原目录，不会删除。\n新项目会使用新的输出目录，避免覆盖上一批结果。')
  assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '7')
  page.once('dialog', (d) => d.accept())
  await page.getByRole('button', { name: '新建切图项目' }).click()
  await page.getByRole('status').filter({ hasText: '已新建切图项目，请重新选择平台并定位' }).waitFor()
  assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '1')
  assert.equal(await page.locator('.platform-card.active').getAttribute('data-platform'), 'tencent')
  await saveScreenshot(page, 'wizard-1-new-project')
  // The next image gets a time-stamped folder under the platform's.
  await wizardToOptions(page, { platform: 'tencent', lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  const stamped = await page.getByLabel('输出目录').inputValue()
  assert.match(stamped, new RegExp(`^${tencentDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/\\d{8}-\\d{6}$`))
  assert.equal(await page.getByLabel('最小 Zoom').inputValue(), '15')

  // Reopening the first cut from the history.
  const history = await bridgeCall(page, 'list_cut_history')
  const item = history.ok.find((i) => i.outputDir === tencentDir)
  assert.ok(item)
  const reopen = async () => {
    await page.evaluate((text) => sessionStorage.setItem('mc_pending_history', text), JSON.stringify(item))
    await page.goto(`${origin}/`)
    await page.locator('.result-card').waitFor()
  }
  await page.evaluate(() => localStorage.setItem('mc_map_provider', 'amap'))
  await recordNotices()
  await reopen()
  await page.waitForFunction(() => window.__notices.includes('已打开切图记录'))
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mc_pending_history')), null)
  assert.equal(await page.evaluate(() => localStorage.getItem('mc_map_provider')), 'tencent')
  assert.match(await page.locator('.result-figures').innerText(), /z15 – 16/)
  assert.match(await page.locator('.result-paths').innerText(), /index\.html/)
  assert.equal(await page.getByRole('alert').count(), 0)
  assert.ok(!(await page.locator('.wizard-step[data-step="4"]').isDisabled()))
  await saveScreenshot(page, 'wizard-7-reopened')

  // With the image moved away it still opens the result, with the message about the image.
  await rename(imagePath, `${imagePath}.moved`)
  try {
    await reopen()
    assert.match(await page.getByRole('alert').innerText(), /^原图无法加载（可仍查看导出结果）：/)
    assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '7')
    assert.ok(await page.locator('.wizard-step[data-step="4"]').isDisabled())
    assert.ok(!(await page.locator('.wizard-step[data-step="2"]').isDisabled()))
    await page.getByRole('button', { name: '更多操作 ▾' }).click()
    assert.ok(await page.getByRole('menuitem', { name: '重新切图（覆盖当前目录）' }).isDisabled())
    await page.keyboard.press('Escape')
    assert.equal(await page.getByRole('menu').count(), 0)
    await saveScreenshot(page, 'wizard-7-reopened-no-image')
  } finally {
    await rename(`${imagePath}.moved`, imagePath)
  }
})
