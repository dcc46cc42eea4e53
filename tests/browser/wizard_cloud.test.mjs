// The wizard's outside services in the loopback browser mode, each answered by a local HTTPS
// server on 127.0.0.1: the place search (a Node server that checks the search requests) and the
// object store (tests/fixtures/object_store_server.py) for publishing a cut. Base tiles are
// answered by request interception; nothing reaches the internet.
//
// Run with `node --test wizard_cloud.test.mjs`; QUORVELIN_BINARY names the executable.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { createServer, request as httpsRequest } from 'node:https'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import {
  bridgeCall,
  pngBytes,
  recordCalls,
  saveScreenshot,
  serveOffline,
  wizardToOptions,
} from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const fixtures = join(here, '../fixtures')
const OWN_KEY = 'own-key-0123456789'

let scratch
let server
let address
let origin
let context
let page
let imagePath
let search // { server, port, requests }
let store // { child, port, ca }

// The COS account the local store checks requests against.
const COS_ACCOUNT = { secretId: 'AKIDtest', secretKey: 'cos-secret', bucket: 'tiles-1250000000', region: 'ap-test' }

// The place search: GET /v2/search with postStr (the query object) and tk, then, when nothing
// is found, GET /geocoder. Answers by keyword.
async function startSearchServer(folder) {
  spawnSync('python3', [join(fixtures, 'test_ca.py'), folder, 'api.localhost'], { stdio: 'ignore' })
  const requests = []
  const https = createServer(
    { key: await readFile(join(folder, 'server.key')), cert: await readFile(join(folder, 'server.pem')) },
    (req, res) => {
      const url = new URL(req.url, 'https://api.localhost')
      const entry = { path: url.pathname, tk: url.searchParams.get('tk'), host: req.headers.host }
      requests.push(entry)
      res.setHeader('Content-Type', 'application/json')
      if (entry.tk !== OWN_KEY) return res.writeHead(403).end(JSON.stringify({ code: 301007, msg: 'bad key' }))
      if (url.pathname === '/v2/search') {
        const post = JSON.parse(url.searchParams.get('postStr'))
        entry.keyword = post.keyWord
        entry.count = post.count
        if (post.keyWord === '天安门') {
          return res.end(
            JSON.stringify({
              pois: [
                { name: '天安门', address: '北京市东城区', lonlat: '116.397,39.909' },
                { name: '天安门广场', address: '', lonlat: '116.3975,39.9035' },
              ],
              msg: 'ok',
            }),
          )
        }
        return res.end(JSON.stringify({ pois: [], msg: '没有找到相关地点' }))
      }
      if (url.pathname === '/geocoder') return res.end(JSON.stringify({ msg: '无结果', status: '101' }))
      res.writeHead(404).end('{}')
    },
  )
  await new Promise((r) => https.listen(0, '127.0.0.1', r))
  return { server: https, port: https.address().port, requests, ca: join(folder, 'ca.pem') }
}

function startObjectStore(folder) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn('python3', [join(fixtures, 'object_store_server.py'), folder], { stdio: ['pipe', 'pipe', 'inherit'] })
    child.once('error', reject)
    createInterface({ input: child.stdout }).once('line', (line) => {
      const { port, ca } = JSON.parse(line)
      resolvePromise({ child, port, ca })
    })
  })
}

async function storeControl(method, path, body) {
  const ca = await readFile(store.ca)
  return new Promise((resolvePromise, reject) => {
    const req = httpsRequest(
      { host: '127.0.0.1', servername: 'localhost', port: store.port, path, method, ca, headers: { 'Content-Type': 'application/json', Host: `localhost:${store.port}` } },
      (res) => {
        let text = ''
        res.on('data', (c) => (text += c))
        res.on('end', () => resolvePromise(JSON.parse(text || '{}')))
      },
    )
    req.once('error', reject)
    req.end(body ? JSON.stringify(body) : undefined)
  })
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-wizard-cloud-'))
  await mkdir(join(scratch, 'site'))
  imagePath = join(scratch, 'site', 'lake.png')
  await writeFile(imagePath, pngBytes(64, 48, (x, y) => [x * 4, 200 - y * 3, 90]))
  search = await startSearchServer(join(scratch, 'search-ca'))
  store = await startObjectStore(join(scratch, 'store-ca'))
  await storeControl('POST', '/_control/config', { cos: COS_ACCOUNT })
  // One CA file for both local servers.
  const caFile = join(scratch, 'cas.pem')
  await writeFile(caFile, Buffer.concat([await readFile(search.ca), await readFile(store.ca)]))
  ;({ child: server, address, origin, context } = await serveOffline(scratch, {
    env: {
      QUORVELIN_TIANDITU_API_BASE: `https://api.localhost:${search.port}`,
      QUORVELIN_COS_DOMAIN: `localhost:${store.port}`,
      QUORVELIN_CA_FILE: caFile,
    },
  }))
  page = context.pages()[0] ?? (await context.newPage())
  await page.setViewportSize({ width: 1280, height: 860 })
  await page.goto(address)
})

after(async () => {
  await context?.close()
  server?.kill()
  search?.server.close()
  store?.child.stdin.end()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

async function searchOn(platform, keyword) {
  await page.goto(`${origin}/`)
  await page.locator(`.platform-card[data-platform="${platform}"]`).click()
  await page.getByRole('button', { name: '下一步：定位中心' }).click()
  await page.locator('#locate-keyword').fill(keyword)
  await page.locator('#locate-keyword').press('Enter')
}

test('place search: a hit is converted to GCJ-02 on amap and taken as it is on tianditu', async () => {
  await page.evaluate((key) => localStorage.setItem('mc_tianditu_key', key), OWN_KEY)
  const calls = recordCalls(page, 'search_tianditu')

  await searchOn('amap', '天安门')
  await page.locator('.locate-hit').first().waitFor()
  // The hits are shown converted; one without an address shows its (converted) coordinates.
  const hits = await page.locator('.locate-hit').allInnerTexts()
  assert.equal(hits.length, 2)
  assert.equal(hits[0], '天安门\n北京市东城区')
  assert.match(hits[1], /^天安门广场\n116\.4037\d, 39\.9049\d$/)
  assert.equal(await page.getByLabel('经度').inputValue(), '116.403244')
  assert.equal(await page.getByLabel('纬度').inputValue(), '39.910403')
  assert.match(await page.locator('.locate-centre').innerText(), /高德地图 · 天安门 （116\.403244, 39\.910403）/)
  await saveScreenshot(page, 'wizard-2-search')
  assert.deepEqual(calls.at(-1).args, { req: { keyword: '天安门', tk: OWN_KEY, count: 15 } })
  assert.deepEqual(search.requests.at(-1), { path: '/v2/search', tk: OWN_KEY, host: `api.localhost:${search.port}`, keyword: '天安门', count: 15 })

  // A click on a hit makes it the centre (converted once, not twice).
  await page.locator('.locate-hit').nth(1).click()
  assert.match(await page.locator('.locate-centre').innerText(), /天安门广场/)
  const second = Number(await page.getByLabel('经度').inputValue())
  assert.ok(Math.abs(second - 116.3975) > 0.005 && Math.abs(second - 116.3975) < 0.008, String(second))

  await searchOn('tianditu', '天安门')
  await page.locator('.locate-hit').first().waitFor()
  assert.equal(await page.getByLabel('经度').inputValue(), '116.397')
  assert.equal(await page.getByLabel('纬度').inputValue(), '39.909')

  // Nothing found: the service's message; an empty keyword is refused by the page.
  const before = search.requests.length
  await searchOn('amap', '无名之地')
  await page.getByRole('alert').waitFor()
  assert.equal(await page.getByRole('alert').innerText(), '没有找到相关地点')
  assert.deepEqual(search.requests.slice(before).map((r) => r.path), ['/v2/search', '/geocoder'])
  await page.locator('#locate-keyword').fill('  ')
  await page.getByRole('button', { name: '搜索' }).click()
  assert.equal(await page.getByRole('alert').innerText(), '请输入地名关键词')
})

test('publishing a cut: refused without credentials, then uploaded to the local object store', async () => {
  await page.goto(`${origin}/`)
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('16')
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.locator('.result-card').waitFor()

  // Without object-storage settings: the core's text and the hint in the upload box.
  await page.getByRole('button', { name: '上传到云存储' }).click()
  await page.locator('.upload-error').waitFor()
  const refusal = await page.locator('.upload-error').innerText()
  assert.ok(refusal.length > 0)
  assert.match(await page.locator('.upload-box').innerText(), /请先在「设置 → 云存储」配置七牛或腾讯云 COS 凭证。/)
  assert.equal(await page.getByRole('alert').count(), 0)

  // The project name field cleans what is typed; an emptied name gets the default.
  const name = page.getByLabel('云存储项目名称（仅英文）')
  await name.fill('Xi Hu Park!')
  assert.equal(await name.inputValue(), 'Xi-Hu-Park')
  assert.match(await page.locator('.result-project').innerText(), /…\/Xi-Hu-Park\/tiles\//)

  await saveCosSettings()
  const uploads = recordCalls(page, 'upload_output_dir')
  await page.getByRole('button', { name: '上传到云存储' }).click()
  await page.locator('.upload-ok').waitFor()
  await page.getByRole('status').filter({ hasText: '已上传到项目「Xi-Hu-Park」' }).waitFor()
  const box = await page.locator('.upload-box').innerText()
  assert.match(box, /100% · (\d+) \/ \1 个文件/)
  // The summary stands once, not again as the progress message above the bar.
  assert.equal((box.match(/上传完成：成功 \d+ 个文件/g) || []).length, 1, box)
  assert.match(box, new RegExp(`瓦片前缀（含 /tiles/）：\\s*https://tiles-1250000000\\.cos\\.ap-test\\.localhost:${store.port}/Xi-Hu-Park/tiles/`))
  assert.match(box, new RegExp(`预览页：\\s*https://tiles-1250000000\\.cos\\.ap-test\\.localhost:${store.port}/Xi-Hu-Park/index\\.html`))
  assert.equal(await page.locator('.upload-url').count(), 2)
  await saveScreenshot(page, 'wizard-7-uploaded')
  // "复制" writes the address to the clipboard.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin })
  await page.locator('.upload-url').first().getByRole('button', { name: '复制' }).click()
  await page.getByRole('status').filter({ hasText: '已复制到剪贴板' }).waitFor()
  assert.equal(
    await page.evaluate(() => navigator.clipboard.readText()),
    `https://tiles-1250000000.cos.ap-test.localhost:${store.port}/Xi-Hu-Park/tiles/`,
  )
  assert.equal(uploads.length, 1)
  const req = uploads[0].args.req
  assert.equal(req.projectName, 'Xi-Hu-Park')
  assert.equal(req.keyPrefix, undefined)

  // Every file of the output folder is in the store under the project's folder.
  const state = await storeControl('GET', '/_control/state')
  assert.deepEqual(state.rejected, [])
  const keys = Object.keys(state.objects).map((k) => k.replace(/^cos:/, ''))
  assert.ok(keys.some((k) => /(^|\/)Xi-Hu-Park\/index\.html$/.test(k)), JSON.stringify(keys))
  assert.ok(keys.some((k) => /(^|\/)Xi-Hu-Park\/tiles\/16\//.test(k)))
})

// Every file below a folder with its bytes, to see that nothing in it changed.
// Saves COS_ACCOUNT as the settings' provider; returns it.
async function saveCosSettings() {
  const cos = COS_ACCOUNT
  const saved = await bridgeCall(page, 'set_cloud_settings', {
    settings: {
      provider: 'cos', keyPrefix: '', qiniuAccessKey: '', qiniuSecretKey: '', qiniuBucket: '', qiniuDomain: '',
      qiniuZone: '', cosSecretId: cos.secretId, cosSecretKey: cos.secretKey, cosBucket: cos.bucket, cosRegion: cos.region, cosDomain: '',
    },
  })
  assert.ok(saved.ok, JSON.stringify(saved))
  return cos
}

async function folderContent(folder) {
  const { readdir } = await import('node:fs/promises')
  const content = {}
  for (const entry of await readdir(folder, { recursive: true, withFileTypes: true })) {
    const path = join(entry.parentPath ?? entry.path, entry.name)
    content[path] = entry.isDirectory() ? '/' : (await readFile(path)).toString('base64')
  }
  return content
}

// Opens the past cut into `dir` from the history screen, and waits for its result step.
async function openFromHistory(dir) {
  const exactly = new RegExp(`^\\s*${dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`)
  await page.getByRole('link', { name: '记录' }).click()
  const item = page.locator('.history-item').filter({ has: page.locator('.history-dir', { hasText: exactly }) })
  await item.first().getByRole('button', { name: '打开' }).click()
  await page.locator('.result-path', { hasText: exactly }).first().waitFor()
}

async function cutProject() {
  await wizardToOptions(page, { lon: 116.397, lat: 39.909, imagePath, sw: '39.905, 116.393', ne: '39.913, 116.401' })
  await page.getByLabel('最小 Zoom').fill('15')
  await page.getByLabel('最大 Zoom').fill('15')
  await page.getByRole('button', { name: '开始切图' }).click()
  await page.locator('.result-card').waitFor()
  return (await page.locator('.result-path').first().innerText()).trim()
}

test('publishing keeps to its own project: another wizard shows nothing of an upload, and the folder is held', async () => {
  // The events the page's own event stream brings, seen as its wizard sees them.
  await page.addInitScript(() => {
    const Native = window.EventSource
    window.__uploadEvents = []
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args)
        this.addEventListener('cloud-upload-progress', (e) => window.__uploadEvents.push(JSON.parse(e.data)))
      }
    }
  })
  page.on('dialog', (dialog) => dialog.accept())
  await page.goto(`${origin}/`)
  const cos = await saveCosSettings()
  // The store answers A's page only when told to.
  await storeControl('POST', '/_control/config', { cos, hold: ['Lake-A/index.html'] })

  // Project A, then project B made inside A's folder (one image folder for both).
  const dirA = await cutProject()
  await page.getByRole('button', { name: '新建切图项目' }).click()
  const dirB = await cutProject()
  assert.ok(dirB.startsWith(dirA + '/'), `${dirB} inside ${dirA}`)

  // A's upload, started on A's result step, runs until the store answers its page.
  await openFromHistory(dirA)
  await page.getByLabel('云存储项目名称（仅英文）').fill('Lake-A')
  const requestA = page.waitForRequest((r) => r.url().endsWith('/__bridge/invoke') && r.postDataJSON()?.cmd === 'upload_output_dir')
  await page.getByRole('button', { name: '上传到云存储' }).click()
  await storeControl('POST', '/_control/await-held', { count: 1 })
  const idA = (await requestA).postDataJSON().args.uploadId
  const replyA = page.waitForResponse((r) => r.url().endsWith('/__bridge/invoke') && (r.request().postData() ?? '').includes(idA))
  await page.getByRole('button', { name: '上传中…' }).waitFor()
  // Its own wizard cannot cut meanwhile, and says why.
  await page.getByRole('button', { name: '更多操作 ▾' }).click()
  const cutAgain = page.getByRole('menuitem', { name: '重新切图（覆盖当前目录）' })
  assert.ok(await cutAgain.isDisabled())
  assert.equal(await cutAgain.getAttribute('title'), '上传进行中，请等上传结束后再切图')
  await page.getByRole('menuitem', { name: '返回切图参数' }).click()
  const start = page.getByRole('button', { name: '开始切图' })
  assert.ok(await start.isDisabled())
  assert.equal(await start.getAttribute('title'), '上传进行中，请等上传结束后再切图')
  assert.match(idA, /^page-[0-9a-f]{16}$/)

  // B, opened from the history while A's upload runs, shows nothing of it, before and after
  // A's upload ends.
  await openFromHistory(dirB)
  const expectNothingOfA = async () => {
    assert.equal(await page.locator('.upload-box').count(), 0)
    assert.ok(await page.getByRole('button', { name: '上传到云存储' }).isEnabled())
    assert.ok(await page.getByRole('button', { name: '新建切图项目' }).isEnabled())
    assert.ok(!(await page.locator('.result-card').innerText()).includes('请先在「设置 → 云存储」'))
  }
  await expectNothingOfA()
  await storeControl('POST', '/_control/release')
  await replyA
  // A's last event ("上传完成…") has reached B's wizard through the page's event stream.
  await page.waitForFunction((id) => window.__uploadEvents.some((e) => e.uploadId === id && e.message.startsWith('上传完成')), idA)
  await expectNothingOfA()
  await saveScreenshot(page, 'wizard-7-other-project-upload')
  const events = await page.evaluate(() => window.__uploadEvents)
  assert.ok(events.length > 2 && events.every((e) => e.uploadId === idA), JSON.stringify(events.map((e) => e.uploadId)))
  // A's upload left out B's folder inside it.
  const keys = Object.keys((await storeControl('GET', '/_control/state')).objects).map((k) => k.replace(/^cos:/, ''))
  assert.ok(keys.includes('Lake-A/index.html'), JSON.stringify(keys))
  const folderB = dirB.slice(dirA.length + 1)
  assert.deepEqual(keys.filter((k) => k.includes(folderB)), [])

  // While a wizard uploads A, a wizard that did not start it is refused a second upload and a
  // cut into the folder, as it is shown any upload or cut error, and the folder stays as it was.
  await storeControl('POST', '/_control/config', { cos, hold: ['Lake-A/index.html'] })
  await openFromHistory(dirA)
  await page.getByLabel('云存储项目名称（仅英文）').fill('Lake-A')
  const heldRequest = page.waitForRequest((r) => r.url().endsWith('/__bridge/invoke') && r.postDataJSON()?.cmd === 'upload_output_dir')
  await page.getByRole('button', { name: '上传到云存储' }).click()
  await storeControl('POST', '/_control/await-held', { count: 1 })
  const heldId = (await heldRequest).postDataJSON().args.uploadId
  const secondReply = page.waitForResponse((r) => r.url().endsWith('/__bridge/invoke') && (r.request().postData() ?? '').includes(heldId))
  const before = await folderContent(dirA)
  await openFromHistory(dirA)
  assert.equal(await page.locator('.upload-box').count(), 0)
  await page.getByLabel('云存储项目名称（仅英文）').fill('Lake-A')
  await page.getByRole('button', { name: '上传到云存储' }).click()
  await page.locator('.upload-error').waitFor()
  const refusal = `该目录正在上传，请等上传结束：${dirA}`
  assert.equal(await page.locator('.upload-error').innerText(), refusal)
  // The credentials are saved: no hint to go and save them.
  assert.ok(!(await page.locator('.upload-box').innerText()).includes('请先在「设置 → 云存储」'))
  await saveScreenshot(page, 'wizard-7-folder-uploading')
  // Cutting again is refused by the core, which has not taken the cut on: the result step stays
  // as it was, the refusal in view above it, also in a small window scrolled down to the menu.
  const cuts = recordCalls(page, 'start_cut')
  await page.setViewportSize({ width: 640, height: 480 })
  await page.getByRole('button', { name: '更多操作 ▾' }).click()
  const menuItem = page.getByRole('menuitem', { name: '重新切图（覆盖当前目录）' })
  await menuItem.scrollIntoViewIfNeeded()
  await menuItem.click()
  await page.getByRole('alert').filter({ hasText: refusal }).waitFor()
  assert.equal(cuts.length, 1)
  assert.equal(await page.getByRole('alert').innerText(), refusal)
  assert.equal(await page.locator('.wizard-step.current').getAttribute('data-step'), '7')
  assert.equal((await page.locator('.result-path').first().innerText()).trim(), dirA)
  assert.equal(await page.locator('.upload-error').innerText(), refusal)
  assert.equal(await page.getByRole('button', { name: '开始切图' }).count(), 0)
  const shown = await page.getByRole('alert').evaluate((el) => {
    const box = el.getBoundingClientRect()
    return box.top >= 0 && box.bottom <= innerHeight
  })
  assert.ok(shown, 'the refusal is in view')
  await saveScreenshot(page, 'wizard-7-cut-refused-640')
  await page.setViewportSize({ width: 1280, height: 860 })
  await saveScreenshot(page, 'wizard-7-cut-refused')
  // Nothing of a cut is left running: the step bar and the actions are offered again.
  await page.waitForFunction(() => document.querySelectorAll('.wizard-step.clickable').length > 0)
  assert.ok(await page.getByRole('button', { name: '新建切图项目' }).isEnabled())
  assert.deepEqual(await folderContent(dirA), before)
  await storeControl('POST', '/_control/release')
  const second = await (await secondReply).json()
  assert.equal(second.ok?.failed, 0, JSON.stringify(second))
})

test('a store refusing with a long body: its text in four scrolling lines, reachable with Tab, the addresses kept in view', async () => {
  await page.setViewportSize({ width: 1280, height: 860 })
  await page.goto(`${origin}/`)
  const cos = await saveCosSettings()
  // The preview page is refused with 403 and a body of about 3 MB.
  const denied = '<Error><Code>AccessDenied</Code><Message>Access Denied.</Message></Error>\n'
  await storeControl('POST', '/_control/config', { cos, fail: { 'Long-A/index.html': { status: 403, body: denied, repeat: Math.ceil(3e6 / denied.length) } } })
  await cutProject()
  await page.getByLabel('云存储项目名称（仅英文）').fill('Long-A')
  const reply = page.waitForResponse((r) => r.url().endsWith('/__bridge/invoke') && r.request().postDataJSON()?.cmd === 'upload_output_dir')
  await page.getByRole('button', { name: '上传到云存储' }).click()
  const result = (await (await reply).json()).ok
  assert.equal(result.failed, 1, JSON.stringify(result).slice(0, 300))
  assert.ok(result.message.length > 1000, String(result.message.length))

  const error = page.locator('.upload-error')
  await error.waitFor()
  await page.locator('.upload-error[data-clamped]').waitFor()
  const body = error.locator('.clamped-message-body')
  assert.equal(await body.textContent(), result.message)
  const box = await body.evaluate((el) => ({ height: el.clientHeight, line: parseFloat(getComputedStyle(el).lineHeight), scroll: el.scrollHeight }))
  assert.ok(box.height <= 4 * box.line + 1, JSON.stringify(box))
  assert.ok(box.scroll > box.height, JSON.stringify(box))
  // Tab from the last action reaches the text.
  await page.getByRole('button', { name: '更多操作 ▾' }).focus()
  await page.keyboard.press('Tab')
  assert.ok(await body.evaluate((el) => el === document.activeElement))
  // The addresses of the files that went up stay just below it, in the window.
  assert.equal(await page.locator('.upload-url').count(), 2)
  await page.locator('.upload-url').last().scrollIntoViewIfNeeded()
  const around = await page.evaluate(() => {
    const errorBox = document.querySelector('.upload-error').getBoundingClientRect()
    const last = [...document.querySelectorAll('.upload-url')].at(-1).getBoundingClientRect()
    return { errorTop: errorBox.top, lastBottom: last.bottom, window: innerHeight }
  })
  assert.ok(around.errorTop >= 0 && around.lastBottom <= around.window, JSON.stringify(around))
  await saveScreenshot(page, 'wizard-7-upload-long-error')
  await page.setViewportSize({ width: 640, height: 480 })
  await body.evaluate((el) => el.scrollIntoView({ block: 'start' }))
  assert.ok((await body.evaluate((el) => el.clientHeight)) <= 4 * box.line + 1)
  await saveScreenshot(page, 'wizard-7-upload-long-error-640')
  await page.setViewportSize({ width: 1280, height: 860 })
})
