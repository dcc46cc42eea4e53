// Where toasts stand and how text fields answer the pointer, in Chromium against the real
// `quorvelin --serve`: a toast sits 28 px above the window's bottom edge, centred, on a long
// history page and on the settings page; a text input's border changes on hover and on focus.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { WINDOW_SIZE, appDataDir, freshPage, openApp, saveScreenshot } from './harness.mjs'

let scratch
let app

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'quorvelin-toasts-'))
  app = await openApp(scratch)
})

after(async () => {
  await app?.close()
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

// The toast's box once its entrance is over.
async function toastBox(text) {
  const { page } = app
  const toast = page.locator('.toast', { hasText: text })
  await toast.waitFor()
  await page.waitForFunction(() => document.querySelector('.toast')?.getAnimations().every((a) => a.playState === 'finished'))
  return toast.boundingBox()
}

function assertAtWindowFoot(box, where) {
  assert.ok(Math.abs(box.y + box.height - (WINDOW_SIZE.height - 28)) < 0.5, `${where}: bottom at ${box.y + box.height}`)
  assert.ok(Math.abs(box.x + box.width / 2 - WINDOW_SIZE.width / 2) < 0.5, `${where}: centre at ${box.x + box.width / 2}`)
}

test('the delete toast of a long history page stands 28 px above the window bottom', async () => {
  const records = Array.from({ length: 11 }, (_, i) => ({
    id: `r${i}`,
    createdAt: `2026-06-${String(20 - i).padStart(2, '0')} 10:00:00`,
    title: `记录 ${i + 1}`,
    imagePath: `/maps/${i}.png`,
    outputDir: `/maps/out/${i}`,
    previewHtml: '',
    mapProvider: 'amap',
    tilesWritten: 10 + i,
    minZoom: 12,
    maxZoom: 16,
    project: null,
    result: null,
  }))
  const dir = appDataDir(app.home)
  await mkdir(dir, { recursive: true })
  await writeFile(join(dir, 'cut_history.json'), JSON.stringify(records, null, 2))

  await freshPage(app, '/history')
  const { page } = app
  await page.locator('.history-item').nth(10).waitFor()
  page.once('dialog', (dialog) => dialog.accept())
  await page.locator('.history-item').nth(3).getByRole('button', { name: '删除' }).click()
  assertAtWindowFoot(await toastBox('已删除记录'), 'history')
  await saveScreenshot(page, 'toast-history')
})

test('the save toast of the settings page stands 28 px above the window bottom', async () => {
  await freshPage(app, '/settings')
  const { page } = app
  await page.getByRole('tab', { name: '地图' }).click()
  await page.getByRole('button', { name: '保存地图设置' }).click()
  assertAtWindowFoot(await toastBox('地图设置已保存'), 'settings')
  await saveScreenshot(page, 'toast-settings')
})

// The field's border and shadow once every transition it runs has finished.
function settledLook(input) {
  return input.evaluate(async (el) => {
    getComputedStyle(el).borderTopColor // starts any transition the last pointer move caused
    await Promise.all(el.getAnimations().map((a) => a.finished))
    const style = getComputedStyle(el)
    return { border: style.borderTopColor, shadow: style.boxShadow }
  })
}

// Each text field: how it is reached, then the field.
const textFields = [
  [
    'the settings page\'s AMap key',
    async (page) => {
      await freshPage(app, '/settings')
      await page.getByRole('tab', { name: '地图' }).click()
      return page.locator('#amap-key')
    },
  ],
  [
    'the platform step\'s Tianditu key',
    async (page) => {
      await freshPage(app, '/')
      await page.getByRole('button', { name: /填写自己的 Key|修改/ }).click()
      return page.getByLabel('天地图 Key')
    },
  ],
]

for (const [name, reach] of textFields) {
  test(`${name}: the stronger border on hover, the accent with its ring on focus`, async () => {
    const { page } = app
    const input = await reach(page)
    await input.waitFor()
    await page.mouse.move(0, 0)
    assert.equal((await settledLook(input)).border, 'rgb(216, 224, 234)')
    await input.hover()
    assert.equal((await settledLook(input)).border, 'rgb(184, 197, 214)')
    await input.focus()
    const focused = await settledLook(input)
    assert.equal(focused.border, 'rgb(11, 110, 107)')
    assert.match(focused.shadow, /rgba\(11, 110, 107, 0\.28\) 0px 0px 0px 3px/)
  })
}
