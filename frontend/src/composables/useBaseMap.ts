// The life of a page map over the platform's base tiles, shared by the location and calibration
// maps: the map made in the component's container with the page's wheel zoom and the platform's
// base layer; the base layer replaced when the platform changes; re-measures after the first
// layout and whenever the container changes size; the map removed with the component. Pending
// re-measures show as `settling` (composables/useSettling), which the component also uses for
// its own later work.

import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'
import L from 'leaflet'
import { baseLayerFor } from '../lib/baseLayers'
import { removeMap } from '../lib/mapRemoval'
import { installWheelZoom } from '../lib/wheelZoom'
import { useSettling } from './useSettling'

// Leaflet's handlers that a re-measure turns on again.
export type MapHandler = 'dragging' | 'touchZoom' | 'doubleClickZoom' | 'boxZoom' | 'keyboard'

export interface BaseMapSetup {
  container: Ref<HTMLElement | null>
  provider: () => string
  handlers: readonly MapHandler[]
  // The component's own clean-up, while the map still exists.
  beforeRemove?: () => void
}

export function useBaseMap(setup: BaseMapSetup) {
  let map: L.Map | null = null
  let baseLayer: L.Layer | null = null
  let removeWheel: (() => void) | null = null
  let observer: ResizeObserver | null = null
  const { settling, afterFrame, later } = useSettling()

  // The map's size read again from its container, and its handlers on again.
  function remeasure() {
    if (!map) return
    map.invalidateSize({ animate: false })
    for (const handler of setup.handlers) map[handler].enable()
  }

  // Makes the map with the platform's base layer. Once the page is laid out it is re-measured at
  // once, after a frame and 120 ms later (`afterLayout` runs then too), and from then on it
  // follows its container's size.
  function create(options: L.MapOptions, afterLayout?: () => void): L.Map {
    const made = L.map(setup.container.value!, options)
    map = made
    removeWheel = installWheelZoom(made)
    baseLayer = baseLayerFor(made, setup.provider())
    nextTick(() => {
      remeasure()
      afterFrame(() => remeasure())
      later(() => remeasure(), 120)
      afterLayout?.()
      observer = new ResizeObserver(() => map?.invalidateSize({ animate: false }))
      if (setup.container.value) observer.observe(setup.container.value)
    })
    return made
  }

  watch(setup.provider, (id) => {
    if (!map) return
    if (baseLayer) map.removeLayer(baseLayer)
    baseLayer = baseLayerFor(map, id)
    remeasure()
  })

  onBeforeUnmount(() => {
    setup.beforeRemove?.()
    removeWheel?.()
    observer?.disconnect()
    if (map) removeMap(map)
    map = null
  })

  return { create, current: () => map, remeasure, settling, afterFrame, later }
}
