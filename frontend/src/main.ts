import { createApp } from 'vue'
import 'leaflet/dist/leaflet.css'
import './styles/tokens.css'
import './styles/base.css'
import './styles/frame.css'
import './styles/widgets.css'
import './styles/motion.css'
import App from './App.vue'
import AccessNotice from './components/AccessNotice.vue'
import { applyPageSettings } from './config'
import { startHost } from './host'
import { createAppRouter } from './router'

// The host takes the launch token out of the address before the router reads it.
const host = startHost()

function showAccessNotice(): void {
  createApp(AccessNotice).mount('#app')
}

// The page's settings come from the core first (the same in the window and the browser mode),
// so that the first screen already links and draws with them.
async function start(): Promise<void> {
  try {
    applyPageSettings(await host.loadSettings())
  } catch {
    // A refused token shows the notice; any other failure leaves the settings empty.
  }
  if (host.accessRefused) {
    showAccessNotice()
    return
  }
  const app = createApp(App).use(createAppRouter())
  // A later refusal (the program restarted with a new token while this tab stayed open).
  host.onAccessRefused(() => {
    app.unmount()
    showAccessNotice()
  })
  app.mount('#app')
  markStartUp()
}

// Marks the window test reads to time the start-up: the app mounted, and its first frame.
function markStartUp(): void {
  try {
    performance.mark('quorvelin-mounted')
    requestAnimationFrame(() => performance.mark('quorvelin-first-frame'))
  } catch {
    // no performance timeline: nothing to mark
  }
}

void start()
