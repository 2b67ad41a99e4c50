import { act, cleanup, render, screen } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import { ToastHost } from '../src/components/ToastHost';
import type { AgentNotification, NotificationLevel } from '../src/lib/records';
import { dismissAfter, notifyLocally, useNotificationStore, withNotification } from '../src/stores/notifications';
import { installBridge, removeBridge } from './bridge';

function note(id: string, level: NotificationLevel = 'INFO', extra: Partial<AgentNotification> = {}): AgentNotification {
  return { id, level, title: `Title ${id}`, message: `Message ${id}`, actionRoute: null, actionLabel: null, occurredAt: '2026-01-01T00:00:00Z', ...extra };
}

const ids = (toasts: AgentNotification[]) => toasts.map((toast) => toast.id).join(' ');

beforeEach(() => useNotificationStore.setState({ toasts: [] }));
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe('the toast list', () => {
  it('shows a notification that arrives twice once', () => {
    const once = withNotification([], note('a'));
    expect(withNotification(once, note('a', 'ERROR'))).toBe(once);
  });

  // Levels of the shown toasts, oldest first, and the id of the one that makes room.
  it.each<[string, NotificationLevel[], NotificationLevel, string]>([
    ['the oldest routine toast goes', ['INFO', 'SUCCESS', 'WARNING', 'INFO'], 'INFO', 't1 t2 t3 new'],
    ['an error is kept over older routine toasts', ['ERROR', 'INFO', 'SUCCESS', 'WARNING'], 'INFO', 't0 t2 t3 new'],
    ['the oldest routine toast goes behind errors', ['ERROR', 'ERROR', 'INFO', 'ERROR'], 'SUCCESS', 't0 t1 t3 new'],
    ['with four errors the oldest error goes', ['ERROR', 'ERROR', 'ERROR', 'ERROR'], 'INFO', 't1 t2 t3 new'],
    ['a fifth error with four errors', ['ERROR', 'ERROR', 'ERROR', 'ERROR'], 'ERROR', 't1 t2 t3 new'],
    ['below the limit nothing goes', ['ERROR', 'INFO', 'INFO'], 'INFO', 't0 t1 t2 new'],
  ])('%s', (_name, shown, level, expected) => {
    const toasts = shown.map((shownLevel, index) => note(`t${index}`, shownLevel));
    expect(ids(withNotification(toasts, note('new', level)))).toBe(expected);
  });

  it.each<[NotificationLevel, number | null]>([
    ['SUCCESS', 6000],
    ['INFO', 6000],
    ['WARNING', 12000],
    ['ERROR', null],
  ])('%s stays for %s ms', (level, delay) => {
    expect(dismissAfter(level)).toBe(delay);
  });

  it('raises local toasts with a fresh id, the action and the time', () => {
    vi.useFakeTimers({ now: new Date('2026-03-04T05:06:07.089Z') });
    notifyLocally('SUCCESS', 'Device paired', 'Paired as Desk.');
    notifyLocally('ERROR', 'Pairing failed', 'the code has expired', { route: '/settings', label: 'Try again' });
    const [first, second] = useNotificationStore.getState().toasts;
    expect(first).toMatchObject({ level: 'SUCCESS', title: 'Device paired', message: 'Paired as Desk.', actionRoute: null, actionLabel: null, occurredAt: '2026-03-04T05:06:07.089Z' });
    expect(second).toMatchObject({ level: 'ERROR', actionRoute: '/settings', actionLabel: 'Try again' });
    expect(first.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(first.id).not.toBe(second.id);
  });
});

function renderHost(path = '/overview') {
  const router = createMemoryRouter(
    [
      { path: '/overview', element: <ToastHost /> },
      { path: '/activity', element: <p>Activity screen</p> },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  return router;
}

describe('ToastHost', () => {
  it('dismisses each toast after its level', () => {
    vi.useFakeTimers();
    installBridge();
    renderHost();
    act(() => {
      useNotificationStore.getState().push(note('ok', 'SUCCESS'));
      useNotificationStore.getState().push(note('warn', 'WARNING'));
      useNotificationStore.getState().push(note('bad', 'ERROR'));
    });
    const shown = () => ids(useNotificationStore.getState().toasts);
    act(() => vi.advanceTimersByTime(5999));
    expect(shown()).toBe('ok warn bad');
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toBe('warn bad');
    act(() => vi.advanceTimersByTime(6000));
    expect(shown()).toBe('bad');
    act(() => vi.advanceTimersByTime(600_000));
    expect(shown()).toBe('bad');
    expect(screen.getByRole('alert').textContent).toContain('Title bad');
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(shown()).toBe('');
    expect(screen.queryByRole('list')).toBeNull();
  });

  it('shows the agent notifications it receives, as text', async () => {
    const bridge = installBridge();
    renderHost();
    await act(async () => {});
    act(() => bridge.emit('agent-notification', note('n1', 'INFO', { message: '<b>not markup</b>' })));
    expect(screen.getByRole('status').textContent).toContain('<b>not markup</b>');
  });

  it('follows an in-app action route, which dismisses the toast', async () => {
    installBridge();
    const router = renderHost();
    act(() => useNotificationStore.getState().push(note('trade', 'ERROR', { actionRoute: '/activity', actionLabel: 'View activity' })));
    await act(async () => screen.getByRole('link', { name: 'View activity' }).click());
    expect(router.state.location.pathname).toBe('/activity');
    expect(useNotificationStore.getState().toasts).toEqual([]);
  });

  it.each([
    ['a route without a label', { actionRoute: '/activity', actionLabel: null }, null],
    ['a label without a route', { actionRoute: null, actionLabel: 'View activity' }, null],
    ['another origin', { actionRoute: '//evil.example/x', actionLabel: 'View activity' }, 'View activity'],
    ['another scheme', { actionRoute: 'javascript:alert(1)', actionLabel: 'View activity' }, 'View activity'],
    ['a relative path', { actionRoute: 'activity', actionLabel: 'View activity' }, 'View activity'],
    ['a back-slash host', { actionRoute: '/\\evil.example', actionLabel: 'View activity' }, 'View activity'],
  ])('shows no link for %s', (_name, action, plainText) => {
    installBridge();
    renderHost();
    act(() => useNotificationStore.getState().push(note('x', 'WARNING', action)));
    expect(screen.queryByRole('link')).toBeNull();
    if (plainText) expect(screen.getByText(plainText).tagName).toBe('SPAN');
  });

  it('ends a subscription that completes after it went away', async () => {
    let finish: (stop: () => void) => void = () => {};
    const stop = vi.fn();
    window.__TESSARINE__ = {
      invoke: () => Promise.reject('unused'),
      listen: () => new Promise((resolve) => { finish = resolve; }),
    } as Window['__TESSARINE__'];
    const view = render(
      <RouterProvider router={createMemoryRouter([{ path: '/', element: <ToastHost /> }])} />,
    );
    view.unmount();
    await act(async () => finish(stop));
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it('ends its subscription when it goes away', async () => {
    const bridge = installBridge();
    const view = render(<RouterProvider router={createMemoryRouter([{ path: '/', element: <ToastHost /> }])} />);
    await act(async () => {});
    expect(bridge.listeners.get('agent-notification')?.size).toBe(1);
    view.unmount();
    expect(bridge.listeners.get('agent-notification')?.size).toBe(0);
  });

  it('shows local toasts without an event channel', async () => {
    removeBridge();
    renderHost();
    await act(async () => {});
    act(() => notifyLocally('INFO', 'Device unpaired', 'This device no longer syncs.'));
    expect(screen.getByRole('status').textContent).toContain('Device unpaired');
  });
});
