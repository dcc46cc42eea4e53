import { describe, expect, it } from 'vitest'
import { applyPageSettings, pageSettings, readPageSettings } from './config'
import { tiandituLinks, tileBases } from './lib/tileBases'
import { baseLayerDefs } from './lib/tileLayers'

const reply = {
  tiandituDefaultKey: ' 0123456789abcdef0123456789abcdef ',
  tiandituTileBase: 'http://127.0.0.1:9/t{s}/',
  amapTileBase: 'http://127.0.0.1:9/amap',
  tencentTileBase: 'http://127.0.0.1:9/qq//',
  osmTileBase: 'http://127.0.0.1:9/osm',
  cosDomain: 'localhost:9',
  productPageUrl: 'http://127.0.0.1:9/site.html',
  tiandituSignupUrl: 'http://127.0.0.1:9/signup',
  tiandituConsoleUrl: 'http://127.0.0.1:9/console',
  pageOriginHost: 'app',
}

describe('page settings', () => {
  it('are empty until the host has answered', () => {
    expect(Object.values(pageSettings()).every((v) => v === '')).toBe(true)
  })

  it.each([
    ['null', null],
    ['a text', 'x'],
    ['an array', [1]],
    ['wrong types', { productPageUrl: 5, cosDomain: null, tiandituTileBase: ['x'] }],
  ])('a reply that is %s gives empty texts', (_name, value) => {
    const settings = readPageSettings(value)
    expect(Object.keys(settings)).toHaveLength(10)
    expect(Object.values(settings).every((v) => v === '')).toBe(true)
  })

  it('reads each text trimmed and ignores other keys', () => {
    const settings = readPageSettings({ ...reply, extra: 'ignored' })
    expect(settings.tiandituDefaultKey).toBe('0123456789abcdef0123456789abcdef')
    expect(settings.productPageUrl).toBe('http://127.0.0.1:9/site.html')
    expect(settings).not.toHaveProperty('extra')
  })

  it('once applied, the tile layers and links follow them', () => {
    applyPageSettings(readPageSettings(reply))
    try {
      expect(tileBases()).toEqual({
        tianditu: 'http://127.0.0.1:9/t{s}',
        amap: 'http://127.0.0.1:9/amap',
        tencent: 'http://127.0.0.1:9/qq',
        osm: 'http://127.0.0.1:9/osm',
      })
      expect(tiandituLinks()).toEqual({ signup: 'http://127.0.0.1:9/signup', console: 'http://127.0.0.1:9/console' })
      expect(baseLayerDefs('amap', '')[0].url).toMatch(/^http:\/\/127\.0\.0\.1:9\/amap\/appmaptile\?/)
    } finally {
      applyPageSettings(readPageSettings(null))
    }
  })
})
