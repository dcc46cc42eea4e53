import { describe, expect, test } from 'vitest'
import { firstWebAddress, isWebAddress } from './webAddress'

describe('web addresses', () => {
  test.each([
    ['https://example.test/product.html', true],
    ['http://127.0.0.1:8080/x', true],
    ['HTTPS://Example.test/', true],
    ['  https://example.test/a  ', true],
    ['javascript:alert(1)', false],
    ['JavaScript:alert(1)', false],
    [' javascript:alert(1)', false],
    ['java\nscript:alert(1)', false],
    ['data:text/html,<b>x</b>', false],
    ['file:///etc/passwd', false],
    ['vbscript:msgbox', false],
    ['//example.test/x', false],
    ['/relative/page', false],
    ['example.test', false],
    ['https://', false],
    ['', false],
    [null, false],
    [undefined, false],
  ])('%j is a web address: %s', (text, expected) => {
    expect(isWebAddress(text)).toBe(expected)
  })

  test.each([
    [['javascript:alert(1)', 'https://site.test/p'], 'https://site.test/p'],
    [['', 'data:x', 'http://site.test/'], 'http://site.test/'],
    [[' https://a.test/x ', 'https://b.test/'], 'https://a.test/x'],
    [['javascript:void 0', 'file:///x'], ''],
    [[undefined, null], ''],
  ])('first of %j is %j', (candidates, expected) => {
    expect(firstWebAddress(...candidates)).toBe(expected)
  })
})
