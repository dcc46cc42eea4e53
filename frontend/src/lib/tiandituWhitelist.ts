// The hosts to add to the Tianditu console's domain whitelist: the loopback address (the
// browser mode and development builds), the host this page is served from, and the host the
// window gives the packaged page; each named once, in that order.

export const LOOPBACK_HOST = '127.0.0.1'

export function whitelistHosts(locationHost: string, pageOriginHost: string): string[] {
  const hosts: string[] = []
  for (const host of [LOOPBACK_HOST, locationHost.trim(), pageOriginHost.trim()]) {
    if (host !== '' && !hosts.includes(host)) hosts.push(host)
  }
  return hosts
}
