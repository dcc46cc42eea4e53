import { expect, test } from 'vitest'
import { claimCut, cutHasBegun, cutRunning, releaseCut } from './cutRun'

test('one claim at a time until released', () => {
  expect(cutRunning.value).toBe(false)
  expect(claimCut()).toBe(true)
  expect(cutRunning.value).toBe(true)
  expect(claimCut()).toBe(false)
  releaseCut()
  expect(cutRunning.value).toBe(false)
  expect(claimCut()).toBe(true)
  releaseCut()
})

const progress = (phase: string, percent: number) => ({ done: 0, total: 0, zoom: 15, message: '', phase, percent })

test.each([
  ['no progress', null, false],
  ["the job's first event, before it has checked the request", progress('prepare', 1), false],
  ["the page's own placeholder", { ...progress('prepare', 1), message: '准备中…' }, false],
  ['the image load', progress('load', 2), true],
  ['the folder being emptied', progress('prepare', 13), true],
  ['the levels', progress('cut', 15), true],
  ['the end', progress('done', 100), true],
  ['a percentage that is no number', progress('prepare', Number.NaN), false],
])('cutHasBegun: %s', (_name, p, expected) => {
  expect(cutHasBegun(p)).toBe(expected)
})
