import { expect, test } from 'vitest'
import { claimCut, cutRunning, releaseCut } from './cutRun'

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
