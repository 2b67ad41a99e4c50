// The code of each screen is a chunk of its own, fetched when the screen is first shown or once
// the window's first frame is up: that frame waits only for the frame's own code.
export const screenCode = {
  overview: () => import('./screens/overview/OverviewPage'),
  terminals: () => import('./screens/terminals/TerminalsPage'),
  sources: () => import('./screens/sources/SourcesPage'),
  signals: () => import('./screens/signals/SignalInboxPage'),
  routing: () => import('./screens/routing/RoutingPage'),
  activity: () => import('./screens/activity/ActivityPage'),
  diagnostics: () => import('./screens/diagnostics/DiagnosticsPage'),
  settings: () => import('./screens/settings/SettingsPage'),
  about: () => import('./screens/settings/AboutPage'),
};

// Fetches every screen's code, so a later click shows its screen as soon as a single script did.
export function preloadScreens(): Promise<unknown> {
  return Promise.all(Object.values(screenCode).map((load) => load()));
}
