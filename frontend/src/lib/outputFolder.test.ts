import { describe, expect, test } from 'vitest'
import { outputDirForImage, outputDirForPlatform, outputDirProblem } from './outputFolder'

const OUT = 'Corvenna手绘地图瓦片切图工具-out'

describe('output folder after a platform change', () => {
  test.each([
    [`/a/site/${OUT}/amap`, '/a/site/plan.png', 'tencent', `/a/site/${OUT}/tencent`],
    [`/a/site/${OUT}/amap/20260101-120000`, null, 'tianditu', `/a/site/${OUT}/tianditu/20260101-120000`],
    [`/a/site/quorvelin瓦片切图-out/tianditu`, null, 'amap', `/a/site/quorvelin瓦片切图-out/amap`],
    [`/a/site/${OUT}`, null, 'amap', `/a/site/${OUT}/amap`],
    ['', '/a/site/plan.png', 'tencent', `/a/site/${OUT}/tencent`],
    ['', null, 'tencent', ''],
    ['/data/tiles', '/a/site/plan.png', 'tencent', '/data/tiles'],
  ])('%j (image %j) on %s → %j', (dir, image, platform, expected) => {
    expect(outputDirForPlatform(dir, image, platform)).toBe(expected)
  })
})

describe('output folder after an image pick', () => {
  const now = new Date(2026, 0, 2, 3, 4, 5)
  test.each([
    ['', false, `/b/${OUT}/amap`],
    ['', true, `/b/${OUT}/amap/20260102-030405`],
    [`/a/site/${OUT}/amap`, false, `/b/${OUT}/amap`],
    ['/data/tiles', false, null],
    ['/data/tiles', true, null],
  ])('folder %j, new project %s → %j', (dir, pending, expected) => {
    expect(outputDirForImage(dir, '/b/plan.png', 'amap', pending, now)).toBe(expected)
  })
})

describe('outputDirProblem', () => {
  test.each([
    ['', '请选择输出目录'],
    ['my-tiles', '请输入完整的绝对路径（以 / 开头）'],
    ['~/my-tiles', '请输入完整的绝对路径（以 / 开头）'],
    ['./out', '请输入完整的绝对路径（以 / 开头）'],
    [' /data/tiles', null],
    ['/data/tiles \t', null],
    ['  ', '请选择输出目录'],
    [' my-tiles ', '请输入完整的绝对路径（以 / 开头）'],
    ['/data/tiles', null],
    ['/', null],
  ])('%j', (dir, problem) => {
    expect(outputDirProblem(dir)).toBe(problem)
  })
})
