// Keeps Tab inside a modal dialog: from its last control Tab goes to the first, from its first
// (or from the dialog itself) Shift+Tab goes to the last.

// What Tab can stop at inside a dialog (hidden and disabled ones are filtered out by the caller).
export const TABBABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

// Where Tab should go instead of the browser's next stop: the first or last of `stops`, or null
// when the browser's own move stays inside (or there is nowhere to go).
export function wrappedStop<T>(stops: readonly T[], current: T | null, backwards: boolean): T | null {
  if (stops.length === 0) return null
  const at = current === null ? -1 : stops.indexOf(current)
  if (backwards) return at <= 0 ? stops[stops.length - 1] : null
  return at === -1 || at === stops.length - 1 ? stops[0] : null
}
