import { createAppRouter } from '../src/router';

describe('the window router', () => {
  // A start path that shows no screen is settled before the first render: a redirect rendered as
  // the first screen would land after, and undo, a click made in the meantime.
  it.each([
    ['/index.html', '/overview'],
    ['/', '/overview'],
    ['/no-such-screen', '/overview'],
    ['/telegram', '/sources?source=telegram'],
    ['/signals', '/signals'],
    ['/sources?source=discord', '/sources?source=discord'],
  ])('opened at %s starts at %s', (opened, shown) => {
    window.history.replaceState(null, '', opened);
    const router = createAppRouter();
    try {
      expect(router.state.location.pathname + router.state.location.search).toBe(shown);
      expect(window.location.pathname + window.location.search).toBe(shown);
      // Nothing was added to the history: Back leaves the page as before.
      expect(window.history.length).toBe(1);
    } finally {
      router.dispose();
    }
  });
});
