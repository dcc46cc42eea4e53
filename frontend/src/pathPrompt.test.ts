import { describe, expect, it } from 'vitest'
import { extensionAllowed, isAbsolutePath } from './pathPrompt'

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
})
