// The zoom that one wheel event asks for: small pixel deltas zoom by a fraction of a level,
// everything else by one level; none for a delta of 0.

export function wheelZoomTarget(zoom: number, deltaY: number, deltaMode: number): number | null {
  if (deltaY === 0) return null
  if (deltaMode === 0 && Math.abs(deltaY) < 50) return zoom - deltaY / 180
  return deltaY > 0 ? zoom - 1 : zoom + 1
}
