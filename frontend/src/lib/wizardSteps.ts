// The cut wizard's seven steps and the rules for moving between them.

import { isValidBounds, type Bounds } from './bounds'

export interface WizardStep {
  n: number
  short: string
  long: string
}

export const wizardSteps: readonly WizardStep[] = [
  { n: 1, short: '平台', long: '选择地图平台' },
  { n: 2, short: '定位', long: '定位中心坐标' },
  { n: 3, short: '手绘图', long: '上传手绘图' },
  { n: 4, short: '校准', long: '范围校准' },
  { n: 5, short: '参数', long: '切图参数' },
  { n: 6, short: '切图', long: '正在切图' },
  { n: 7, short: '完成', long: '完成导出' },
]

// What the step rules look at.
export interface StepFacts {
  step: number
  furthest: number
  hasCenter: boolean
  hasImage: boolean
  bounds: Bounds | null
  cutting: boolean
  hasResult: boolean
}

export type StepMove = { ok: true; step: number } | { ok: false; message: string }

// Where `goToStep` (n) leads, or its refusal text.
export function stepMove(n: number, f: StepFacts): StepMove {
  if (n === 6) {
    if (f.cutting) return { ok: true, step: 6 }
    if (f.hasResult) return { ok: true, step: 7 }
    return { ok: false, message: '请先在切图参数页开始切图' }
  }
  if (n === 7) return f.hasResult ? { ok: true, step: 7 } : { ok: false, message: '尚未完成切图导出' }
  const pre = preconditionFailure(n, f)
  return pre ? { ok: false, message: pre } : { ok: true, step: n }
}

function preconditionFailure(n: number, f: StepFacts): string | null {
  if (n >= 3 && !f.hasCenter) return '请先定位中心坐标'
  if (n >= 4 && !f.hasImage) return '请先上传手绘图'
  if (n >= 5 && !isValidBounds(f.bounds)) return '请设置西南角 SW 与东北角 NE 切图范围'
  return null
}

export function stepClickable(n: number, f: StepFacts): boolean {
  if (!Number.isInteger(n) || n < 1 || n > 7 || n === f.step) return false
  if (f.cutting && n !== 6) return false
  if (n === 6) return f.cutting || f.hasResult
  if (n === 7) return f.hasResult
  if (preconditionFailure(n, f)) return false
  return n <= f.furthest || f.hasResult
}

// How far the step bar's track is filled, as a whole percentage.
export function stepTrackPercent(step: number): number {
  const s = Math.min(7, Math.max(1, step))
  return Math.round(((s - 1) / 6) * 100)
}
