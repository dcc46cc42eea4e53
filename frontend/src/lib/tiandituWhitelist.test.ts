import { describe, expect, it } from 'vitest'
import { whitelistHosts } from './tiandituWhitelist'

describe('Tianditu whitelist hosts', () => {
  it.each([
    ['browser mode', '127.0.0.1', 'app', ['127.0.0.1', 'app']],
    ['window', 'app', 'app', ['127.0.0.1', 'app']],
    ['browser mode by name', 'localhost', 'app', ['127.0.0.1', 'localhost', 'app']],
    ['settings not loaded', '127.0.0.1', '', ['127.0.0.1']],
    ['blanks', ' ', ' app ', ['127.0.0.1', 'app']],
  ])('%s', (_name, location, origin, hosts) => {
    expect(whitelistHosts(location, origin)).toEqual(hosts)
  })
})
