import { describe, expect, it } from 'vitest'
import { installerMissing } from './updateOffer'

describe('update offer', () => {
  it.each([
    ['newer version with an installer', { hasUpdate: true, downloadUrl: 'https://www.pemtra.cn/a.deb' }, false],
    ['newer version without an installer', { hasUpdate: true, downloadUrl: '' }, true],
    ['newer version, blank address', { hasUpdate: true, downloadUrl: '  ' }, true],
    ['up to date, no installer', { hasUpdate: false, downloadUrl: '' }, false],
    ['no reply yet', null, false],
  ])('%s', (_name, info, missing) => {
    expect(installerMissing(info)).toBe(missing)
  })
})
