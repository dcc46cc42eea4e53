import { describe, expect, it } from 'vitest'
import { recordMeta, recordPreview, recordTitle, type CutHistoryItem } from './historyFormat'

const base: CutHistoryItem = { id: '1', createdAt: '2026-06-15 10:00:00', title: 'T', imagePath: '/i.png', outputDir: '/o' }

describe('history record lines', () => {
  it.each([
    [{ mapProvider: 'tencent', minZoom: 12, maxZoom: 18, tilesWritten: 340 }, '腾讯地图 · z12–18 · 340 张'],
    [{ mapProvider: '', minZoom: 3, maxZoom: 5, tilesWritten: 0 }, '高德地图 · z3–5'],
    [{ mapProvider: 'tianditu', minZoom: 0, maxZoom: 0 }, '天地图 · z0–0'],
    [{ mapProvider: 'google', minZoom: 1, maxZoom: 2, tilesWritten: 1 }, 'google · z1–2 · 1 张'],
    [{ mapProvider: 'constructor', minZoom: 1, maxZoom: 2 }, 'constructor · z1–2'],
    [{ mapProvider: '__proto__', minZoom: 1, maxZoom: 2 }, '__proto__ · z1–2'],
    [{ mapProvider: 'toString', minZoom: 1, maxZoom: 2 }, 'toString · z1–2'],
    [{ mapProvider: 'hasOwnProperty', minZoom: 1, maxZoom: 2 }, 'hasOwnProperty · z1–2'],
  ])('%j', (fields, meta) => {
    expect(recordMeta({ ...base, ...fields })).toBe(meta)
  })

  it.each([
    ['T', 'T'],
    ['', '未命名切图'],
  ])('title %j', (title, shown) => {
    expect(recordTitle({ ...base, title })).toBe(shown)
  })

  it.each([
    [{ previewHtml: '/o/index.html' }, '/o/index.html'],
    [{ previewHtml: '', result: { previewHtml: '/r/index.html' } }, '/r/index.html'],
    [{ previewHtml: '/o/index.html', result: { previewHtml: '/r/index.html' } }, '/o/index.html'],
    [{ previewHtml: '', result: null }, ''],
    [{ result: { previewHtml: 5 } }, ''],
    [{}, ''],
  ])('preview of %j', (fields, preview) => {
    expect(recordPreview({ ...base, ...fields })).toBe(preview)
  })
})
