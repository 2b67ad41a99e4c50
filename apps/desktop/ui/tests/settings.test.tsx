import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';

import { queryKeys } from '../src/lib/keys';
import type { LocalDataSummary, PairingStatus } from '../src/lib/records';
import { AboutPage } from '../src/screens/settings/AboutPage';
import { canClear, clearedToast, localDataNote, pairingRequest, unsentWarning, versionLine } from '../src/screens/settings/rules';
import { SettingsPage } from '../src/screens/settings/SettingsPage';
import { useNotificationStore } from '../src/stores/notifications';
import { removeBridge } from './bridge';
import { renderScreen, requestsOf } from './screen';

afterEach(() => {
  cleanup();
  removeBridge();
  useNotificationStore.setState({ toasts: [] });
});

const summary = (counts: [string, number][], unsentEvents = 0): LocalDataSummary => ({
  counts: counts.map(([table, rows]) => ({ table, rows })),
  totalRows: counts.reduce((sum, [, rows]) => sum + rows, 0),
  unsentEvents,
});

describe('texts', () => {
  it.each<[LocalDataSummary, string]>([
    [summary([['commands', 0], ['outbox', 0]]), '0 rows across 0 tables · trades already synced stay on your web dashboard.'],
    [summary([['commands', 1], ['outbox', 0]]), '1 row across 1 table · trades already synced stay on your web dashboard.'],
    [summary([['commands', 2], ['outbox', 3]]), '5 rows across 2 tables · trades already synced stay on your web dashboard.'],
  ])('local data note %#', (loaded, text) => {
    expect(localDataNote(loaded)).toBe(text);
  });

  it.each<[number, string | null]>([
    [0, null],
    [1, '1 trade event has not reached the cloud yet and will be lost. Wait for the outbox to drain if you need it on the dashboard.'],
    [3, '3 trade events have not reached the cloud yet and will be lost. Wait for the outbox to drain if you need them on the dashboard.'],
  ])('unsent warning for %i', (count, text) => {
    expect(unsentWarning(count)).toBe(text);
  });

  it.each<[number, string]>([
    [1, 'Removed 1 row. Pairing, source sign-ins and routing settings were kept.'],
    [7, 'Removed 7 rows. Pairing, source sign-ins and routing settings were kept.'],
  ])('cleared toast for %i', (count, text) => {
    expect(clearedToast(count)).toBe(text);
  });

  it.each<[string, boolean, LocalDataSummary | undefined, boolean]>([
    ['CLEAR LOCAL DATA', false, summary([['commands', 1]]), true],
    ['  CLEAR LOCAL DATA  ', false, summary([['commands', 1]]), true],
    ['clear local data', false, summary([['commands', 1]]), false],
    ['CLEAR LOCAL DATA', true, summary([['commands', 1]]), false],
    ['CLEAR LOCAL DATA', false, summary([['commands', 0]]), false],
    ['CLEAR LOCAL DATA', false, undefined, false],
  ])('clear enabled for %j while clearing %s', (typed, clearing, loaded, enabled) => {
    expect(canClear(typed, clearing, loaded)).toBe(enabled);
  });

  it('trims the pairing request', () => {
    expect(pairingRequest('  Desk  ', '  ABCDEFGH  ')).toEqual({ displayName: 'Desk', pairingCode: 'ABCDEFGH' });
  });

  it.each<[{ version: string; environment: string } | undefined, string]>([
    [undefined, 'Version 0.1.0 · Execution agent'],
    [{ version: '0.1.0', environment: '' }, 'Version 0.1.0 · Execution agent'],
    [{ version: '0.1.0', environment: 'development' }, 'Version 0.1.0 · development · Execution agent'],
  ])('version line of %o', (agent, text) => {
    expect(versionLine(agent as never)).toBe(text);
  });
});

const unpaired: PairingStatus = { deviceId: 'dev-1', publicKey: 'k', paired: false, displayName: null, cloudMode: 'MOCK', pendingPairingToken: false };

describe('SettingsPage', () => {
  it('pairs with trimmed texts, shows a refusal inline and as a toast, and keeps the token out of the cache', async () => {
    let refuse = true;
    const { bridge, client } = renderScreen(<SettingsPage />, {
      get_pairing_status: () => unpaired,
      get_local_data_summary: () => summary([]),
      complete_pairing: (request) => {
        if (refuse) throw 'pairing token was rejected';
        return { ...unpaired, paired: true, displayName: (request as { displayName: string }).displayName };
      },
      unpair_device: () => unpaired,
    });
    const name = await screen.findByPlaceholderText('Trading workstation');
    const token = screen.getByPlaceholderText('Paste the one-time token from your dashboard');
    fireEvent.change(name, { target: { value: ' Desk ' } });
    fireEvent.change(token, { target: { value: '  SECRET-TOKEN  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Pair device' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'pairing token was rejected');
    expect(useNotificationStore.getState().toasts[0]).toMatchObject({ level: 'ERROR', title: 'Pairing failed', message: 'pairing token was rejected' });
    expect((token as HTMLInputElement).value).toBe('  SECRET-TOKEN  ');

    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: 'Pair device' }));
    expect(await screen.findByRole('button', { name: 'Unpair device' })).toBeTruthy();
    expect(screen.getByText('Mock cloud (development)')).toBeTruthy();
    expect(requestsOf(bridge, 'complete_pairing')).toEqual([
      { pairingCode: 'SECRET-TOKEN', displayName: 'Desk' },
      { pairingCode: 'SECRET-TOKEN', displayName: 'Desk' },
    ]);
    expect(client.getQueryData<PairingStatus>(queryKeys.pairingStatus)?.paired).toBe(true);
    expect(JSON.stringify(client.getMutationCache().getAll().map((mutation) => mutation.state))).not.toContain('SECRET');

    // Unpairing asks first and says what stops; keeping the pairing sends nothing.
    fireEvent.click(screen.getByRole('button', { name: 'Unpair device' }));
    expect(screen.getByRole('group', { name: 'Unpair this device?' }).textContent).toContain('Local trading goes on');
    fireEvent.click(screen.getByRole('button', { name: 'Keep paired' }));
    expect(requestsOf(bridge, 'unpair_device')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Unpair device' }));
    fireEvent.click(screen.getByRole('button', { name: 'Unpair' }));
    const again = await screen.findByPlaceholderText('Paste the one-time token from your dashboard');
    expect(requestsOf(bridge, 'unpair_device')).toHaveLength(1);
    expect((again as HTMLInputElement).value).toBe('');
    expect((screen.getByPlaceholderText('Trading workstation') as HTMLInputElement).value).toBe(' Desk ');
    expect(useNotificationStore.getState().toasts.map((toast) => toast.title)).toEqual(['Pairing failed', 'Device paired', 'Device unpaired']);
  });

  it.each<[number, boolean]>([
    [0, false],
    [2, true],
  ])('clearing with %i unsent events sends discardUnsent %s and refreshes the summary', async (unsent, discard) => {
    let loaded = summary([['commands', 4], ['outbox', 2]], unsent);
    const { bridge } = renderScreen(<SettingsPage />, {
      get_pairing_status: () => unpaired,
      get_local_data_summary: () => loaded,
      clear_local_history: () => {
        const before = loaded;
        loaded = summary([['commands', 0], ['outbox', 0]]);
        return before;
      },
    });
    const phrase = await screen.findByLabelText('Type CLEAR LOCAL DATA to confirm clearing local data');
    expect(screen.queryByText(/not reached the cloud yet/) !== null).toBe(discard);
    const button = screen.getByRole('button', { name: 'Clear local data' });
    expect(button).toHaveProperty('disabled', true);
    fireEvent.change(phrase, { target: { value: ' CLEAR LOCAL DATA ' } });
    fireEvent.click(button);
    expect(await screen.findByText('0 rows across 0 tables · trades already synced stay on your web dashboard.')).toBeTruthy();
    expect(requestsOf(bridge, 'clear_local_history')).toEqual([{ discardUnsent: discard }]);
    expect((phrase as HTMLInputElement).value).toBe('');
    expect(useNotificationStore.getState().toasts[0]).toMatchObject({ level: 'SUCCESS', title: 'Local data cleared', message: 'Removed 6 rows. Pairing, source sign-ins and routing settings were kept.' });
  });
  it('decides the loss of unsent events from a summary read at the click, and asks again when more are waiting', async () => {
    // What the agent holds at each read: 1 unsent when Settings opens, 3 at the first click and at the
    // second, 3 again when the clear refreshes the card, and none at the third click (the outbox drained).
    const reads = [1, 3, 3, 3, 0].map((unsent) => summary([['outbox', 3]], unsent));
    let read = 0;
    const { bridge } = renderScreen(<SettingsPage />, {
      get_pairing_status: () => unpaired,
      get_local_data_summary: () => reads[Math.min(read++, reads.length - 1)],
      clear_local_history: () => summary([['outbox', 3]], 3),
    });
    const phrase = await screen.findByLabelText('Type CLEAR LOCAL DATA to confirm clearing local data');
    expect(screen.getByText(/1 trade event has not reached the cloud yet/)).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Clear local data' });

    fireEvent.change(phrase, { target: { value: 'CLEAR LOCAL DATA' } });
    fireEvent.click(button);
    expect(await screen.findByText(/3 trade events have not reached the cloud yet/)).toBeTruthy();
    expect(requestsOf(bridge, 'clear_local_history')).toEqual([]);
    // The consent was for one event: the phrase must be typed again against the new count.
    expect((phrase as HTMLInputElement).value).toBe('');
    expect(button).toHaveProperty('disabled', true);

    fireEvent.change(phrase, { target: { value: 'CLEAR LOCAL DATA' } });
    fireEvent.click(button);
    await waitFor(() => expect(requestsOf(bridge, 'clear_local_history')).toEqual([{ discardUnsent: true }]));

    // The outbox drained after the warning was shown: nothing unsent is discarded.
    expect(await screen.findByText(/3 trade events have not reached the cloud yet/)).toBeTruthy();
    fireEvent.change(phrase, { target: { value: 'CLEAR LOCAL DATA' } });
    await waitFor(() => expect(button).toHaveProperty('disabled', false));
    fireEvent.click(button);
    await waitFor(() => expect(requestsOf(bridge, 'clear_local_history')).toEqual([{ discardUnsent: true }, { discardUnsent: false }]));
  });
});

describe('AboutPage', () => {
  it('shows the running version and environment', async () => {
    renderScreen(<AboutPage />, { get_agent_status: () => ({ version: '0.1.0', environment: 'development', databaseReady: true, startedAt: '' }) });
    expect(await screen.findByText('Version 0.1.0 · development · Execution agent')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Running')).toBeTruthy());
  });
});
