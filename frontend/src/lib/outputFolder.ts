// When the wizard changes the output folder by itself: only empty and automatic folders follow
// the platform and the image; a folder the user chose is never changed.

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
