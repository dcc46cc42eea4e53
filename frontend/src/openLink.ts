// Opening addresses outside the page. The desktop window hands them to the default browser;
// where the host cannot (the browser mode refuses to open things on the machine) the address
// opens in a new browser tab instead. Only web addresses are opened.

import { openUrl } from './host'
import { isWebAddress } from './lib/webAddress'

export async function openLink(url: string): Promise<void> {
  if (!isWebAddress(url)) return
  try {
    await openUrl(url)
  } catch {
    window.open(url, '_blank', 'noopener,noreferrer')
  }
}
