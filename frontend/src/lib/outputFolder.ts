// When the wizard changes the output folder by itself: only empty and automatic folders follow
// the platform and the image; a folder the user chose is never changed.

import { isAbsolutePath, NOT_ABSOLUTE_TEXT, typedPath } from '../pathPrompt'
import { autoOutputDir, isAutoOutputDir, isAutoOutputRoot, swapOutputDirPlatform, timestampedOutputDir } from './outputNames'

const automatic = (dir: string) => isAutoOutputDir(dir) || isAutoOutputRoot(dir)

// After a platform is chosen.
export function outputDirForPlatform(dir: string, imagePath: string | null, platform: string): string {
  if (dir !== '' && automatic(dir)) return swapOutputDirPlatform(dir, platform)
  if (dir === '' && imagePath) return autoOutputDir(imagePath, platform)
  return dir
}

// After an image is picked: the new folder, or null when the folder stays.
export function outputDirForImage(
  dir: string,
  imagePath: string,
  platform: string,
  newProjectPending: boolean,
  now: Date = new Date(),
): string | null {
  if (dir !== '' && !automatic(dir)) return null
  return newProjectPending ? timestampedOutputDir(imagePath, platform, now) : autoOutputDir(imagePath, platform)
}

// Why the output folder, as typed, cannot be cut into, or null. Blanks around it do not count
// (the cut takes `typedPath` of it); a relative folder would be read against the program's
// working folder, not where the user means.
export function outputDirProblem(dir: string): string | null {
  const path = typedPath(dir)
  if (path === '') return '请选择输出目录'
  if (!isAbsolutePath(path)) return NOT_ABSOLUTE_TEXT
  return null
}
