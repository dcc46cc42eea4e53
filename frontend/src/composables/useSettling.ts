// Layout work a component leaves for later (maps re-measured after a frame or a few hundred
// milliseconds, once the screen has its final size). While any of it is still to come,
// `settling` is above 0; components show it as the attribute "data-settling", so that whoever
// reads their layout can wait for the last of it. Pending work ends with the component.

import { onBeforeUnmount, ref } from 'vue'

export function useSettling() {
  const settling = ref(0)
  const timers = new Set<ReturnType<typeof setTimeout>>()
  const frames = new Set<number>()

  function afterFrame(fn: () => void) {
    settling.value++
    const id = requestAnimationFrame(() => {
      frames.delete(id)
      settling.value--
      fn()
    })
    frames.add(id)
  }

  function later(fn: () => void, ms: number) {
    settling.value++
    const timer = setTimeout(() => {
      timers.delete(timer)
      settling.value--
      fn()
    }, ms)
    timers.add(timer)
  }

  onBeforeUnmount(() => {
    for (const t of timers) clearTimeout(t)
    for (const f of frames) cancelAnimationFrame(f)
    timers.clear()
    frames.clear()
    settling.value = 0
  })

  return { settling, afterFrame, later }
}
