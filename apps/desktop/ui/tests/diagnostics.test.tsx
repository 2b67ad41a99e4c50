import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';

import type { BridgeStatus, CloudStatus, SyncHealth } from '../src/lib/records';
import { DiagnosticsPage } from '../src/screens/diagnostics/DiagnosticsPage';
import {
  bridgeMetric, cloudMetric, databaseMetric, fileMetric, importToast, queuedNote, relative, resyncToast, syncMetric,
} from '../src/screens/diagnostics/rules';
import { useNotificationStore } from '../src/stores/notifications';
import { removeBridge } from './bridge';
import { renderScreen, requestsOf } from './screen';

afterEach(() => {
  cleanup();
  removeBridge();
  useNotificationStore.setState({ toasts: [] });
});

const now = Date.parse('2026-12-14T12:00:00Z');
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();

describe('relative', () => {
  it.each<[string, string | null | undefined, string]>([
    ['no time', null, 'never'],
    ['absent', undefined, 'never'],
    ['59.4 s', ago(59.4), '59s ago'],
    ['59.6 s', ago(59.6), '1m ago'],
    ['90 s', ago(90), '2m ago'],
    ['just under an hour', ago(3_569), '59m ago'],
    ['5,400 s', ago(5_400), '2h ago'],
    ['a future time', ago(-30), '0s ago'],
  ])('%s', (_name, time, text) => {
    expect(relative(time, now)).toBe(text);
  });
});

const health = (changes: Partial<SyncHealth>): SyncHealth => ({
  pending: 0, failing: 0, oldestPendingAt: null, lastSyncedAt: null, lastResyncAt: null, pendingByType: [], ...changes,
});

describe('metric cards', () => {
  it.each<[string, ReturnType<typeof syncMetric>, string, string, string]>([
    ['sync before the first answer', syncMetric(undefined, 'CONNECTED', now), 'Checking', 'Checking', 'neutral'],
    ['nothing ever delivered', syncMetric(health({}), 'CONNECTED', now), 'Up to date', 'Last never', 'good'],
    ['three undelivered rows', syncMetric(health({ pending: 3 }), 'CONNECTED', now), '3 queued', 'Draining', 'warn'],
    ['one of them retrying', syncMetric(health({ pending: 3, failing: 1 }), 'BACKING_OFF', now), '3 queued', '1 retrying', 'bad'],
    ['delivered 90 s ago', syncMetric(health({ lastSyncedAt: ago(90) }), 'CONNECTED', now), 'Up to date', 'Last 2m ago', 'good'],
    ['rows waiting on an unpaired device', syncMetric(health({ pending: 3, failing: 1 }), 'UNPAIRED', now), '3 queued', 'Waiting for pairing', 'neutral'],
    ['unpaired with nothing queued', syncMetric(health({}), 'UNPAIRED', now), 'Up to date', 'Last never', 'good'],
    ['cloud state not read yet', syncMetric(health({ pending: 3 }), undefined, now), '3 queued', 'Draining', 'warn'],
    ['cloud not loaded', cloudMetric(undefined), 'Unpaired', 'Checking', 'neutral'],
    ['cloud backing off', cloudMetric({ state: 'BACKING_OFF', reconnectAttempt: 4 } as CloudStatus), 'Reconnecting', 'Attempt 4', 'warn'],
    ['cloud connected', cloudMetric({ state: 'CONNECTED', reconnectAttempt: 0 } as CloudStatus), 'Connected', 'CONNECTED', 'good'],
    ['bridge listening without address', bridgeMetric({ state: 'LISTENING', address: null, activeSessions: 2 } as BridgeStatus), 'Listening', '2 live session(s)', 'good'],
    ['bridge listening', bridgeMetric({ state: 'LISTENING', address: '127.0.0.1:8787', activeSessions: 0 } as BridgeStatus), '127.0.0.1:8787', '0 live session(s)', 'good'],
    ['bridge failed', bridgeMetric({ state: 'FAILED', address: null, activeSessions: 0 } as BridgeStatus), 'FAILED', 'FAILED', 'bad'],
    ['bridge not loaded', bridgeMetric(undefined), 'Checking', 'Checking', 'neutral'],
    ['file channel idle', fileMetric(undefined), '0', 'Standing by', 'neutral'],
    ['file channel in use', fileMetric({ watchedInstallations: 2, installationsUsingFileTransport: 1, requestsServed: 42, lastActivityAt: null, detail: null }), '42', '1 terminal(s) on files', 'good'],
    ['database loading', databaseMetric(undefined, false), 'Checking', 'Pending', 'neutral'],
    ['database ready', databaseMetric({ databaseReady: true } as never, false), 'Ready', 'Healthy', 'good'],
    ['database not answering', databaseMetric({ databaseReady: false } as never, false), 'Unavailable', 'Check logs', 'bad'],
    ['agent unreachable', databaseMetric(undefined, true), 'Unavailable', 'Check logs', 'bad'],
  ])('%s', (_name, view, value, badge, tone) => {
    const { unbroken, ...shown } = view;
    expect(shown).toEqual({ value, badge, tone });
    // Only an address is kept on one line.
    expect(unbroken ?? false).toBe(value === '127.0.0.1:8787');
  });

  it('names the queued event types in the agent order', () => {
    expect(queuedNote([{ eventType: 'COMMAND_RESULT', pending: 3 }, { eventType: 'SIGNAL', pending: 12 }])).toBe('Queued: command result (3) · signal (12)');
    expect(queuedNote([])).toBeNull();
  });
});

describe('toast texts', () => {
  it.each<[Parameters<typeof resyncToast>[0], string]>([
    [{ queuedEvents: 1, symbolMappings: 1, accounts: 1, signals: 1 }, 'Queued 1 state event (1 mapping, 1 account, 1 signal). Trade history is never replayed.'],
    [{ queuedEvents: 5, symbolMappings: 3, accounts: 2, signals: 0 }, 'Queued 5 state events (3 mappings, 2 accounts, 0 signals). Trade history is never replayed.'],
  ])('resync %o', (summary, text) => {
    expect(resyncToast(summary)).toBe(text);
  });

  it('writes a year as days', () => {
    expect(importToast(365)).toContain('in the last 365 days on its next heartbeat');
  });
});

describe('DiagnosticsPage', () => {
  it('imports with the chosen window, shows refusals as error toasts and failed reads in place', async () => {
    let refuse = true;
    const { bridge } = renderScreen(<DiagnosticsPage />, {
      get_sync_health: () => health({ pending: 2, pendingByType: [{ eventType: 'JOURNAL_NOTE', pending: 2 }] }),
      import_account_history: () => {
        if (refuse) throw 'no MetaTrader terminal is connected to import history from';
        return null;
      },
    });
    expect(await screen.findByText('Queued: journal note (2)')).toBeTruthy();
    expect(await screen.findByText('Agent unreachable')).toBeTruthy();
    expect(screen.getAllByText('no window command is named get_agent_status').length).toBe(1);
    expect(screen.getByText('Unavailable')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Import account history' }));
    await waitFor(() => expect(useNotificationStore.getState().toasts).toHaveLength(1));
    expect(useNotificationStore.getState().toasts[0]).toMatchObject({
      level: 'ERROR', title: 'Could not request import', message: 'no MetaTrader terminal is connected to import history from',
    });

    refuse = false;
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '365' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import account history' }));
    await waitFor(() => expect(useNotificationStore.getState().toasts).toHaveLength(2));
    expect(useNotificationStore.getState().toasts[1]).toMatchObject({ level: 'INFO', title: 'Account history import requested' });
    expect(useNotificationStore.getState().toasts[1].message).toContain('365 days');
    expect(requestsOf(bridge, 'import_account_history')).toEqual([{ days: 90 }, { days: 365 }]);
  });
});
