import { describe, expect, it } from 'vitest'
import { wrappedStop } from './dialogFocus'

describe('wrappedStop', () => {
  const stops = ['close', 'notes', 'check', 'update'] as const
  it.each([
    // current, backwards, where Tab goes (null: the browser's own next stop)
    ['update', false, 'close'],
    ['close', true, 'update'],
    ['notes', false, null],
    ['check', true, null],
    [null, false, 'close'], // focus on the dialog itself, or left outside it
    [null, true, 'update'],
    ['elsewhere', false, 'close'],
    ['elsewhere', true, 'update'],
  ] as const)('from %s (backwards: %s) to %s', (current, backwards, expected) => {
    expect(wrappedStop<string>(stops, current, backwards)).toBe(expected)
  })

  it('a single stop keeps the focus in both directions', () => {
    expect(wrappedStop(['only'], 'only', false)).toBe('only')
    expect(wrappedStop(['only'], 'only', true)).toBe('only')
  })

  it('no stops: nothing to move to', () => {
    expect(wrappedStop([], null, false)).toBeNull()
  })
})
