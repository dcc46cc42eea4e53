// Leaflet's default marker images, carried in the page as data URLs (the bundler inlines them),
// instead of Leaflet guessing an image folder from its stylesheet.

import L from 'leaflet'
import iconUrl from 'leaflet/dist/images/marker-icon.png'
import iconRetinaUrl from 'leaflet/dist/images/marker-icon-2x.png'
import shadowUrl from 'leaflet/dist/images/marker-shadow.png'

let fixed = false

export function fixMarkerIcons(): void {
  if (fixed) return
  fixed = true
  delete (L.Icon.Default.prototype as unknown as { _getIconUrl?: unknown })._getIconUrl
  L.Icon.Default.mergeOptions({ iconUrl, iconRetinaUrl, shadowUrl })
}

export function defaultMarkerIcon(): L.Icon.Default {
  fixMarkerIcons()
  return new L.Icon.Default()
}
