import type { ReactElement } from 'react';
import { Navigate, type RouteObject } from 'react-router';

import { App } from './App';
import { ActivityPage } from './screens/activity/ActivityPage';
import { DiagnosticsPage } from './screens/diagnostics/DiagnosticsPage';
import { OverviewPage } from './screens/overview/OverviewPage';
import { RoutingPage } from './screens/routing/RoutingPage';
import { AboutPage } from './screens/settings/AboutPage';
import { SettingsPage } from './screens/settings/SettingsPage';
import { SignalInboxPage } from './screens/signals/SignalInboxPage';
import { SourcesPage } from './screens/sources/SourcesPage';
import { TerminalsPage } from './screens/terminals/TerminalsPage';

const screens: Record<string, ReactElement> = {
  '/overview': <OverviewPage />,
  '/terminals': <TerminalsPage />,
  '/sources': <SourcesPage />,
  '/signals': <SignalInboxPage />,
  '/routing': <RoutingPage />,
  '/activity': <ActivityPage />,
  '/diagnostics': <DiagnosticsPage />,
  '/settings': <SettingsPage />,
  '/about': <AboutPage />,
};

const aliases: Record<string, string> = { '/telegram': '/sources?source=telegram' };
const fallback = '/overview';

// Where a page opened at pathname should start instead, or null when a screen is shown there.
export function startPath(pathname: string): string | null {
  if (pathname in screens) return null;
  return aliases[pathname] ?? fallback;
}

// Paths of the screens; /telegram and every unknown path are replaced in the history.
export const routes: RouteObject[] = [
  {
    element: <App />,
    children: [
      ...Object.entries(screens).map(([path, element]) => ({ path, element })),
      ...Object.entries(aliases).map(([path, to]) => ({ path, element: <Navigate to={to} replace /> })),
      { path: '*', element: <Navigate to={fallback} replace /> },
    ],
  },
];
