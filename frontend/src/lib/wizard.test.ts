import { describe, expect, test } from 'vitest'
import { stepClickable, stepMove, stepTrackPercent, wizardSteps, type StepFacts } from './wizardSteps'
import {
  barWidth,
  cutPercent,
  cutProgressLine,
  imagePercent,
  newUploadId,
  ownUploadProgress,
  uploadPercent,
  uploadProgressLine,
  uploadStatusLine,
} from './progress'
import {
  buildCutRequest,
  buildHistoryItem,
  buildProjectRecord,
  centreMoved,
  historyTitle,
  initialCutOptions,
  pathTemplateChoices,
  projectNameProblem,
  readPendingItem,
  rebuildCutResult,
  restoredBounds,
  restoredCenter,
  restoredOptions,
  restoredOutputDir,
  restoredPlatform,
  restoreProject,
  type CutResult,
  type WizardSnapshot,
} from './wizardRecords'

const box = { swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.01 }
const facts = (over: Partial<StepFacts>): StepFacts => ({
  step: 1,
  furthest: 1,
  hasCenter: false,
  hasImage: false,
  bounds: null,
  cutting: false,
  hasResult: false,
  ...over,
})

describe('step rules', () => {
  test('seven steps with short and long titles', () => {
    expect(wizardSteps.map((s) => `${s.short}/${s.long}`)).toEqual([
      '平台/选择地图平台',
      '定位/定位中心坐标',
      '手绘图/上传手绘图',
      '校准/范围校准',
      '参数/切图参数',
      '切图/正在切图',
      '完成/完成导出',
    ])
  })

  test.each([
    [2, {}, { ok: true, step: 2 }],
    [3, {}, { ok: false, message: '请先定位中心坐标' }],
    [4, { hasCenter: true }, { ok: false, message: '请先上传手绘图' }],
    [5, { hasCenter: true, hasImage: true }, { ok: false, message: '请设置西南角 SW 与东北角 NE 切图范围' }],
    [5, { hasCenter: true, hasImage: true, bounds: { ...box, neLat: 30 } }, { ok: false, message: '请设置西南角 SW 与东北角 NE 切图范围' }],
    [5, { hasCenter: true, hasImage: true, bounds: box }, { ok: true, step: 5 }],
    [5, { hasImage: true, bounds: box }, { ok: false, message: '请先定位中心坐标' }],
    [6, {}, { ok: false, message: '请先在切图参数页开始切图' }],
    [6, { cutting: true }, { ok: true, step: 6 }],
    [6, { hasResult: true }, { ok: true, step: 7 }],
    [7, {}, { ok: false, message: '尚未完成切图导出' }],
    [7, { hasResult: true }, { ok: true, step: 7 }],
  ])('goToStep(%i) with %j', (n, over, expected) => {
    expect(stepMove(n, facts(over))).toEqual(expected)
  })

  const clickable = (f: StepFacts) => [1, 2, 3, 4, 5, 6, 7].filter((n) => stepClickable(n, f))
  test.each([
    ['at start', {}, []],
    ['on step 2 after visiting it', { step: 2, furthest: 2 }, [1]],
    ['with a centre, furthest 3, on 1', { step: 1, furthest: 3, hasCenter: true }, [2, 3]],
    ['all ready, furthest 5, on 4', { step: 4, furthest: 5, hasCenter: true, hasImage: true, bounds: box }, [1, 2, 3, 5]],
    ['during a cut', { step: 6, furthest: 6, hasCenter: true, hasImage: true, bounds: box, cutting: true }, []],
    ['during a cut, on step 1', { step: 1, furthest: 6, hasCenter: true, hasImage: true, bounds: box, cutting: true }, [6]],
    ['after a cut, on 7', { step: 7, furthest: 7, hasCenter: true, hasImage: true, bounds: box, hasResult: true }, [1, 2, 3, 4, 5, 6]],
    ['after a cut, furthest 1 (reopened without image)', { step: 7, furthest: 7, hasCenter: true, hasResult: true, bounds: box }, [1, 2, 3, 6]],
    ['while the core has yet to take a cut again on, on 7', { step: 7, furthest: 7, hasCenter: true, hasImage: true, bounds: box, hasResult: true, cutting: true, cutStarting: true }, []],
    ['while the core has yet to take a first cut on, on 5', { step: 5, furthest: 5, hasCenter: true, hasImage: true, bounds: box, cutting: true, cutStarting: true }, []],
    ['a result makes later steps clickable beyond the furthest', { step: 1, furthest: 1, hasCenter: true, hasImage: true, bounds: box, hasResult: true }, [2, 3, 4, 5, 6, 7]],
  ])('clickable %s', (_name, over, expected) => {
    expect(clickable(facts(over))).toEqual(expected)
  })

  test.each([0, 8, 2.5, NaN])('step %f is never clickable', (n) => {
    expect(stepClickable(n, facts({ hasCenter: true, hasImage: true, bounds: box, hasResult: true, furthest: 7 }))).toBe(false)
  })

  test.each([
    [1, 0],
    [2, 17],
    [4, 50],
    [7, 100],
    [9, 100],
    [0, 0],
  ])('track of step %i is %i%', (step, pct) => {
    expect(stepTrackPercent(step)).toBe(pct)
  })
})

describe('progress', () => {
  const cut = (over: object) => ({ done: 0, total: 0, zoom: 12, message: '', phase: 'prepare', percent: 0, ...over })
  test.each([
    [null, 0, '0% · 准备'],
    [cut({ percent: 1 }), 1, '1% · prepare'],
    [cut({ percent: 0, phase: '' }), 0, '0% · 准备'],
    [cut({ total: 40, done: 10, phase: 'cut', zoom: 17, percent: 35 }), 35, '35% · 10 / 40 张 · z=17'],
    [cut({ total: 40, done: 10, phase: 'export', zoom: 17, percent: 96 }), 96, '96% · 10 / 40 张'],
    [cut({ total: 40, done: 10, phase: 'cut', zoom: 17, percent: 0 }), 25, '25% · 10 / 40 张 · z=17'],
    [cut({ percent: 100.4, phase: 'done' }), 100, '100% · done'],
    [cut({ percent: 130 }), 100, '100% · prepare'],
  ])('cut %j: %i%, %s', (p, pct, line) => {
    expect(cutPercent(p)).toBe(pct)
    expect(cutProgressLine(p)).toBe(line)
  })

  test.each([
    [0, 0],
    [1, 2],
    [1.6, 2],
    [37, 37],
  ])('bar of %f% is %f% wide', (pct, width) => {
    expect(barWidth(pct)).toBe(width)
  })

  const up = (over: object) => ({ done: 0, total: 0, current: '', percent: 0, message: '', ...over })
  test.each([
    [null, 0, null],
    [up({ percent: 0, total: 10, done: 5 }), 0, '0% · 5 / 10 个文件'],
    [up({ percent: 50, total: 10, done: 5, current: 'tiles/3/1_2.png' }), 50, '50% · 5 / 10 个文件 · tiles/3/1_2.png'],
    [up({ percent: undefined, total: 4, done: 1 }), 25, '25% · 1 / 4 个文件'],
    [up({ percent: 100, total: 0 }), 100, null],
  ])('upload %j: %i%, %s', (p, pct, line) => {
    expect(uploadPercent(p)).toBe(pct)
    expect(uploadProgressLine(p)).toBe(line)
  })

  test.each([
    [null, true, '', '正在上传…'],
    [up({ message: '正在上传 3/9' }), true, '', '正在上传 3/9'],
    [up({ message: '上传完成：成功 9 个文件' }), false, '上传完成：成功 9 个文件', ''],
    [up({ message: '上传完成：成功 8 个，失败 1 个' }), false, '1 个文件上传失败', '上传完成：成功 8 个，失败 1 个'],
    [null, false, '', ''],
    [up({ message: '准备上传…' }), true, '', '准备上传…'],
    [up({ message: '准备上传…' }), false, '请先在「设置 → 云存储」配置凭证', ''],
    [up({ message: '准备上传…' }), false, '', ''],
  ])('upload status %j uploading %s, outcome %j: %j', (p, uploading, outcome, line) => {
    expect(uploadStatusLine(p, uploading, outcome)).toBe(line)
  })

  // A wizard takes the events of the upload it started, and no other's.
  test.each([
    [up({ uploadId: 'page-a1', done: 3 }), 'page-a1', true],
    [up({ uploadId: 'page-b2', done: 3 }), 'page-a1', false],
    [up({ uploadId: 'page-a1' }), '', false],
    [up({ uploadId: '' }), '', false],
    [up({ done: 3 }), 'page-a1', false],
    [up({ done: 3 }), '', false],
    [null, 'page-a1', false],
    ['page-a1', 'page-a1', false],
  ])('upload event %j for the upload %j: taken %s', (payload, id, taken) => {
    expect(ownUploadProgress(payload, id)).toBe(taken ? payload : null)
  })

  test('every upload of a page gets a name of its own', () => {
    const ids = new Set(Array.from({ length: 50 }, () => newUploadId()))
    expect(ids.size).toBe(50)
    for (const id of ids) expect(id).toMatch(/^page-[0-9a-f]{16}$/)
  })

  test.each([
    [null, 0],
    [{ percent: 33.5, message: '' }, 34],
    [{ percent: 120, message: '' }, 100],
  ])('image %j: %i%', (p, pct) => {
    expect(imagePercent(p)).toBe(pct)
  })
})

describe('records', () => {
  const image = { path: '/home/u/site/plan.png', width: 400, height: 300, previewDataUrl: 'data:' }
  const options = initialCutOptions(null, null)
  const snap: WizardSnapshot = {
    image,
    bounds: box,
    center: { lon: 120.005, lat: 30.005, label: '西湖', zoom: 15 },
    platform: 'tencent',
    options: { ...options, outputDir: '/out/tencent' },
  }
  const result: CutResult = {
    outputDir: '/out/tencent',
    tilesWritten: 12,
    minZoom: 12,
    maxZoom: 18,
    tileSize: 256,
    format: 'png',
    pathTemplate: '{z}/{x}_{y}.{ext}',
    centerLon: 120.005,
    centerLat: 30.005,
    bounds: [120, 30, 120.01, 30.01],
    previewHtml: '/out/tencent/index.html',
    mapProvider: 'tencent',
  }

  test.each([
    [null, null, { minZoom: 12, maxZoom: 18 }],
    ['10', '16', { minZoom: 10, maxZoom: 16 }],
    ['', 'x', { minZoom: 12, maxZoom: 18 }],
  ])('initial zooms from %j / %j', (min, max, expected) => {
    expect(initialCutOptions(min, max)).toMatchObject({ ...expected, tileSize: 256, format: 'png', jpegQuality: 100, pathTemplate: '{z}/{x}_{y}.{ext}', outputDir: '' })
  })

  test('the cut request carries the typed bounds and their four corners, unconverted', () => {
    const req = buildCutRequest({ ...snap, image })
    expect(req).toEqual({
      points: [
        { px: 0, py: 0, lon: 120, lat: 30.01 },
        { px: 400, py: 0, lon: 120.01, lat: 30.01 },
        { px: 400, py: 300, lon: 120.01, lat: 30 },
        { px: 0, py: 300, lon: 120, lat: 30 },
      ],
      bounds: box,
      imageWidth: 400,
      imageHeight: 300,
      options: { imagePath: image.path, outputDir: '/out/tencent', minZoom: 12, maxZoom: 18, tileSize: 256, format: 'png', jpegQuality: 100, pathTemplate: '{z}/{x}_{y}.{ext}', mapProvider: 'tencent' },
    })
    expect('bounds' in buildCutRequest({ ...snap, image, bounds: null })).toBe(false)
  })

  test('project record and history item', () => {
    expect(buildProjectRecord({ ...snap, image: null })).toBeNull()
    const record = buildProjectRecord(snap)!
    expect(record).toMatchObject({ version: 3, imagePath: image.path, outputDir: '/out/tencent', bounds: box, center: snap.center, mapProvider: 'tencent' })
    expect(record.points).toHaveLength(4)
    expect(record.options).toEqual({ minZoom: 12, maxZoom: 18, tileSize: 256, format: 'png', jpegQuality: 100, pathTemplate: '{z}/{x}_{y}.{ext}', mapProvider: 'tencent' })
    const noBounds = buildProjectRecord({ ...snap, bounds: null, center: null })!
    expect(noBounds.points).toEqual([])
    expect('bounds' in noBounds || 'center' in noBounds).toBe(false)
    const item = buildHistoryItem(snap, { ...result, mapProvider: '', pathTemplate: '' })!
    expect(item).toMatchObject({ id: '', createdAt: '', title: '西湖', imagePath: image.path, outputDir: '/out/tencent', tilesWritten: 12, mapProvider: 'tencent', pathTemplate: '{z}/{x}_{y}.{ext}' })
  })

  test.each([
    ['  西湖  ', '/a/b', '西湖'],
    ['', '/a/b/tencent', 'tencent'],
    [' ', 'C:\\x\\amap\\', 'amap'],
    ['', '', '切图结果'],
    [null, '//', '切图结果'],
  ])('history title of label %j and folder %j is %s', (label, dir, expected) => {
    expect(historyTitle(label, dir)).toBe(expected)
  })

  test.each([
    [null, null],
    ['', null],
    ['not json', null],
    ['[]', null],
    ['{"title":"x"}', null],
    ['{"project":null}', null],
    ['{"project":{}}', { project: {} }],
  ])('pending item %j', (raw, expected) => {
    expect(readPendingItem(raw)).toEqual(expected)
  })

  test.each([
    [{ project: { mapProvider: 'tencent' }, mapProvider: 'amap' }, 'tencent'],
    [{ project: { mapProvider: '', options: { mapProvider: 'tianditu' } } }, 'tianditu'],
    [{ project: {}, mapProvider: 'tencent' }, 'tencent'],
    [{ project: {} }, 'amap'],
    [{ project: { mapProvider: 'osm' }, mapProvider: 'tencent' }, 'amap'],
    [{ project: { mapProvider: 7 }, mapProvider: 'tencent' }, 'tencent'],
  ])('restored platform of %j is %s', (item, expected) => {
    expect(restoredPlatform(item)).toBe(expected)
  })

  test('restored folder, options, bounds and centre', () => {
    expect(restoredOutputDir({ project: { outputDir: '' }, outputDir: '/o' })).toBe('/o')
    expect(restoredOptions({ project: { options: { maxZoom: 16, pathTemplate: '{z}-{x}-{y}.{ext}', mapProvider: 'x' } } }, options)).toEqual({
      ...options,
      maxZoom: 16,
      pathTemplate: '{z}-{x}-{y}.{ext}',
    })
    const points = [
      { px: 0, py: 0, lon: 120, lat: 30.01 },
      { px: 4, py: 0, lon: 120.02, lat: 30.01 },
      { px: 4, py: 3, lon: 120.02, lat: 30 },
      { px: 0, py: 3, lon: 120, lat: 30 },
    ]
    const item = { title: '湖', project: { bounds: null, points } }
    const b = restoredBounds(item)
    expect(b).toEqual({ swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.02 })
    const c = restoredCenter(item, b)!
    expect(c.lon).toBeCloseTo(120.01, 12)
    expect(c.lat).toBeCloseTo(30.005, 12)
    expect(c).toMatchObject({ label: '湖', zoom: 14 })
    expect(restoredCenter({ project: { center: { lon: 1, lat: 2, label: 'c' } } }, b)).toEqual({ lon: 1, lat: 2, label: 'c' })
    expect(restoredCenter({ project: {} }, null)).toBeNull()
  })

  test('a cut result rebuilt from an item takes the result, then the item, then the options', () => {
    const item = {
      outputDir: '/i',
      tilesWritten: 5,
      minZoom: 0,
      format: '',
      pathTemplate: '{z}/{x}/{y}.{ext}',
      previewHtml: '/i/index.html',
      mapProvider: 'tianditu',
      result: { outputDir: '', tileSize: 512, format: 'webp', centerLon: null },
      project: {},
    }
    const r = rebuildCutResult(item, options, { lon: 1, lat: 2, label: '' }, box, 'amap')
    expect(r).toEqual({
      outputDir: '/i',
      tilesWritten: 5,
      minZoom: 0,
      maxZoom: 18,
      tileSize: 512,
      format: 'webp',
      pathTemplate: '{z}/{x}/{y}.{ext}',
      centerLon: 1,
      centerLat: 2,
      bounds: [120, 30, 120.01, 30.01],
      previewHtml: '/i/index.html',
      mapProvider: 'tianditu',
    })
    expect(rebuildCutResult({ project: {} }, options, null, null, 'amap')).toMatchObject({ tilesWritten: 0, centerLon: 0, bounds: [0, 0, 0, 0], mapProvider: 'amap', previewHtml: '' })
  })

  // Opening a past cut: what it sets, field by field, from the project, the item and the options.
  const now = new Date(Date.UTC(2026, 5, 15, 10, 20, 30))
  const cornerPoints = [
    { px: 0, py: 0, lon: 120, lat: 30.01 },
    { px: 4, py: 0, lon: 120.02, lat: 30.01 },
    { px: 4, py: 3, lon: 120.02, lat: 30 },
    { px: 0, py: 3, lon: 120, lat: 30 },
  ]
  test.each([
    [
      'a whole record',
      {
        title: 'Xi Hu Park!',
        outputDir: '/item/out',
        mapProvider: 'amap',
        project: {
          imagePath: '/maps/西湖.png',
          outputDir: '/project/out',
          mapProvider: 'tencent',
          bounds: box,
          center: { lon: 120.005, lat: 30.005, label: '西湖', zoom: 16 },
          options: { minZoom: 14, format: 'webp', outputDir: '/ignored' },
        },
        result: { tilesWritten: 9, previewHtml: '/project/out/index.html' },
      },
      {
        imagePath: '/maps/西湖.png',
        platform: 'tencent',
        options: { ...options, minZoom: 14, format: 'webp', outputDir: '/project/out' },
        projectName: 'Xi-Hu-Park',
        bounds: box,
        center: { lon: 120.005, lat: 30.005, label: '西湖', zoom: 16 },
        cutResult: { outputDir: '/item/out', tilesWritten: 9, minZoom: 14, previewHtml: '/project/out/index.html', mapProvider: 'amap', centerLon: 120.005, bounds: [120, 30, 120.01, 30.01] },
      },
    ],
    [
      'points only, a Chinese title and no platform',
      { title: '西湖', project: { imagePath: '/maps/西湖.png', points: cornerPoints } },
      {
        imagePath: '/maps/西湖.png',
        platform: 'amap',
        options: { ...options, outputDir: '' },
        projectName: 'amap-20260615102030',
        bounds: { swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.02 },
        center: { label: '西湖', zoom: 14 },
        cutResult: { outputDir: '', tilesWritten: 0, mapProvider: 'amap', bounds: [120, 30, 120.02, 30.01] },
      },
    ],
    [
      'neither bounds nor centre',
      { title: '', outputDir: '/o/tianditu', mapProvider: 'tianditu', project: { imagePath: '/a/lake map.png' } },
      {
        imagePath: '/a/lake map.png',
        platform: 'tianditu',
        options: { ...options, outputDir: '/o/tianditu' },
        projectName: 'lake-map',
        bounds: null,
        center: null,
        cutResult: { outputDir: '/o/tianditu', centerLon: 0, centerLat: 0, bounds: [0, 0, 0, 0], mapProvider: 'tianditu' },
      },
    ],
  ])('restoring %s', (_name, item, expected) => {
    const restored = restoreProject(item, options, now)
    expect(restored).toMatchObject(expected)
    if (expected.center) {
      expect(restored.center!.lon).toBeCloseTo(expected.center.lon ?? 120.01, 12)
      expect(restored.center!.lat).toBeCloseTo(expected.center.lat ?? 30.005, 12)
    }
  })

  test.each([
    ['{z}/{x}_{y}.{ext}', ['{z}/{x}_{y}.{ext}', '{z}/{x}/{y}.{ext}']],
    ['  ', ['{z}/{x}_{y}.{ext}', '{z}/{x}/{y}.{ext}']],
    ['{z}-{x}-{y}.{ext}', ['{z}-{x}-{y}.{ext}', '{z}/{x}_{y}.{ext}', '{z}/{x}/{y}.{ext}']],
  ])('template choices for %j', (current, values) => {
    const choices = pathTemplateChoices(current)
    expect(choices.map((c) => c.value)).toEqual(values)
    if (values.length === 3) expect(choices[0].label).toBe(`自定义（${current}）`)
  })

  test.each([
    [null, 1, 2, true],
    [{ lon: 1, lat: 2, label: '' }, 1 + 5e-8, 2, false],
    [{ lon: 1, lat: 2, label: '' }, 1, 2 + 1e-6, true],
  ])('centre moved from %j to (%f, %f): %s', (old, lon, lat, expected) => {
    expect(centreMoved(old, lon, lat)).toBe(expected)
  })

  test.each([
    ['', '请填写英文项目名称，避免多个项目互相覆盖'],
    ['xihu-park', null],
    ['_park', '项目名称仅支持英文、数字、下划线和连字符，并以字母或数字开头'],
    ['a'.repeat(64), null],
    ['a'.repeat(65), '项目名称仅支持英文、数字、下划线和连字符，并以字母或数字开头'],
  ])('project name %j', (name, expected) => {
    expect(projectNameProblem(name)).toBe(expected)
  })
})
