import { describe, expect, it } from 'vitest'
import { keyTestMessage, readZoom, zoomText } from './mapSettings'

describe('map settings', () => {
  it.each([
    [null, 12, 12],
    ['', 12, 12],
    ['  ', 18, 18],
    ['3', 12, 3],
    ['25', 18, 25],
    ['abc', 12, 12],
  ])('stored zoom %j reads as %d', (text, fallback, value) => {
    expect(readZoom(text, fallback)).toBe(value)
  })

  it.each([
    [25, '25'],
    [3, '3'],
    ['', ''],
    [null, ''],
  ])('zoom field %j is stored as %j', (value, text) => {
    expect(zoomText(value)).toBe(text)
  })

  const place = (name: string) => ({ name, address: '', lon: 116.39, lat: 39.91 })

  it.each([
    ['own key', { places: [place('故宫博物院'), place('故宫')], message: '' }, false, Infinity, '验证成功：找到「故宫博物院」等 2 条'],
    ['shared key', { places: [place('故宫博物院')], message: '' }, true, 96, '验证成功：找到「故宫博物院」等 1 条（体验 Key，今日剩余 96/100）'],
    ['no place, message', { places: [], message: '天地图 Key 无效' }, true, 99, '天地图 Key 无效'],
    ['no place, no message', { places: [], message: '' }, false, Infinity, '无结果（请检查域名白名单）'],
  ])('key test text: %s', (_name, reply, usingDefault, remaining, text) => {
    expect(keyTestMessage(reply, usingDefault, remaining, 100)).toBe(text)
  })
})
