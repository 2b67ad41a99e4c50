import { createBrowserRouter } from 'react-router';

import { routes, startPath } from './routes';

// The router of the window. A start at a path that shows no screen (the page itself, an unknown
// path, an old alias) is replaced before the router exists: a redirect rendered as the first
// screen lands a moment later and can undo the user's first click.
export function createAppRouter() {
  const start = startPath(window.location.pathname);
  if (start !== null) window.history.replaceState(window.history.state, '', start);
  return createBrowserRouter(routes);
}
