// Addresses from outside the page (the update manifest's release page and installer) are
// opened only when they are web addresses: "javascript:", "data:", "file:" and the like never
// reach the browser or the host.

// True for an absolute http or https address with a host.
export function isWebAddress(text: string | null | undefined): boolean {
  if (typeof text !== 'string' || text.trim() === '') return false
  let url: URL
  try {
    url = new URL(text.trim())
  } catch {
    return false
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== ''
}

// The first of the candidates that is a web address, else the empty text.
export function firstWebAddress(...candidates: (string | null | undefined)[]): string {
  for (const c of candidates) if (isWebAddress(c)) return (c as string).trim()
  return ''
}
