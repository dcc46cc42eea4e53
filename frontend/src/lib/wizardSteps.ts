// The cut wizard's seven steps and the rules for moving between them.

import { isValidBounds, type Bounds } from './bounds'

// The steps by name.
export const STEP = {
  platform: 1,
  locate: 2,
  image: 3,
  calibrate: 4,
  options: 5,
  cutting: 6,
  result: 7,
} as const

export interface WizardStep {
  n: number
  short: string
  long: string
}

export const wizardSteps: readonly WizardStep[] = [
  { n: STEP.platform, short: '平台', long: '选择地图平台' },
  { n: STEP.locate, short: '定位', long: '定位中心坐标' },
  { n: STEP.image, short: '手绘图', long: '上传手绘图' },
  { n: STEP.calibrate, short: '校准', long: '范围校准' },
  { n: STEP.options, short: '参数', long: '切图参数' },
  { n: STEP.cutting, short: '切图', long: '正在切图' },
  { n: STEP.result, short: '完成', long: '完成导出' },
]

// What the step rules look at.
export interface StepFacts {
  step: number
  furthest: number
  hasCenter: boolean
  hasImage: boolean
  bounds: Bounds | null
  cutting: boolean
  // The cut is asked of the core but not yet under way: no step is offered until the core
  // takes it on (then step 6) or refuses it (the step stays).
  cutStarting?: boolean
  hasResult: boolean
}

export type StepMove = { ok: true; step: number } | { ok: false; message: string }

// Where `goToStep` (n) leads, or its refusal text.
export function stepMove(n: number, f: StepFacts): StepMove {
  if (n === STEP.cutting) {
    if (f.cutting) return { ok: true, step: STEP.cutting }
    if (f.hasResult) return { ok: true, step: STEP.result }
    return { ok: false, message: '请先在切图参数页开始切图' }
  }
  if (n === STEP.result) return f.hasResult ? { ok: true, step: STEP.result } : { ok: false, message: '尚未完成切图导出' }
  const pre = preconditionFailure(n, f)
  return pre ? { ok: false, message: pre } : { ok: true, step: n }
}

function preconditionFailure(n: number, f: StepFacts): string | null {
  if (n >= STEP.image && !f.hasCenter) return '请先定位中心坐标'
  if (n >= STEP.calibrate && !f.hasImage) return '请先上传手绘图'
  if (n >= STEP.options && !isValidBounds(f.bounds)) return '请设置西南角 SW 与东北角 NE 切图范围'
  return null
}

export function stepClickable(n: number, f: StepFacts): boolean {
  if (!Number.isInteger(n) || n < STEP.platform || n > STEP.result || n === f.step) return false
  if (f.cutStarting) return false
  if (f.cutting && n !== STEP.cutting) return false
  if (n === STEP.cutting) return f.cutting || f.hasResult
  if (n === STEP.result) return f.hasResult
  if (preconditionFailure(n, f)) return false
  return n <= f.furthest || f.hasResult
}

// How far the step bar's track is filled, as a whole percentage.
export function stepTrackPercent(step: number): number {
  const s = Math.min(STEP.result, Math.max(STEP.platform, step))
  return Math.round(((s - STEP.platform) / (STEP.result - STEP.platform)) * 100)
}
