import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope } from 'vue'
import { HISTORY_TOAST, SETTINGS_TOAST, useToast, WIZARD_TOAST, type ToastTiming } from './useToast'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

function inScope(timing: ToastTiming) {
  const scope = effectScope()
  const toast = scope.run(() => useToast(timing))!
  return { scope, toast }
}

describe('toast', () => {
  test.each([
    ['wizard', 2200, WIZARD_TOAST],
    ['history', 2000, HISTORY_TOAST],
    ['settings', 1800, SETTINGS_TOAST],
  ])('the %s notice stays %i ms', (_, ms, timing) => {
    const { toast } = inScope(timing)
    toast.show('已保存')
    vi.advanceTimersByTime(ms - 1)
    expect(toast.text.value).toBe('已保存')
    vi.advanceTimersByTime(1)
    expect(toast.text.value).toBe('')
  })

  // A second notice half-way through the first: it stays its full time where notices restart
  // the time, and goes with the first notice's timer where every timer runs to its end.
  test.each([
    ['wizard', 1100 + 2200, WIZARD_TOAST],
    ['history', 1000 + 2000, HISTORY_TOAST],
    ['settings', 1800, SETTINGS_TOAST],
  ])('the %s notice, shown again half-way, is cleared at %i ms', (_, clearedAt, timing) => {
    const { toast } = inScope(timing)
    toast.show('一')
    vi.advanceTimersByTime(timing.ms / 2)
    toast.show('二')
    vi.advanceTimersByTime(clearedAt - timing.ms / 2 - 1)
    expect(toast.text.value).toBe('二')
    vi.advanceTimersByTime(1)
    expect(toast.text.value).toBe('')
  })

  test('clearLater clears only a notice that still holds the marker', () => {
    const { toast } = inScope(WIZARD_TOAST)
    toast.show('已新建切图项目，请重新选择平台并定位')
    toast.clearLater('已新建切图项目', 800)
    vi.advanceTimersByTime(800)
    expect(toast.text.value).toBe('')

    toast.show('已新建切图项目')
    toast.clearLater('已新建切图项目', 800)
    toast.show('已复制到剪贴板')
    vi.advanceTimersByTime(800)
    expect(toast.text.value).toBe('已复制到剪贴板')
  })

  test('every timer ends with the scope that made the toast', () => {
    const { scope, toast } = inScope(SETTINGS_TOAST)
    toast.show('一')
    toast.show('二')
    toast.clearLater('二', 500)
    expect(vi.getTimerCount()).toBe(3)
    scope.stop()
    expect(vi.getTimerCount()).toBe(0)
  })
})
