import { describe, expect, it } from 'vitest'
import { installerMissing, NOTES_CUT_TEXT, NOTES_SHOWN_CHARS, notesShown } from './updateOffer'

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

describe('notes shown', () => {
  const N = NOTES_SHOWN_CHARS
  it.each([
    ['empty', '', ''],
    ['short, with line breaks', '新增腾讯地图平台\n修复切图边缘', '新增腾讯地图平台\n修复切图边缘'],
    ['exactly the limit', 'a'.repeat(N), 'a'.repeat(N)],
    ['one over the limit', 'a'.repeat(N + 1), `${'a'.repeat(N)}\n${NOTES_CUT_TEXT}`],
    ['a million characters', '修复。\n'.repeat(250000), `${'修复。\n'.repeat(N / 4).trimEnd()}\n${NOTES_CUT_TEXT}`],
    ['a character of two units across the limit', `${'a'.repeat(N - 1)}😀tail`, `${'a'.repeat(N - 1)}\n${NOTES_CUT_TEXT}`],
  ])('%s', (_name, notes, shown) => {
    expect(notesShown(notes)).toBe(shown)
  })
})
