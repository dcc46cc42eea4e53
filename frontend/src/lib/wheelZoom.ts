// The page maps' wheel zoom: small pixel deltas zoom by a fraction, everything else by one level,
// always around the pointer.

import L from 'leaflet'
import { wheelZoomTarget } from './zoomSteps'

export function installWheelZoom(map: L.Map): () => void {
  const container = map.getContainer()
  map.scrollWheelZoom.disable()
  L.DomEvent.disableScrollPropagation(container)
  container.style.overscrollBehavior = 'contain'
  const onWheel = (event: WheelEvent) => {
    event.preventDefault()
    event.stopPropagation()
    const target = wheelZoomTarget(map.getZoom(), event.deltaY, event.deltaMode)
    if (target === null) return
    const point = map.mouseEventToContainerPoint(event as unknown as MouseEvent)
    map.setZoomAround(point, target)
  }
  container.addEventListener('wheel', onWheel, { capture: true, passive: false })
  return () => container.removeEventListener('wheel', onWheel, { capture: true } as EventListenerOptions)
}
