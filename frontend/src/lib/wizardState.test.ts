import { describe, expect, test } from 'vitest'
import { MAP_PROVIDER_STORAGE, MAX_ZOOM_STORAGE, MIN_ZOOM_STORAGE } from './storageKeys'
import { freshWizardState, newProjectState, type WizardState } from './wizardState'

const reader = (entries: Record<string, string>) => (key: string) => entries[key] ?? null

describe('a fresh wizard', () => {
  test.each([
    [{}, 'amap', 12, 18],
    [{ [MAP_PROVIDER_STORAGE]: 'tencent', [MIN_ZOOM_STORAGE]: '9', [MAX_ZOOM_STORAGE]: '16' }, 'tencent', 9, 16],
    [{ [MAP_PROVIDER_STORAGE]: 'bing', [MIN_ZOOM_STORAGE]: 'x', [MAX_ZOOM_STORAGE]: '' }, 'amap', 12, 18],
  ])('reads the platform and the zoom range from %j', (stored, platform, minZoom, maxZoom) => {
    const s = freshWizardState(reader(stored))
    expect([s.step, s.furthest, s.platform, s.options.minZoom, s.options.maxZoom, s.options.outputDir]).toEqual([
      1,
      1,
      platform,
      minZoom,
      maxZoom,
      '',
    ])
  })

  test('every wizard gets its own lists and options', () => {
    const a = freshWizardState(reader({}))
    const b = freshWizardState(reader({}))
    expect(a.hits).not.toBe(b.hits)
    expect(a.options).not.toBe(b.options)
  })
})

// A wizard far into a project: every field differs from a fresh one.
function usedWizard(): WizardState {
  return {
    step: 7,
    furthest: 7,
    platform: 'tianditu',
    center: { lon: 120.1, lat: 30.2, label: '西湖', zoom: 15 },
    image: { path: '/maps/park.png', width: 800, height: 600, previewDataUrl: 'data:image/png;base64,AA' },
    bounds: { swLat: 30, swLon: 120, neLat: 30.01, neLon: 120.01 },
    options: { outputDir: '/out/park', minZoom: 14, maxZoom: 17, tileSize: 512, format: 'webp', jpegQuality: 80, pathTemplate: '{z}/{x}/{y}.{ext}' },
    projectName: 'Xi-Hu-Park',
    cutting: true,
    cutStarting: true,
    cutProgress: { done: 3, total: 9, zoom: 15, message: '切图中', phase: 'tiles', percent: 50 },
    cutResult: { outputDir: '/out/park' } as WizardState['cutResult'],
    imageLoading: true,
    imageProgress: { percent: 40, message: '解码' },
    uploading: true,
    uploadId: 'page-0011223344556677',
    cloudCredentialsMissing: true,
    uploadProgress: { done: 1, total: 2, current: 'a', percent: 50, message: '' },
    uploadResult: { uploaded: 1, failed: 1, total: 2, baseUrl: null, sampleUrl: null, message: '失败' },
    uploadError: '失败',
    error: '出错',
    moreMenuOpen: true,
    newProjectPending: false,
    restoring: true,
    keyword: '西湖',
    lonText: '120.1',
    latText: '30.2',
    searching: true,
    hits: [{ name: '西湖', address: '杭州', lon: 120.1, lat: 30.2 }],
    editedKey: 'abc',
    keySaved: true,
    keyPanelOpen: true,
    keyFieldFocused: true,
    previewNote: '/out/park/preview.html',
  }
}

// What "新建切图项目" starts again, and what it leaves as the user set it up.
const STARTED_AGAIN: (keyof WizardState)[] = [
  'step',
  'furthest',
  'center',
  'image',
  'bounds',
  'cutResult',
  'cutProgress',
  'imageProgress',
  'imageLoading',
  'error',
  'keyword',
  'hits',
  'uploadId',
  'cloudCredentialsMissing',
  'uploadProgress',
  'uploadResult',
  'uploadError',
  'projectName',
  'moreMenuOpen',
  'previewNote',
]
const KEPT: (keyof WizardState)[] = [
  'platform',
  'lonText',
  'latText',
  'editedKey',
  'keySaved',
  'keyPanelOpen',
  'keyFieldFocused',
  // work under way goes on (a new project is refused while an upload runs)
  'cutting',
  'cutStarting',
  'uploading',
  'restoring',
  'searching',
]

describe('a new project', () => {
  const used = usedWizard()
  const fresh = freshWizardState(reader({ [MAP_PROVIDER_STORAGE]: 'amap', [MIN_ZOOM_STORAGE]: '3' }))
  const next = newProjectState(used, fresh)

  test.each(STARTED_AGAIN)('starts %s again as in a fresh wizard', (field) => {
    expect(next[field]).toEqual(fresh[field])
  })

  test.each(KEPT)('keeps %s', (field) => {
    expect(next[field]).toEqual(used[field])
  })

  test('keeps the cut options but the output folder, and asks for a new output folder', () => {
    expect(next.options).toEqual({ ...used.options, outputDir: '' })
    expect(next.options).not.toBe(used.options)
    expect(next.newProjectPending).toBe(true)
  })

  test('every field of the state is either started again or kept', () => {
    const told = new Set<string>([...STARTED_AGAIN, ...KEPT, 'options', 'newProjectPending'])
    expect(Object.keys(fresh).filter((k) => !told.has(k))).toEqual([])
    expect(Object.keys(next).sort()).toEqual(Object.keys(fresh).sort())
  })
})
