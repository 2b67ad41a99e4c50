import { lazy, type ComponentType, type ReactElement } from 'react';
import { Navigate, type RouteObject } from 'react-router';

import { App } from './App';
import { screenCode } from './screenCode';

function screen<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K): ReactElement {
  const Screen = lazy(() => load().then((module): { default: ComponentType } => ({ default: module[name] })));
  return <Screen />;
}

const screens: Record<string, ReactElement> = {
  '/overview': screen(screenCode.overview, 'OverviewPage'),
  '/terminals': screen(screenCode.terminals, 'TerminalsPage'),
  '/sources': screen(screenCode.sources, 'SourcesPage'),
  '/signals': screen(screenCode.signals, 'SignalInboxPage'),
  '/routing': screen(screenCode.routing, 'RoutingPage'),
  '/activity': screen(screenCode.activity, 'ActivityPage'),
  '/diagnostics': screen(screenCode.diagnostics, 'DiagnosticsPage'),
  '/settings': screen(screenCode.settings, 'SettingsPage'),
  '/about': screen(screenCode.about, 'AboutPage'),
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
