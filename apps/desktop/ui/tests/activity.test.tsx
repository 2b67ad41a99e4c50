import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import type { ActivityItem } from '../src/lib/records';
import { ActivityPage } from '../src/screens/activity/ActivityPage';
import { activityRow, statusTone } from '../src/screens/activity/rules';
import { installBridge, removeBridge } from './bridge';

afterEach(() => {
  cleanup();
  removeBridge();
});

const item = (changes: Partial<ActivityItem>): ActivityItem => ({
  commandId: 'cmd-1',
  action: 'OPEN_POSITION',
  status: 'QUEUED_FOR_EA',
  symbol: 'XAUUSD',
  terminalId: '0123456789abcdef',
  receivedAt: '2026-03-02T10:00:00Z',
  completedAt: null,
  detail: null,
  ...changes,
});

describe('activity rules', () => {
  it.each([
    ['FILLED', 'good'],
    ['REJECTED', 'bad'],
    ['FAILED', 'bad'],
    ['EXPIRED', 'bad'],
    ['CANCELLED', 'bad'],
    ['QUEUED_FOR_EA', 'warn'],
    ['DELIVERED_TO_EA', 'warn'],
    ['ACKNOWLEDGED_BY_EA', 'warn'],
    ['PARTIALLY_FILLED', 'neutral'],
    ['SUBMITTED_TO_MT5', 'neutral'],
    // The trader must check the positions by hand: as loud as a failure.
    ['UNKNOWN_RECONCILIATION_REQUIRED', 'bad'],
    ['SOMETHING_NEW', 'neutral'],
  ])('%s is %s', (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });

  it.each<[string, Partial<ActivityItem>, Partial<ReturnType<typeof activityRow>>]>([
    ['queued shows its receipt time', {}, { title: 'XAUUSD', action: 'OPEN POSITION', terminal: 'Terminal 01234567', status: 'QUEUED FOR EA', tone: 'warn', time: new Date('2026-03-02T10:00:00Z').toLocaleString() }],
    ['filled shows its completion time', { status: 'FILLED', completedAt: '2026-03-02T10:00:05Z' }, { status: 'FILLED', tone: 'good', time: new Date('2026-03-02T10:00:05Z').toLocaleString() }],
    ['close-all without a symbol', { action: 'CLOSE_ALL', symbol: null }, { title: 'CLOSE ALL', action: 'CLOSE ALL' }],
    ['a short terminal id is shown whole', { terminalId: 'abc' }, { terminal: 'Terminal abc' }],
    ['an empty detail has no line', { detail: '' }, { detail: null }],
    ['a detail is kept as written', { status: 'EXPIRED', detail: 'command expired before delivery' }, { detail: 'command expired before delivery', tone: 'bad' }],
  ])('%s', (_name, changes, expected) => {
    expect(activityRow(item(changes))).toMatchObject(expected);
  });
});

function renderActivity() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={createMemoryRouter([{ path: '/', element: <ActivityPage /> }])} />
    </QueryClientProvider>,
  );
}

describe('activity screen', () => {
  it('shows the count and the empty state for an empty answer', async () => {
    installBridge(() => Promise.resolve([]));
    renderActivity();
    await screen.findByText('Nothing to show yet');
    expect(screen.getByText('0 commands')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Filter' }).hasAttribute('disabled')).toBe(true);
  });

  it('a failed read shows the fixed notice followed by the agent text, and no empty state', async () => {
    installBridge(() => Promise.reject('database is locked'));
    renderActivity();
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('!Activity could not be loaded from the agent. database is locked');
    expect(screen.queryByText('Nothing to show yet')).toBeNull();
  });

  it('renders chat-borne details as text, never as markup', async () => {
    installBridge(() => Promise.resolve([item({ detail: '<img src=x onerror=alert(1)>' })]));
    renderActivity();
    await waitFor(() => expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy());
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByRole('list', { name: 'Trade activity' }).children).toHaveLength(1);
  });
});
