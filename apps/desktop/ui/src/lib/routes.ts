// An action route from the agent is followed inside the front end only when it is a path of
// this page: one leading "/" and no scheme, host or back-slash trickery.
export function isInAppRoute(route: string | null | undefined): route is string {
  return typeof route === 'string' && /^\/(?![/\\])/.test(route) && !/[\s\\]/.test(route);
}
