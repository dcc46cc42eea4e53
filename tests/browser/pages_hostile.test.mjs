// Text from outside stays text, in Chromium against the real `quorvelin --serve`: a place name of
// the search reply (a local HTTPS server standing in for the Tianditu web API) and the fields of
// a record in the history file carry markup whose error handler would save a file through the
// bridge. Each is shown literally and no file appears; and the page's Content-Security-Policy
// runs no inline script or event attribute of its own accord.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { access, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { allowConsoleErrors, appDataDir, freshPage, makeTestCa, openApp, saveScreenshot, settled, startHttpsServer, tilePng } from './harness.mjs'

const OWN_KEY = '0123456789abcdef0123456789abcdef'

let scratch
let api
let app
let hostileName

const marker = (tag) => join(scratch, `marker-${tag}.json`)
const exists = (path) =>
  access(path).then(
    () => true,
    () => false,
  )

// What a script in the page could do with the bridge token: save a project file at `path`.
const bridgeWrite = (path) =>
  `fetch('/__bridge/invoke',{method:'POST',headers:{'Content-Type':'application/json','X-Quorvelin-Token':sessionStorage.getItem('quorvelin_bridge_token')},body:JSON.stringify({cmd:'save_project',args:{req:{path:'${path}',data:{}}}})})`

// Markup that runs bridgeWrite when it is read as HTML (the image "x" fails to load).
const hostile = (tag) => `<img src=x onerror="${bridgeWrite(marker(tag))}"><b>${tag}</b>`

// Elements made from the hostile texts, had they been read as HTML.
const madeElements = () =>
  app.page.evaluate(
    () =>
      document.querySelectorAll('img[src="x"]').length +
      [...document.querySelectorAll('b')].filter((b) => /^(search|address|title|image|folder|preview|provider|label)$/.test(b.textContent)).length,
  )

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-hostile-'))
  hostileName = hostile('search')
  const ca = await makeTestCa(join(scratch, 'ca'), ['api.localhost'])
  api = await startHttpsServer(ca, (req, res) => {
    const url = new URL(req.url, 'https://api.localhost')
    res.setHeader('Content-Type', 'application/json')
    if (url.pathname !== '/v2/search' || url.searchParams.get('tk') !== OWN_KEY) return res.writeHead(404).end('{}')
    const keyword = JSON.parse(url.searchParams.get('postStr')).keyWord
    if (keyword !== '西湖') return res.end(JSON.stringify({ pois: [], msg: '没有找到相关地点' }))
    res.end(JSON.stringify({ pois: [{ name: hostileName, address: hostile('address'), lonlat: '120.15,30.25' }] }))
  })
  app = await openApp(scratch, {
    env: { QUORVELIN_TIANDITU_API_BASE: `https://api.localhost:${api.port}`, QUORVELIN_CA_FILE: ca.ca },
    outside: (route) =>
      route.request().resourceType() === 'image'
        ? route.fulfill({ status: 200, contentType: 'image/png', body: tilePng })
        : route.fulfill({ status: 404, body: '' }),
  })
})

after(async () => {
  await app?.close()
  await api?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

test('the markup works when run as script: the bridge call writes its file', async () => {
  // The control for the tests below: the same call, run by the test itself, does write.
  await freshPage(app, '/')
  await app.page.evaluate(`(${'async () => { await ' + bridgeWrite(marker('control')) + ' }'})()`)
  assert.ok(await exists(marker('control')))
})

test('the page runs under a policy without inline script or event attributes', async () => {
  // the refusals this test provokes are reported on the console
  allowConsoleErrors(/violates the following Content Security Policy directive/)
  await freshPage(app, '/')
  const { page } = app
  const outcome = await page.evaluate(async () => {
    const violations = []
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective))
    const refused = new Promise((r) => document.addEventListener('securitypolicyviolation', r, { once: true }))
    window.__ran = []
    const box = document.createElement('div')
    document.body.append(box)
    box.innerHTML = '<img src="x" onerror="window.__ran.push(\'attribute\')">'
    // The attribute's handler, had it been allowed, runs before this listener added after it.
    const failed = new Promise((r) => box.querySelector('img').addEventListener('error', r, { once: true }))
    const script = document.createElement('script')
    script.textContent = "window.__ran.push('inline')"
    document.body.append(script)
    await Promise.all([refused, failed])
    box.remove()
    script.remove()
    return { ran: window.__ran, violations }
  })
  assert.deepEqual(outcome.ran, [])
  assert.ok(outcome.violations.some((d) => d.startsWith('script-src')), JSON.stringify(outcome.violations))
  const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
  assert.match(policy, /(^|; )script-src 'self'(;|$)/)
})

test('a hostile place name of the search reply is shown as text in the hits, the centre line and the map label', async () => {
  await freshPage(app, '/')
  const { page } = app
  await page.evaluate((key) => localStorage.setItem('mc_tianditu_key', key), OWN_KEY)
  await page.reload()
  await page.locator('.platform-card[data-platform="tianditu"]').click()
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.locator('#locate-keyword').fill('西湖')
  await page.locator('#locate-keyword').press('Enter')
  await page.locator('.locate-hit').first().waitFor()
  await page.locator('.locate-label').waitFor()
  await settled(page)
  await saveScreenshot(page, 'hostile-search')

  assert.equal(await page.locator('.locate-label').evaluate((el) => el.textContent), hostileName)
  assert.equal(await page.locator('.locate-hit').first().innerText(), `${hostileName}\n${hostile('address')}`)
  assert.ok((await page.locator('.locate-centre').innerText()).includes(hostileName))
  // No element was made from the text anywhere in the page.
  assert.equal(await madeElements(), 0)
  assert.equal(await exists(marker('search')), false)
  assert.equal(await exists(marker('address')), false)
})

test('a hostile history record is shown as text on the history page, in the result step and on the map', async () => {
  const fields = {
    id: 'evil',
    createdAt: '2026-06-15 10:00:00',
    title: hostile('title'),
    imagePath: `/nowhere/${hostile('image')}.png`,
    outputDir: `/nowhere/${hostile('folder')}`,
    previewHtml: `/nowhere/${hostile('preview')}/index.html`,
    mapProvider: hostile('provider'),
    tilesWritten: 3,
    minZoom: 12,
    maxZoom: 14,
    tileSize: 256,
    format: 'png',
    pathTemplate: '{z}/{x}/{y}.png',
    project: {
      imagePath: `/nowhere/${hostile('image')}.png`,
      center: { lon: 120.15, lat: 30.25, label: hostile('label'), zoom: 14 },
      bounds: { swLat: 30.24, swLon: 120.14, neLat: 30.26, neLon: 120.16 },
    },
    result: null,
  }
  const dir = appDataDir(app.home)
  await mkdir(dir, { recursive: true })
  await writeFile(join(dir, 'cut_history.json'), JSON.stringify([fields], null, 2))

  await freshPage(app, '/history')
  const { page } = app
  const item = page.locator('.history-item').first()
  await item.waitFor()
  const shown = await item.innerText()
  for (const text of [hostile('title'), `/nowhere/${hostile('folder')}`, `${hostile('provider')} · z12–14 · 3 张`]) {
    assert.ok(shown.includes(text), `${text} in ${shown}`)
  }
  await saveScreenshot(page, 'hostile-history')

  // Opened in the wizard: the result step (the image cannot be found), then the centre step.
  await item.locator('.history-main').click()
  await page.locator('.result-card').waitFor()
  assert.ok((await page.locator('.result-summary').innerText()).includes(hostile('provider')))
  assert.ok((await page.locator('.result-paths').innerText()).includes(`/nowhere/${hostile('folder')}`))
  await page.locator('.wizard-step[data-step="2"]').click()
  await page.locator('.locate-label').waitFor()
  await settled(page)
  assert.equal(await page.locator('.locate-label').evaluate((el) => el.textContent), hostile('label'))
  await saveScreenshot(page, 'hostile-history-map')

  assert.equal(await madeElements(), 0)
  for (const tag of ['title', 'image', 'folder', 'preview', 'provider', 'label']) {
    assert.equal(await exists(marker(tag)), false, tag)
  }
})
