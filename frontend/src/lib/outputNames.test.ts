import { describe, expect, it } from 'vitest'
import {
  autoOutputDir,
  defaultProjectName,
  isAutoOutputDir,
  isAutoOutputRoot,
  PROJECT_NAME_PATTERN,
  projectNameWhileTyping,
  sanitizeProjectName,
  swapOutputDirPlatform,
  timestampedOutputDir,
} from './outputNames'

const OUT = 'Corvenna手绘地图瓦片切图工具-out'
const LEGACY = 'quorvelin瓦片切图-out'

describe('autoOutputDir', () => {
  it.each([
    ['/Users/a/site/plan.png', 'amap', `/Users/a/site/${OUT}/amap`],
    ['/Users/a/site/plan.png', 'tianditu', `/Users/a/site/${OUT}/tianditu`],
    ['C:\\maps\\西湖.jpg', 'tencent', `C:\\maps/${OUT}/tencent`],
    ['D:/a\\b/c.tif', 'amap', `D:/a\\b/${OUT}/amap`],
    ['/plan.png', 'amap', `/${OUT}/amap`],
  ])('%s on %s', (image, platform, expected) => {
    expect(autoOutputDir(image, platform)).toBe(expected)
  })
})

describe('timestampedOutputDir', () => {
  it('adds the local time, not the UTC time', () => {
    // 00:05:09 local on 1 March, one hour east of UTC: 28 February 23:05:09 in UTC.
    const now = new Date(2026, 2, 1, 0, 5, 9)
    expect(timestampedOutputDir('/m/plan.png', 'amap', now)).toBe(`/m/${OUT}/amap/20260301-000509`)
  })

  it('pads every field', () => {
    expect(timestampedOutputDir('C:\\m\\p.png', 'tencent', new Date(2027, 0, 2, 3, 4, 5))).toBe(
      `C:\\m/${OUT}/tencent/20270102-030405`,
    )
  })
})

describe('isAutoOutputDir and isAutoOutputRoot', () => {
  it.each([
    // folder, automatic folder, automatic root
    [`/a/${OUT}/amap`, true, false],
    [`/a/${OUT}/tencent/`, true, false],
    [`/a/${OUT}/tianditu//`, true, false],
    [`/a/${OUT}/amap/20260101-101010`, true, false],
    [`/a/${OUT}/amap/20260101-101010/`, true, false],
    [`/a/${OUT}/amap/x/y`, false, false],
    [`/a/${OUT}/google`, false, false],
    [`/a/${OUT}/amapx`, false, false],
    [`/a/${LEGACY}/tianditu`, true, false],
    [`C:\\a\\${OUT}\\tencent`, true, false],
    [`C:\\a\\${OUT}\\tencent\\20260101-101010\\`, true, false],
    [`/a/${OUT}`, false, true],
    [`/a/${OUT}/`, false, true],
    [`C:\\a\\${LEGACY}\\`, false, true],
    [`/a/x${OUT}`, false, false],
    [`${OUT}/amap`, false, false],
    [OUT, false, false],
    ['/data/tiles', false, false],
    ['', false, false],
  ])('%s', (folder, auto, root) => {
    expect(isAutoOutputDir(folder)).toBe(auto)
    expect(isAutoOutputRoot(folder)).toBe(root)
  })
})

describe('swapOutputDirPlatform', () => {
  it.each([
    [`/Users/a/site/${OUT}/amap`, 'tencent', `/Users/a/site/${OUT}/tencent`],
    [`/a/${OUT}/amap/20260101-101010`, 'tianditu', `/a/${OUT}/tianditu/20260101-101010`],
    [`/a/${OUT}/amap/20260101-101010/`, 'tencent', `/a/${OUT}/tencent/20260101-101010`],
    [`/a/${LEGACY}/tianditu`, 'amap', `/a/${LEGACY}/amap`],
    [`/a/${OUT}/tencent//`, 'amap', `/a/${OUT}/amap`],
    [`C:\\a\\${OUT}\\tencent\\x`, 'amap', `C:\\a\\${OUT}\\amap\\x`],
    [`/a/${OUT}`, 'amap', `/a/${OUT}/amap`],
    [`/a/${OUT}/`, 'tencent', `/a/${OUT}/tencent`],
    [`C:\\a\\${LEGACY}\\`, 'amap', `C:\\a\\${LEGACY}/amap`],
    ['/data/tiles', 'amap', '/data/tiles'],
    ['/data/tiles/', 'amap', '/data/tiles/'],
    [`/a/${OUT}/amap/x/y`, 'tencent', `/a/${OUT}/amap/x/y`],
    ['', 'amap', ''],
  ])('%s to %s', (folder, platform, expected) => {
    expect(swapOutputDirPlatform(folder, platform)).toBe(expected)
  })
})

describe('sanitizeProjectName', () => {
  it.each([
    ['Xi Hu Park!', 'Xi-Hu-Park'],
    ['-park_', 'park'],
    ['西湖公园', ''],
    ['西湖 park 2', 'park-2'],
    ['a  --  b', 'a-b'],
    ['a__b', 'a__b'],
    ['_-_x_-_', 'x'],
    ['😀smile😀', 'smile'],
    ['a'.repeat(70), 'a'.repeat(64)],
    ['é'.repeat(3) + 'b'.repeat(80), 'b'.repeat(64)],
    ['', ''],
  ])('%j', (text, expected) => {
    expect(sanitizeProjectName(text)).toBe(expected)
  })
})

describe('PROJECT_NAME_PATTERN', () => {
  // As a browser reads a field's pattern: the whole value, compiled with the /v flag.
  const asField = () => new RegExp(`^(?:${PROJECT_NAME_PATTERN})$`, 'v')

  it('compiles with the /v flag', () => {
    expect(asField).not.toThrow()
  })

  it.each([
    ['xihu-park', true],
    ['Park_2', true],
    ['a', true],
    ['9-', true],
    ['-park', false],
    ['_park', false],
    ['xi hu', false],
    ['西湖', false],
    ['a/b', false],
    ['', false],
  ])('%j matches: %s', (name, matches) => {
    expect(asField().test(name)).toBe(matches)
  })
})

describe('projectNameWhileTyping', () => {
  it.each([
    ['xihu-', 'xihu-'],
    ['xihu_', 'xihu_'],
    ['xihu--', 'xihu-'],
    ['xihu -', 'xihu-'],
    ['Xi Hu Park!', 'Xi-Hu-Park'],
    ['xihu ', 'xihu'],
    ['-', ''],
    ['_x', 'x'],
    ['西湖-', ''],
    ['a'.repeat(64) + '-', 'a'.repeat(64)],
  ])('%j', (text, expected) => {
    expect(projectNameWhileTyping(text)).toBe(expected)
  })

  it('types "xihu-park" key by key, and the full clean of the result is the same name', () => {
    let field = ''
    for (const key of 'xihu-park') field = projectNameWhileTyping(field + key)
    expect(field).toBe('xihu-park')
    expect(sanitizeProjectName(field)).toBe('xihu-park')
    for (const key of '_2_') field = projectNameWhileTyping(field + key)
    expect(field).toBe('xihu-park_2_')
    expect(sanitizeProjectName(field)).toBe('xihu-park_2')
  })
})

describe('defaultProjectName', () => {
  // 00:30:07 local on 15 June, one hour east of UTC: 14 June 23:30:07 in UTC.
  const now = new Date(2026, 5, 15, 0, 30, 7)

  it.each([
    ['/m/xihu park.png', 'amap', 'xihu-park'],
    ['C:\\m\\West Lake.v2.tif', 'tencent', 'West-Lake-v2'],
    ['/m/dir.name/plan', 'amap', 'plan'],
    ['/m/西湖.png', 'amap', 'amap-20260614233007'],
    ['/m/___.png', 'tianditu', 'tianditu-20260614233007'],
    ['/m/.png', 'amap', 'amap-20260614233007'],
    ['C:\\地图\\公园.jpg', 'tencent', 'tencent-20260614233007'],
    [`/m/${'x'.repeat(100)}.png`, 'amap', 'x'.repeat(64)],
  ])('%s on %s', (image, platform, expected) => {
    expect(defaultProjectName(image, platform, now)).toBe(expected)
  })
})
