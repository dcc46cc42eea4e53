import { createRouter, createWebHistory, type RouterHistory, type RouteRecordRaw } from 'vue-router'
import WizardView from './views/WizardView.vue'
import HistoryView from './views/HistoryView.vue'
import SettingsView from './views/SettingsView.vue'
import AboutView from './views/AboutView.vue'

// Ordinary paths, no base prefix and no catch-all: a path outside these shows the frame with an
// empty main area.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'wizard', component: WizardView },
  { path: '/history', name: 'history', component: HistoryView },
  { path: '/settings', name: 'settings', component: SettingsView },
  { path: '/about', name: 'about', component: AboutView },
]

export function createAppRouter(history: RouterHistory = createWebHistory()) {
  return createRouter({ history, routes })
}
