import { describe, expect, it } from 'vitest'
import { downloadPercent, progressLine, sizeText } from './updateProgress'

describe('update download figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [10 * 1048576 + 524288, '10.5 MB'],
  ])('%d bytes read as %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text)
  })

  it.each([
    ['none', null, 0, ''],
    ['zero of zero', { received: 0, total: 0 }, 0, '已下载 0 B'],
    ['unknown total', { received: 2048, total: 0 }, 0, '已下载 2.0 KB'],
    ['negative total', { received: 5, total: -1 }, 0, '已下载 5 B'],
    ['half', { received: 512, total: 1024 }, 50, '512 B / 1.0 KB（50%）'],
    ['rounds halves up', { received: 1, total: 200 }, 1, '1 B / 200 B（1%）'],
    ['rounds down below a half', { received: 1, total: 300 }, 0, '1 B / 300 B（0%）'],
    ['all', { received: 1048576, total: 1048576 }, 100, '1.0 MB / 1.0 MB（100%）'],
    ['more than the total', { received: 3000, total: 1000 }, 100, '2.9 KB / 1000 B（100%）'],
  ])('%s', (_name, progress, percent, line) => {
    expect(downloadPercent(progress)).toBe(percent)
    expect(progressLine(progress)).toBe(line)
  })
})
