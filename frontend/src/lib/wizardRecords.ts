// The records the cut wizard sends to the core and reads back from the cut history: the cut
// request, the project snapshot, the history item, and a cut result rebuilt from an item.

import { cornerControlPoints, isValidBounds, boundsOfPoints, type Bounds, type ControlPoint } from './bounds'
import { readPlatformId, type PlatformId } from './platforms'
import { defaultProjectName, sanitizeProjectName } from './outputNames'

export interface MapCenter {
  lon: number
  lat: number
  label: string
  zoom?: number
}

export interface ImageInfo {
  path: string
  width: number
  height: number
  previewDataUrl: string
}

// Values as they stand in the option fields: a number, or the text of a field without one.
export interface CutOptionsState {
  outputDir: string
  minZoom: number | string
  maxZoom: number | string
  tileSize: number
  format: string
  jpegQuality: number | string
  pathTemplate: string
}

export interface CutResult {
  outputDir: string
  tilesWritten: number
  minZoom: number
  maxZoom: number
  tileSize: number
  format: string
  pathTemplate: string
  centerLon: number | null
  centerLat: number | null
  bounds: number[]
  previewHtml: string
  mapProvider: string
}

export interface ProjectRecord {
  version: 3
  imagePath: string
  outputDir: string
  points: ControlPoint[]
  bounds?: Bounds
  center?: MapCenter
  mapProvider: string
  options: {
    minZoom: number | string
    maxZoom: number | string
    tileSize: number
    format: string
    jpegQuality: number | string
    pathTemplate: string
    mapProvider: string
  }
}

export const DEFAULT_PATH_TEMPLATE = '{z}/{x}_{y}.{ext}'

export function initialCutOptions(minZoomText: string | null, maxZoomText: string | null): CutOptionsState {
  const num = (text: string | null, fallback: number) => {
    if (text == null || text.trim() === '') return fallback
    const v = Number(text)
    return Number.isFinite(v) ? v : fallback
  }
  return {
    outputDir: '',
    minZoom: num(minZoomText, 12),
    maxZoom: num(maxZoomText, 18),
    tileSize: 256,
    format: 'png',
    jpegQuality: 100,
    pathTemplate: DEFAULT_PATH_TEMPLATE,
  }
}

export interface WizardSnapshot {
  image: ImageInfo | null
  bounds: Bounds | null
  center: MapCenter | null
  platform: string
  options: CutOptionsState
}

export function buildProjectRecord(s: WizardSnapshot): ProjectRecord | null {
  if (!s.image) return null
  const record: ProjectRecord = {
    version: 3,
    imagePath: s.image.path,
    outputDir: s.options.outputDir,
    points: isValidBounds(s.bounds) ? cornerControlPoints(s.bounds, s.image.width, s.image.height) : [],
    mapProvider: s.platform,
    options: {
      minZoom: s.options.minZoom,
      maxZoom: s.options.maxZoom,
      tileSize: s.options.tileSize,
      format: s.options.format,
      jpegQuality: s.options.jpegQuality,
      pathTemplate: s.options.pathTemplate,
      mapProvider: s.platform,
    },
  }
  if (s.bounds) record.bounds = { swLat: s.bounds.swLat, swLon: s.bounds.swLon, neLat: s.bounds.neLat, neLon: s.bounds.neLon }
  if (s.center) record.center = { ...s.center }
  return record
}

// The `req` of `start_cut`. Field values go as they stand; the core checks them.
export function buildCutRequest(s: WizardSnapshot & { image: ImageInfo }): Record<string, unknown> {
  const req: Record<string, unknown> = {
    points: isValidBounds(s.bounds) ? cornerControlPoints(s.bounds, s.image.width, s.image.height) : [],
    imageWidth: s.image.width,
    imageHeight: s.image.height,
    options: {
      imagePath: s.image.path,
      outputDir: s.options.outputDir,
      minZoom: s.options.minZoom,
      maxZoom: s.options.maxZoom,
      tileSize: s.options.tileSize,
      format: s.options.format,
      jpegQuality: s.options.jpegQuality,
      pathTemplate: s.options.pathTemplate,
      mapProvider: s.platform,
    },
  }
  if (s.bounds) req.bounds = { swLat: s.bounds.swLat, swLon: s.bounds.swLon, neLat: s.bounds.neLat, neLon: s.bounds.neLon }
  return req
}

export function historyTitle(centerLabel: string | null | undefined, outputDir: string | null | undefined): string {
  const label = (centerLabel ?? '').trim()
  if (label !== '') return label
  const segments = (outputDir ?? '').split(/[/\\]/).filter((p) => p !== '')
  return segments.length > 0 ? segments[segments.length - 1] : '切图结果'
}

export function buildHistoryItem(
  s: WizardSnapshot,
  result: CutResult,
): Record<string, unknown> | null {
  const project = buildProjectRecord(s)
  if (!project) return null
  return {
    id: '',
    createdAt: '',
    title: historyTitle(s.center?.label, result.outputDir),
    imagePath: project.imagePath,
    outputDir: result.outputDir,
    previewHtml: result.previewHtml,
    tilesWritten: result.tilesWritten,
    minZoom: result.minZoom,
    maxZoom: result.maxZoom,
    tileSize: result.tileSize,
    format: result.format,
    mapProvider: result.mapProvider || s.platform,
    pathTemplate: result.pathTemplate || s.options.pathTemplate,
    project,
    result,
  }
}

// ---- Opening a past cut ----

type Json = Record<string, unknown>
const obj = (v: unknown): Json | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : null)
const text = (v: unknown): string => (typeof v === 'string' ? v : '')
const firstText = (...values: unknown[]): string => {
  for (const v of values) if (typeof v === 'string' && v !== '') return v
  return ''
}
const present = (v: unknown): boolean => v !== undefined && v !== null
const firstNumber = <T>(fallback: T, ...values: unknown[]): number | T => {
  for (const v of values) if (present(v)) return v as number
  return fallback
}

// A pending item read from the window's short-lived storage: JSON text of a history item with a
// `project`; anything else is dropped.
export function readPendingItem(raw: string | null): Json | null {
  if (raw == null || raw === '') return null
  let value: unknown
  try {
    value = JSON.parse(raw)
  } catch {
    return null
  }
  const item = obj(value)
  if (!item || !obj(item.project)) return null
  return item
}

export function restoredPlatform(item: Json): PlatformId {
  const project = obj(item.project) ?? {}
  const options = obj(project.options) ?? {}
  return readPlatformId(firstText(project.mapProvider, options.mapProvider, item.mapProvider) || 'amap')
}

export function restoredOutputDir(item: Json): string {
  const project = obj(item.project) ?? {}
  return firstText(project.outputDir, item.outputDir)
}

export function restoredOptions(item: Json, current: CutOptionsState): CutOptionsState {
  const options = obj(obj(item.project)?.options) ?? {}
  const next = { ...current } as Record<string, unknown>
  for (const key of Object.keys(current)) if (key in options) next[key] = options[key]
  return next as unknown as CutOptionsState
}

export function restoredBounds(item: Json): Bounds | null {
  const project = obj(item.project) ?? {}
  const b = obj(project.bounds) as Bounds | null
  if (isValidBounds(b)) return { swLat: b.swLat, swLon: b.swLon, neLat: b.neLat, neLon: b.neLon }
  const points = Array.isArray(project.points) ? (project.points as { lon: number; lat: number }[]) : null
  return boundsOfPoints(points)
}

// The centre to set when the item is opened (always keeping the bounds), or none.
export function restoredCenter(item: Json, bounds: Bounds | null): MapCenter | null {
  const c = obj(obj(item.project)?.center)
  if (c) {
    const center: MapCenter = { lon: Number(c.lon), lat: Number(c.lat), label: text(c.label) }
    if (typeof c.zoom === 'number') center.zoom = c.zoom
    return center
  }
  if (bounds) {
    return {
      lon: (bounds.swLon + bounds.neLon) / 2,
      lat: (bounds.swLat + bounds.neLat) / 2,
      label: text(item.title),
      zoom: 14,
    }
  }
  return null
}

export function rebuildCutResult(
  item: Json,
  options: CutOptionsState,
  center: MapCenter | null,
  bounds: Bounds | null,
  platform: string,
): CutResult {
  const r = obj(item.result) ?? {}
  const rb = Array.isArray(r.bounds) ? (r.bounds as number[]) : null
  return {
    outputDir: firstText(r.outputDir, item.outputDir),
    tilesWritten: firstNumber(0, r.tilesWritten, item.tilesWritten),
    minZoom: firstNumber(options.minZoom, r.minZoom, item.minZoom) as number,
    maxZoom: firstNumber(options.maxZoom, r.maxZoom, item.maxZoom) as number,
    tileSize: firstNumber(options.tileSize, r.tileSize, item.tileSize),
    format: firstText(r.format, item.format, options.format),
    pathTemplate: firstText(r.pathTemplate, item.pathTemplate, options.pathTemplate),
    centerLon: firstNumber(0, r.centerLon, center?.lon),
    centerLat: firstNumber(0, r.centerLat, center?.lat),
    bounds: rb ?? [bounds?.swLon ?? 0, bounds?.swLat ?? 0, bounds?.neLon ?? 0, bounds?.neLat ?? 0],
    previewHtml: firstText(r.previewHtml, item.previewHtml),
    mapProvider: firstText(r.mapProvider, item.mapProvider, platform),
  }
}

// Everything a past cut sets in the wizard besides the image: the platform, the cut options
// with the output folder, the project name, the bounds, the centre (set keeping the bounds) and
// the cut result. `imagePath` is the image to probe again.
export interface RestoredProject {
  imagePath: string
  platform: PlatformId
  options: CutOptionsState
  projectName: string
  bounds: Bounds | null
  center: MapCenter | null
  cutResult: CutResult
}

export function restoreProject(item: Json, current: CutOptionsState, now: Date = new Date()): RestoredProject {
  const project = obj(item.project) ?? {}
  const imagePath = text(project.imagePath)
  const platform = restoredPlatform(item)
  const options = { ...restoredOptions(item, current), outputDir: restoredOutputDir(item) }
  const projectName = sanitizeProjectName(text(item.title)) || defaultProjectName(imagePath, platform, now)
  const bounds = restoredBounds(item)
  const center = restoredCenter(item, bounds)
  const cutResult = rebuildCutResult(item, options, center, bounds, platform)
  return { imagePath, platform, options, projectName, bounds, center, cutResult }
}

// ---- Path templates of the options step ----

export interface TemplateChoice {
  value: string
  label: string
}

export function pathTemplateChoices(current: string): TemplateChoice[] {
  const fixed: TemplateChoice[] = [
    { value: '{z}/{x}_{y}.{ext}', label: '{z}/{x}_{y}.{ext}（如 16/52836_29093.png）' },
    { value: '{z}/{x}/{y}.{ext}', label: '{z}/{x}/{y}.{ext}（如 16/105674/58191.png）' },
  ]
  const t = (current ?? '').trim()
  if (t !== '' && !fixed.some((c) => c.value === current)) return [{ value: current, label: `自定义（${current}）` }, ...fixed]
  return fixed
}

// ---- The centre rule ----

export function centreMoved(old: MapCenter | null, lon: number, lat: number): boolean {
  return !old || Math.abs(old.lon - lon) > 1e-7 || Math.abs(old.lat - lat) > 1e-7
}

export function projectNameProblem(name: string): string | null {
  if (name === '') return '请填写英文项目名称，避免多个项目互相覆盖'
  if (!/^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/.test(name)) return '项目名称仅支持英文、数字、下划线和连字符，并以字母或数字开头'
  return null
}
