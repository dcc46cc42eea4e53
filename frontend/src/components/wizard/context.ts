// What the wizard's step screens share: the wizard's state and its operations.

import type { InjectionKey } from 'vue'
import type { Bounds } from '../../lib/bounds'
import type { KeyStatus } from '../../lib/mapKeys'
import type { Place } from '../../lib/placeSearch'
import type { CutProgress, ImageProgress, UploadProgress } from '../../lib/progress'
import type { CutOptionsState, CutResult, ImageInfo, MapCenter } from '../../lib/wizardRecords'

export type { Place } from '../../lib/placeSearch'

export interface UploadResult {
  uploaded: number
  failed: number
  total: number
  baseUrl: string | null
  sampleUrl: string | null
  message: string
}

export interface WizardState {
  step: number
  furthest: number
  platform: string
  center: MapCenter | null
  image: ImageInfo | null
  bounds: Bounds | null
  options: CutOptionsState
  projectName: string
  cutting: boolean
  cutProgress: CutProgress | null
  cutResult: CutResult | null
  imageLoading: boolean
  imageProgress: ImageProgress | null
  uploading: boolean
  uploadProgress: UploadProgress | null
  uploadResult: UploadResult | null
  uploadError: string
  error: string
  notice: string
  moreMenuOpen: boolean
  newProjectPending: boolean
  restoring: boolean
  keyword: string
  lonText: string
  latText: string
  searching: boolean
  hits: Place[]
  editedKey: string
  keySaved: boolean
  keyPanelOpen: boolean
  keyFieldFocused: boolean
  // The preview page's path, shown when the host cannot reveal it (the browser mode).
  previewNote: string
}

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
