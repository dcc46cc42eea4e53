import { describe, expect, test } from 'vitest'
import { hitsForPlatform, searchFailure } from './placeSearch'

describe('search hits', () => {
  const places = [
    { name: 'a', address: 'x', lon: 116.397, lat: 39.909 },
    { name: 'b', address: '', lon: 139.69, lat: 35.69 },
  ]
  test.each(['amap', 'tencent'])('on %s they are converted to GCJ-02 once', (platform) => {
    const hits = hitsForPlatform(places, platform)
    expect(hits[0].lon.toFixed(9)).toBe('116.403243506')
    expect(hits[0].lat.toFixed(9)).toBe('39.910403397')
    expect(hits[1]).toEqual(places[1]) // outside the box
    expect(places[0].lon).toBe(116.397) // the reply is not changed
  })
  test.each(['tianditu', 'osm'])('on %s they are taken as they are', (platform) => {
    expect(hitsForPlatform(places, platform)).toEqual(places)
  })
  test('no places', () => {
    expect(hitsForPlatform(undefined, 'amap')).toEqual([])
  })
})

describe('search failures', () => {
  const advice = '。内置体验 Key 额度不足，请填写自己的天地图 Key。'
  test.each([
    ['天地图 Key 已限流或日配额用尽（x）', true, true],
    ['搜索接口 HTTP 429 Too Many Requests', true, true],
    ['code 302010', true, true],
    ['今日额度不足', true, true],
    ['QUOTA 配额', false, false],
    ['搜索请求失败: timeout', true, false],
  ])('%j with the shared key in use: %s → advice %s', (text, shared, advised) => {
    const r = searchFailure(text, shared)
    expect(r).toEqual({ message: advised ? text + advice : text, openKeyPanel: advised })
  })
})
