import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, render, screen, within } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import { routes } from '../src/routes';
import { installBridge, removeBridge } from './bridge';

afterEach(() => {
  cleanup();
  removeBridge();
});

// The agent has not answered anything yet: every command stays pending.
function renderAt(path: string) {
  installBridge(() => new Promise(() => {}));
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
}

describe('the window', () => {
  // Each path shows its screen in the frame at once, before any answer of the agent, with its
  // navigation entry marked.
  it.each([
    ['/overview', 'Overview', 'Overview'],
    ['/terminals', 'Terminals', 'MetaTrader connection'],
    ['/sources', 'Sources', 'Signal sources'],
    ['/signals', 'Signals', 'Signal inbox'],
    ['/routing', 'Routing', 'Local routing'],
    ['/activity', 'Activity', 'Activity'],
    ['/diagnostics', 'Diagnostics', 'Diagnostics'],
    ['/settings', 'Settings', 'Settings'],
    ['/about', 'About', 'About'],
  ])('at %s shows the frame with the %s screen', (path, entry, heading) => {
    renderAt(path);
    const navigation = screen.getByRole('navigation', { name: 'Primary navigation' });
    expect(within(navigation).getByRole('link', { name: entry })).toHaveProperty('className', expect.stringContaining('active'));
    const indicator = screen.getAllByRole('status').find((element) => element.classList.contains('trading-indicator'));
    expect(indicator?.textContent).toContain('Checking…');
    expect(screen.getByRole('heading', { level: 1, name: heading })).toBeTruthy();
  });
});
