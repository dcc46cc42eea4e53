import { createApp } from 'vue'
import 'leaflet/dist/leaflet.css'
import './styles/tokens.css'
import './styles/base.css'
import './styles/frame.css'
import './styles/widgets.css'
import './styles/motion.css'
import App from './App.vue'
import { startHost } from './host'
import { createAppRouter } from './router'

// The host takes the launch token out of the address before the router reads it.
startHost()
createApp(App).use(createAppRouter()).mount('#app')
