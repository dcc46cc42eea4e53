// The cut wizard's state: its fields, the state of a wizard just made, and the state a new
// project starts from.

import type { Bounds } from './bounds'
import type { Place } from './placeSearch'
import { readPlatformId } from './platforms'
import type { CutProgress, ImageProgress, UploadProgress } from './progress'
import { MAP_PROVIDER_STORAGE, MAX_ZOOM_STORAGE, MIN_ZOOM_STORAGE } from './storageKeys'
import { initialCutOptions, type CutOptionsState, type CutResult, type ImageInfo, type MapCenter } from './wizardRecords'
import { STEP } from './wizardSteps'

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
  // A cut asked of the core that the core has not yet taken on: the screen stays as it is
  // (a result with it) until the cut's progress shows that it runs.
  cutStarting: boolean
  cutProgress: CutProgress | null
  cutResult: CutResult | null
  imageLoading: boolean
  imageProgress: ImageProgress | null
  uploading: boolean
  // The name of the upload this wizard started (empty before its first): only its events count.
  uploadId: string
  // Whether the saved object-storage settings lack the chosen provider's credentials, as last
  // read after an upload of this wizard.
  cloudCredentialsMissing: boolean
  uploadProgress: UploadProgress | null
  uploadResult: UploadResult | null
  uploadError: string
  error: string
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

// A wizard just made: step 1, nothing chosen but the platform and the zoom range kept in the
// lasting web storage (read through `stored`).
export function freshWizardState(stored: (key: string) => string | null): WizardState {
  return {
    step: STEP.platform,
    furthest: STEP.platform,
    platform: readPlatformId(stored(MAP_PROVIDER_STORAGE)),
    center: null,
    image: null,
    bounds: null,
    options: initialCutOptions(stored(MIN_ZOOM_STORAGE), stored(MAX_ZOOM_STORAGE)),
    projectName: '',
    cutting: false,
    cutStarting: false,
    cutProgress: null,
    cutResult: null,
    imageLoading: false,
    imageProgress: null,
    uploading: false,
    uploadId: '',
    cloudCredentialsMissing: false,
    uploadProgress: null,
    uploadResult: null,
    uploadError: '',
    error: '',
    moreMenuOpen: false,
    newProjectPending: false,
    restoring: false,
    keyword: '',
    lonText: '',
    latText: '',
    searching: false,
    hits: [],
    editedKey: '',
    keySaved: false,
    keyPanelOpen: false,
    keyFieldFocused: false,
    previewNote: '',
  }
}

// The state after "新建切图项目": a fresh wizard, except what the user set up for every project
// (the platform, the cut options but the output folder, the typed coordinates, the key panel)
// and work still under way, which goes on. The next automatic output folder is a new one.
export function newProjectState(current: WizardState, fresh: WizardState): WizardState {
  return {
    ...fresh,
    platform: current.platform,
    options: { ...current.options, outputDir: '' },
    lonText: current.lonText,
    latText: current.latText,
    editedKey: current.editedKey,
    keySaved: current.keySaved,
    keyPanelOpen: current.keyPanelOpen,
    keyFieldFocused: current.keyFieldFocused,
    cutting: current.cutting,
    cutStarting: current.cutStarting,
    uploading: current.uploading,
    restoring: current.restoring,
    searching: current.searching,
    newProjectPending: true,
  }
}
