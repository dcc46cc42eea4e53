// Removing a Leaflet map that may still be moving. Leaflet ends a zoom animation from a timer
// (and a transition end) that map.remove() does not clear; the late end then moves panes that no
// longer exist ("Cannot read properties of undefined (reading '_leaflet_pos')"). So the zoom
// animation is marked as over and the pan and fly animations are stopped before the removal.

import type L from 'leaflet'

export function removeMap(map: L.Map): void {
  const inner = map as unknown as { _animatingZoom?: boolean }
  inner._animatingZoom = false
  map.stop()
  map.remove()
}
