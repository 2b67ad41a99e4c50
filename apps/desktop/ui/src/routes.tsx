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

// Paths of the screens; /telegram and every unknown path are replaced in the history.
export const routes: RouteObject[] = [
  {
    element: <App />,
    children: [
      { path: '/overview', element: <OverviewPage /> },
      { path: '/terminals', element: <TerminalsPage /> },
      { path: '/sources', element: <SourcesPage /> },
      { path: '/telegram', element: <Navigate to="/sources?source=telegram" replace /> },
      { path: '/signals', element: <SignalInboxPage /> },
      { path: '/routing', element: <RoutingPage /> },
      { path: '/activity', element: <ActivityPage /> },
      { path: '/diagnostics', element: <DiagnosticsPage /> },
      { path: '/settings', element: <SettingsPage /> },
      { path: '/about', element: <AboutPage /> },
      { path: '*', element: <Navigate to="/overview" replace /> },
    ],
  },
];
