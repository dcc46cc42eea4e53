// The base tile layer that each platform shows in the page's maps.

import L from 'leaflet'
import { currentMapKeys } from './mapKeys'
import { baseLayerDefs } from './tileLayers'

// Makes the platform's base layer (a group for Tianditu's two layers), adds it to the map and
// returns it. The keys are read at this moment.
export function baseLayerFor(map: L.Map, platformId: string): L.Layer {
  const defs = baseLayerDefs(platformId, currentMapKeys().tiandituKey)
  const layers = defs.map((d) => L.tileLayer(d.url, d.options))
  const layer: L.Layer = layers.length === 1 ? layers[0] : L.layerGroup(layers)
  layer.addTo(map)
  return layer
}
