import { describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from './router'

// The wizard's maps need a browser window; the routes only need a component.
vi.mock('./views/WizardView.vue', () => ({ default: { name: 'WizardView' } }))

describe('router', () => {
  it.each([
    ['/', 'wizard'],
    ['/history', 'history'],
    ['/settings', 'settings'],
    ['/about', 'about'],
    ['/history?from=reload#x', 'history'],
  ])('loads %s directly as the %s screen', async (path, name) => {
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    expect(router.currentRoute.value.name).toBe(name)
    expect(router.currentRoute.value.matched).toHaveLength(1)
  })

  it.each(['/index.html', '/histories', '/history/1', '/nope'])('matches nothing for %s (empty main area)', (path) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {}) // the router's "No match found"
    const router = createAppRouter(createMemoryHistory())
    const resolved = router.resolve(path)
    expect(resolved.matched).toEqual([])
    expect(resolved.name).toBeUndefined()
  })
})
