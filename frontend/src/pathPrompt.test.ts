import { describe, expect, it } from 'vitest'
import { extensionAllowed, isAbsolutePath, readTypedPath } from './pathPrompt'

describe('path prompt', () => {
  it.each([
    ['/home/me/map.png', true],
    ['/', true],
    ['C:\\maps\\plan.png', true],
    ['d:/maps/plan.png', true],
    ['map.png', false],
    ['./map.png', false],
    ['../maps/map.png', false],
    ['~/map.png', false],
    ['maps/map.png', false],
    ['C:map.png', false],
    ['', false],
  ])('%j is absolute: %s', (path, expected) => {
    expect(isAbsolutePath(path)).toBe(expected)
  })

  it.each([
    ['/m/plan.PNG', { filters: [{ name: '图片', extensions: ['png', 'jpg'] }] }, true],
    ['/m/plan.gif', { filters: [{ name: '图片', extensions: ['png', 'jpg'] }] }, false],
    ['/m/folder', { directory: true, filters: [{ name: '图片', extensions: ['png'] }] }, true],
    ['/m/anything', {}, true],
  ])('%s passes the filters: %s', (path, options, expected) => {
    expect(extensionAllowed(path, options)).toBe(expected)
  })

  const images = { filters: [{ name: 'Image', extensions: ['png', 'jpg'] }] }
  it.each([
    [' /tmp/x', { directory: true }, { ok: true, path: '/tmp/x' }],
    ['/tmp/x  ', { directory: true }, { ok: true, path: '/tmp/x' }],
    ['\t/tmp/my maps/\n', { directory: true }, { ok: true, path: '/tmp/my maps/' }],
    [' /m/plan.png ', images, { ok: true, path: '/m/plan.png' }],
    ['   ', { directory: true }, { ok: false, problem: null }],
    [' tmp/x', { directory: true }, { ok: false, problem: '请输入完整的绝对路径（以 / 开头）' }],
    [' /m/plan.gif ', images, { ok: false, problem: '不支持的文件类型，请选择：png、jpg' }],
  ])('typed %j reads as %j', (text, options, expected) => {
    expect(readTypedPath(text, options)).toEqual(expected)
  })
})
