// What the wizard's step screens share: the wizard's state and its operations.

import type { InjectionKey } from 'vue'
import type { KeyStatus } from '../../lib/mapKeys'
import type { WizardState } from '../../lib/wizardState'

export type { Place } from '../../lib/placeSearch'
export type { UploadResult, WizardState } from '../../lib/wizardState'

// The key store's values as the steps show them.
export interface KeyView {
  tiandituKey: string
  storedTiandituKey: string
  hasCustomKey: boolean
  usingDefaultKey: boolean
  hasTiandituKey: boolean
  defaultRemaining: number
  defaultQuotaHint: string
  dailyQuota: number
  keyStatus: KeyStatus
  keyPlaceholder: string
  hasSharedKey: boolean
}

export interface Wizard {
  state: WizardState
  keys: () => KeyView
  goToStep(n: number): void
  setCenter(center: { lon: number; lat: number; label: string; zoom?: number }, keepBounds?: boolean): void
  showToast(text: string): void
  choosePlatform(id: string): void
  saveKey(): void
  searchPlace(): Promise<void>
  locateByLonLat(): void
  pickImage(): Promise<void>
  pickOutputDir(): Promise<void>
  startCut(): Promise<void>
  cancelCut(): Promise<void>
  revealPreview(): void
  uploadToCloud(): Promise<void>
  copyText(text: string): Promise<void>
  newProject(): void
  onProjectNameInput(text: string): string
  onProjectNameBlur(): void
  cutBusyElsewhere: () => boolean
}

export const wizardKey: InjectionKey<Wizard> = Symbol('wizard')
