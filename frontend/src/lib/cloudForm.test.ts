import { describe, expect, it } from 'vitest'
import {
  cloudCredentialsSaved,
  cloudFormFromReply,
  cloudSettingsToSave,
  COS_REGIONS,
  cosRegionChoices,
  cosUploadAddress,
  defaultCloudForm,
} from './cloudForm'

describe('cloud settings form', () => {
  it('fills each field from the reply, or its default when empty or missing', () => {
    const form = cloudFormFromReply({
      provider: 'qiniu',
      keyPrefix: 'maps',
      qiniuSecretKey: 's3cret',
      qiniuZone: '',
      cosRegion: '',
      cosBucket: 7,
      other: 'x',
    })
    expect(form).toEqual({ ...defaultCloudForm(), provider: 'qiniu', keyPrefix: 'maps', qiniuSecretKey: 's3cret' })
    expect(form.qiniuZone).toBe('z0')
    expect(form.cosRegion).toBe('ap-guangzhou')
  })

  it.each([null, 'text', [], { provider: 'COS' }])('a reply %j leaves the defaults', (reply) => {
    expect(cloudFormFromReply(reply)).toEqual(defaultCloudForm())
  })

  it('saves every text trimmed, both providers included, and an empty zone as z0', () => {
    const form = {
      ...defaultCloudForm(),
      provider: 'qiniu' as const,
      keyPrefix: ' maps ',
      qiniuAccessKey: ' ak ',
      qiniuSecretKey: '\tsk\n',
      qiniuZone: '  ',
      cosSecretId: ' id ',
      cosRegion: ' ',
      cosDomain: ' https://cdn.example.com ',
    }
    expect(cloudSettingsToSave(form)).toEqual({
      provider: 'qiniu',
      keyPrefix: 'maps',
      qiniuAccessKey: 'ak',
      qiniuSecretKey: 'sk',
      qiniuBucket: '',
      qiniuDomain: '',
      qiniuZone: 'z0',
      cosSecretId: 'id',
      cosSecretKey: '',
      cosBucket: '',
      cosRegion: '',
      cosDomain: 'https://cdn.example.com',
    })
    expect(form.keyPrefix).toBe(' maps ') // the form itself is left as typed
  })

  it.each([
    ['ap-guangzhou', null],
    ['', null],
    ['   ', null],
    ['ap-fantasy-9', '自定义（ap-fantasy-9）'],
    [' ap-x ', '自定义（ap-x）'],
  ])('region %j', (region, custom) => {
    const choices = cosRegionChoices(region)
    if (custom === null) {
      expect(choices).toBe(COS_REGIONS)
    } else {
      expect(choices[0].label).toBe(custom)
      expect(choices.slice(1)).toEqual(COS_REGIONS)
    }
  })

  it('lists Guangzhou first and each region once', () => {
    expect(COS_REGIONS[0]).toEqual({ value: 'ap-guangzhou', label: '中国大陆 · 广州（ap-guangzhou）' })
    expect(COS_REGIONS.map((r) => r.value)).toContain('eu-moscow')
    expect(new Set(COS_REGIONS.map((r) => r.value)).size).toBe(COS_REGIONS.length)
  })

  it.each([
    ['ap-beijing', 'https://<Bucket>.cos.ap-beijing.myqcloud.com'],
    ['', 'https://<Bucket>.cos.ap-guangzhou.myqcloud.com'],
  ])('upload address for %j', (region, address) => {
    expect(cosUploadAddress(region, 'myqcloud.com')).toBe(address)
  })
})

describe('saved credentials', () => {
  const cos = { provider: 'cos', cosSecretId: 'AKID', cosSecretKey: 'sk', cosBucket: 'b-1250000000', cosRegion: 'ap-test' }
  const qiniu = { provider: 'qiniu', qiniuAccessKey: 'ak', qiniuSecretKey: 'sk', qiniuBucket: 'qb' }
  it.each([
    [cos, true],
    [{ ...cos, cosSecretKey: '' }, false],
    [{ ...cos, cosRegion: '  ' }, false],
    [{ ...cos, cosBucket: undefined }, false],
    [{ ...cos, provider: 'qiniu' }, false],
    [qiniu, true],
    [{ ...qiniu, qiniuBucket: ' \t' }, false],
    [{ ...qiniu, provider: 'cos' }, false],
    [{ ...qiniu, qiniuDomain: '' }, true],
    [null, false],
    ['cos', false],
  ])('%j: %s', (reply, saved) => {
    expect(cloudCredentialsSaved(reply)).toBe(saved)
  })
})
