import { describe, expect, test } from 'vitest'
import { formatCoordinate, formatLatLon, parseLatLonText, readLonLatFields, readNumberText } from './latLonText'
import { wheelZoomTarget } from './zoomSteps'
import { baseLayerDefs, percentEncode } from './tileLayers'

describe('coordinate text', () => {
  test.each([
    ['39.9, 116.4', { lat: 39.9, lon: 116.4 }],
    ['39.9，116.4', { lat: 39.9, lon: 116.4 }],
    ['39.9 116.4', { lat: 39.9, lon: 116.4 }],
    ['  39.9 ,,  116.4  ', { lat: 39.9, lon: 116.4 }],
    ['116.4, 39.9', { lat: 39.9, lon: 116.4 }],
    ['116.4，39.9, 7', { lat: 39.9, lon: 116.4 }],
    ['-33.9, -70.6', { lat: -33.9, lon: -70.6 }],
    ['120, 100', null],
    ['39.9', null],
    ['', null],
    ['   ', null],
    ['39.9, east', null],
    ['abc def', null],
    ['39.9, Infinity', null],
  ])('%j reads as %j', (text, expected) => {
    expect(parseLatLonText(text)).toEqual(expected)
  })

  test('formatLatLon writes six decimals', () => {
    expect(formatLatLon(39.9, 116.4)).toBe('39.900000, 116.400000')
    expect(formatLatLon(-0.0000004, 1.23456789)).toBe('-0.000000, 1.234568')
  })

  test.each([
    [116.4032435, '116.403244'],
    [39.9, '39.9'],
    [120, '120'],
    [-0.5, '-0.5'],
  ])('coordinate field text of %f is %s', (v, expected) => {
    expect(formatCoordinate(v)).toBe(expected)
  })

  test.each([
    ['', null],
    ['  ', null],
    ['0', 0],
    [' 12.5 ', 12.5],
    ['1e3', 1000],
    ['abc', null],
    ['Infinity', null],
  ])('readNumberText(%j) is %j (blank is not 0)', (text, expected) => {
    expect(readNumberText(text)).toBe(expected)
  })

  test.each([
    ['116.397428', '39.90923', { ok: true, lon: 116.397428, lat: 39.90923 }],
    ['', '', { ok: false, message: '请输入有效的经度、纬度' }],
    ['116.4', '', { ok: false, message: '请输入有效的经度、纬度' }],
    ['', '0', { ok: false, message: '请输入有效的经度、纬度' }],
    ['x', '39', { ok: false, message: '请输入有效的经度、纬度' }],
    ['200', '39', { ok: false, message: '经纬度超出范围' }],
    ['116', '-91', { ok: false, message: '经纬度超出范围' }],
    ['0', '0', { ok: true, lon: 0, lat: 0 }],
  ])('fields %j, %j', (lon, lat, expected) => {
    expect(readLonLatFields(lon, lat)).toEqual(expected)
  })
})

describe('wheel zoom', () => {
  test.each([
    [12, 120, 0, 11],
    [12, -120, 0, 13],
    [12, -30, 0, 12 + 1 / 6],
    [12, 30, 0, 12 - 1 / 6],
    [12, 49, 0, 12 - 49 / 180],
    [12, 50, 0, 11],
    [12, 3, 1, 11],
    [12, -3, 1, 13],
    [12, 1, 2, 11],
    [12, 0, 0, null],
  ])('zoom %f, deltaY %f, mode %i → %s', (z, dy, mode, expected) => {
    const target = wheelZoomTarget(z, dy, mode)
    if (expected === null) expect(target).toBeNull()
    else expect(target).toBeCloseTo(expected, 12)
  })
})

describe('base layers', () => {
  const bases = { tianditu: 'https://t{s}.td.test', amap: 'https://wr0{s}.amap.test', tencent: 'https://rt{s}.qq.test', osm: 'https://osm.test' }

  test('amap: one layer of road tiles on four hosts, no key', () => {
    const [layer, ...rest] = baseLayerDefs('amap', 'secret', bases)
    expect(rest).toEqual([])
    expect(layer.url).toBe('https://wr0{s}.amap.test/appmaptile?lang=zh_cn&size=1&scale=1&style=8&x={x}&y={y}&z={z}')
    expect(layer.options).toMatchObject({ subdomains: '1234', maxZoom: 18, attribution: '© 高德地图' })
    expect(layer.url).not.toContain('secret')
  })

  test.each(['tencent', 'osm', ''])('%j: Tencent tiles with rows from the south', (id) => {
    const [layer] = baseLayerDefs(id, '', bases)
    expect(layer.url).toBe('https://rt{s}.qq.test/tile?z={z}&x={x}&y={y}&styleid=1&scene=0')
    expect(layer.options).toMatchObject({ subdomains: '0123', tms: true, maxZoom: 18, attribution: '© 腾讯地图' })
  })

  test('tianditu with a key: vector and labels, key encoded as a layer option', () => {
    const layers = baseLayerDefs('tianditu', ' a&b#c{x}d ', bases)
    expect(layers.map((l) => l.url)).toEqual([
      'https://t{s}.td.test/DataServer?T=vec_w&x={x}&y={y}&l={z}&tk={tk}',
      'https://t{s}.td.test/DataServer?T=cva_w&x={x}&y={y}&l={z}&tk={tk}',
    ])
    expect(layers[0].options).toMatchObject({ subdomains: '01234567', maxZoom: 18, attribution: '© 国家基础地理信息中心 · 天地图', tk: 'a%26b%23c%7Bx%7Dd' })
    expect(layers[1].options.attribution).toBeUndefined()
    expect(layers[1].options.tk).toBe('a%26b%23c%7Bx%7Dd')
  })

  test.each(['', '   '])('tianditu without a key (%j): OpenStreetMap', (key) => {
    const layers = baseLayerDefs('tianditu', key, bases)
    expect(layers).toEqual([{ url: 'https://osm.test/{z}/{x}/{y}.png', options: { maxZoom: 19, attribution: '&copy; OpenStreetMap' } }])
  })

  test.each([
    ['abc-._~XYZ09', 'abc-._~XYZ09'],
    ['a b+c/d?', 'a%20b%2Bc%2Fd%3F'],
    ['天', '%E5%A4%A9'],
  ])('percentEncode(%j)', (text, expected) => {
    expect(percentEncode(text)).toBe(expected)
  })
})
