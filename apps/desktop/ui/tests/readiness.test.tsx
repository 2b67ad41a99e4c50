import { defaultScheduler, notifyManager, QueryClient, QueryClientProvider, useQuery } from '@tanstack/react-query';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import type { ReactElement } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import { SetupChecklist } from '../src/components/SetupChecklist';
import { TradingIndicator } from '../src/components/TradingIndicator';
import { getPairingStatus } from '../src/lib/commands';
import { queryKeys } from '../src/lib/keys';
import { checklistState, indicatorState, type Read, type ShellReads } from '../src/lib/readiness';
import type { BridgeStatus, PairingStatus } from '../src/lib/records';
import type { RoutingDestinationSummary, RoutingSettings } from '../src/lib/routing';
import { usePairingFollowsCloud } from '../src/lib/shellQueries';
import type { SourceSummary } from '../src/lib/sources';
import { installBridge, removeBridge } from './bridge';

afterEach(() => {
  cleanup();
  removeBridge();
});

const answered = <T,>(data: T): Read<T> => ({ data, pending: false, error: null });
const loading = <T,>(): Read<T> => ({ data: undefined, pending: true, error: null });
const failed = <T,>(error: unknown = 'no window command is named x', data?: T): Read<T> => ({ data, pending: false, error });

const pairing = (paired: boolean) => answered({ paired } as PairingStatus);
const bridge = (activeSessions: number, state: BridgeStatus['state'] = 'LISTENING', detail: string | null = null) =>
  answered({ activeSessions, state, detail } as BridgeStatus);
const destination = (enabled: boolean, connected: boolean) => ({ enabled, connected }) as RoutingDestinationSummary;
const routing = (enabled: boolean, ...destinations: RoutingDestinationSummary[]) =>
  answered({ enabled, destinations } as RoutingSettings);
const source = (state: string, monitoredChannelCount: number, runtime: Partial<SourceSummary['runtime']> = {}) =>
  ({
    sourceType: 'DISCORD',
    label: 'Discord',
    runtime: { enabled: true, transportReady: true, ...runtime },
    authorization: { state },
    monitoredChannelCount,
  }) as SourceSummary;
const telegram = (state: string, monitoredChannelCount: number) =>
  ({ ...source(state, monitoredChannelCount), sourceType: 'TELEGRAM', label: 'Telegram' }) as SourceSummary;
// Signed in while its gateway is down and being retried.
const cutOff = (monitoredChannelCount: number) => source('READY', monitoredChannelCount, { transportReady: false });
const sources = (...list: SourceSummary[]) => answered(list);

const online = destination(true, true);

// Everything in order, never paired.
function reads(changes: Partial<ShellReads> = {}): ShellReads {
  return {
    pairing: pairing(false),
    bridge: bridge(1),
    routing: routing(true, online),
    sources: sources(source('READY', 2)),
    ...changes,
  };
}

const fresh: Partial<ShellReads> = { routing: routing(false), bridge: bridge(0), sources: sources() };

describe('trading indicator', () => {
  it.each<[string, Partial<ShellReads>, string]>([
    ['unpaired with everything else in order trades', {}, 'live'],
    ['a failed pairing read says nothing about trading', { pairing: failed() }, 'live'],
    ['pairing is not waited for', { pairing: loading() }, 'live'],
    ['bridge loading', { bridge: loading() }, 'checking'],
    ['routing loading', { routing: loading() }, 'checking'],
    ['fresh installation', fresh, 'Routing is off /routing'],
    ['routing off comes before the destinations', { routing: routing(false, destination(true, false)) }, 'Routing is off /routing'],
    ['routing on without an enabled destination', { routing: routing(true, destination(false, true)) }, 'No destination enabled /routing'],
    ['the only enabled destination offline', { routing: routing(true, destination(true, false), destination(false, true)) }, 'No destination connected /terminals'],
    ['one enabled destination of two online is enough', { routing: routing(true, destination(true, false), online) }, 'live'],
    // The bridge's own count does not decide: a destination's terminal is what trades.
    ['a connected terminal that is not a destination', { bridge: bridge(2), routing: routing(true, destination(true, false)) }, 'No destination connected /terminals'],
    ['bridge failed names the bridge before routing', { bridge: bridge(0, 'FAILED', 'port 7878 is in use'), routing: routing(false) }, 'Terminal bridge failed /overview'],
    ['bridge failed while a destination trades over files', { bridge: bridge(1, 'FAILED'), routing: routing(true, online) }, 'live'],
    ['sources loading are not waited for', { sources: loading() }, 'No signal source connected /sources'],
    ['no signed-in source', { sources: sources(source('WAITING_FOR_CODE', 3), source('FAILED', 0)) }, 'No signal source connected /sources'],
    // Copying from a source stops without the user's doing: named even while another source trades.
    ['the only source lost its connection', { sources: sources(cutOff(2)) }, 'Discord connection lost /sources?source=discord'],
    ['a lost connection beside a source that trades', { sources: sources(telegram('READY', 1), cutOff(2)) }, 'Discord connection lost /sources?source=discord'],
    ['a refused sign-in beside a source that trades', { sources: sources(telegram('READY', 1), source('FAILED', 2)) }, 'Discord sign-in failed /sources?source=discord'],
    ['a refused sign-in of a disabled source', { sources: sources(telegram('READY', 1), source('FAILED', 2, { enabled: false })) }, 'live'],
    ['a lost connection of a source without channels', { sources: sources(telegram('READY', 1), cutOff(0)) }, 'live'],
    // A sign-out may be meant; the channels of a signed-out source do not hold the others up.
    ['a signed-out source beside one that trades', { sources: sources(telegram('WAITING_FOR_PHONE_NUMBER', 3), source('READY', 1)) }, 'live'],
    ['sources failed', { sources: failed() }, 'No signal source connected /sources'],
    ['a ready source without a followed channel', { sources: sources(source('READY', 0)) }, 'No channel followed /sources'],
    ['channels of a source that is not signed in do not count', { sources: sources(source('READY', 0), source('CLOSED', 4)) }, 'No channel followed /sources'],
    ['bridge read failed with an older answer', { bridge: failed('gone', { activeSessions: 2, state: 'LISTENING' } as BridgeStatus) }, 'Agent state unavailable /diagnostics'],
    ['routing read failed', { routing: failed() }, 'Agent state unavailable /diagnostics'],
  ])('%s', (_name, changes, shown) => {
    const state = indicatorState(reads(changes));
    expect(state.kind === 'blocked' ? `${state.text} ${state.route}` : state.kind).toBe(shown);
  });
});

describe('setup checklist', () => {
  const summary = (changes: Partial<ShellReads>) => {
    const state = checklistState(reads(changes));
    if (state.kind === 'complete') return `complete${state.paired ? ' paired' : ''}`;
    if (state.kind !== 'todo') return state.kind;
    const done = Object.entries(state.done).filter(([, isDone]) => isDone).map(([key]) => key).join(',');
    return `${state.count} [${done}] next ${state.next?.key ?? '-'} failures ${state.failures.length}`;
  };

  it.each<[string, Partial<ShellReads>, string]>([
    ['pairing is optional', {}, 'complete'],
    ['paired as well', { pairing: pairing(true) }, 'complete paired'],
    ['fresh installation', fresh, '0 [] next TERMINAL failures 0'],
    ['paired only', { ...fresh, pairing: pairing(true) }, '0 [PAIR] next TERMINAL failures 0'],
    ['signed in without channels', { sources: sources(source('READY', 0)) }, '3 [TERMINAL,SOURCE,ROUTING] next CHANNELS failures 0'],
    ['one signed-in source of two is enough', { sources: sources(source('WAITING_FOR_PHONE_NUMBER', 0), source('READY', 1)) }, 'complete'],
    ['routing on with its destination offline is not done', { routing: routing(true, destination(true, false)) }, '3 [TERMINAL,SOURCE,CHANNELS] next ROUTING failures 0'],
    ['bridge failed', { bridge: bridge(0, 'FAILED', 'port 7878 is in use'), routing: routing(true, destination(true, false)) }, '2 [SOURCE,CHANNELS] next TERMINAL failures 0'],
    ['pairing loading', { pairing: loading() }, 'checking'],
    ['routing loading', { routing: loading() }, 'checking'],
    ['sources loading count as none', { sources: loading() }, '2 [TERMINAL,ROUTING] next SOURCE failures 0'],
    ['a failed pairing read is shown, not taken as done', { pairing: failed() }, '4 [TERMINAL,SOURCE,CHANNELS,ROUTING] next - failures 1'],
    ['failed reads keep the steps they cannot tell undone', { bridge: failed(), routing: failed() }, '2 [SOURCE,CHANNELS] next TERMINAL failures 2'],
  ])('%s', (_name, changes, shown) => {
    expect(summary(changes)).toBe(shown);
  });

  it('says what holds a step up', () => {
    const state = checklistState(
      reads({ bridge: bridge(0, 'FAILED', 'port 7878 is in use'), routing: routing(true, destination(true, false)) }),
    );
    if (state.kind !== 'todo') throw new Error(`expected steps to do, got ${state.kind}`);
    expect(state.todo.TERMINAL).toBe('The terminal bridge is not listening: port 7878 is in use');
    expect(state.todo.ROUTING).toBe('Routing is on, but no enabled destination is connected. Start its terminal or enable a connected one.');
    expect(state.todo.SOURCE).toBe('Sign in to Telegram or Discord. Either one is enough to start.');
  });
});

function renderWith(data: Partial<Record<'pairing' | 'bridge' | 'routing' | 'sources', unknown>>, element: ReactElement) {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, retry: false } } });
  client.setQueryData(queryKeys.pairingStatus, data.pairing);
  client.setQueryData(queryKeys.bridgeStatus, data.bridge);
  client.setQueryData(queryKeys.routingSettings, data.routing);
  client.setQueryData(queryKeys.sources, data.sources);
  const router = createMemoryRouter([{ path: '/', element }]);
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
}

const both = (
  <>
    <TradingIndicator />
    <SetupChecklist />
  </>
);

describe('on screen', () => {
  it('a fresh installation leads to the terminal first and keeps pairing as an optional last step', () => {
    renderWith({ pairing: { paired: false }, bridge: { activeSessions: 0, state: 'LISTENING' }, routing: { enabled: false, destinations: [] }, sources: [] }, both);
    const indicator = screen.getAllByRole('link').find((link) => link.textContent?.includes('Not trading'));
    expect(indicator?.textContent).toBe('Not tradingRouting is off');
    expect(indicator?.getAttribute('href')).toBe('/routing');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('0 of 4 done');
    expect(screen.getByText('Signals will not trade until every required step below is complete.')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Connect terminal' }).getAttribute('href')).toBe('/terminals');
    const progress = screen.getByRole('progressbar');
    expect([progress.getAttribute('aria-valuenow'), progress.getAttribute('aria-valuemax')]).toEqual(['0', '4']);
    const steps = [...document.querySelectorAll('.setup-step')];
    expect(steps.map((step) => step.getAttribute('data-step'))).toEqual(['TERMINAL', 'SOURCE', 'CHANNELS', 'ROUTING', 'PAIR']);
    expect(steps[4].textContent).toContain('Optional');
    expect(screen.getByRole('link', { name: 'Pair device' }).getAttribute('href')).toBe('/settings');
  });

  it('trades unpaired and offers pairing beside the complete panel', () => {
    const live = { activeSessions: 1, state: 'LISTENING' };
    renderWith(
      { pairing: { paired: false }, bridge: live, routing: { enabled: true, destinations: [online] }, sources: [source('READY', 1)] },
      both,
    );
    expect(screen.getByText('Trading live')).toBeTruthy();
    expect(screen.getByText('Setup complete')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Pair device' }).getAttribute('href')).toBe('/settings');
  });
});

describe('pairing status', () => {
  // Draws still waiting when a test ends would run after the file's window is gone.
  const drawing = new Set<ReturnType<typeof setTimeout>>();
  afterEach(() => {
    cleanup();
    drawing.forEach(clearTimeout);
    drawing.clear();
    notifyManager.setScheduler(defaultScheduler);
  });

  // Answers drawn late, as on a loaded machine: the second answer lands before the first is drawn.
  it.each([['at once', 0], ['late', 30]])('is read again when the cloud link changes state, and not on every poll (drawn %s)', async (_, drawDelayMs) => {
    notifyManager.setScheduler((callback) => {
      const timer = setTimeout(() => {
        drawing.delete(timer);
        callback();
      }, drawDelayMs);
      drawing.add(timer);
    });
    let cloudState = 'UNPAIRED';
    const bridge = installBridge((command) =>
      Promise.resolve(command === 'get_cloud_status' ? { state: cloudState, reconnectAttempt: 0 } : { paired: cloudState !== 'UNPAIRED' }),
    );
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    // The frame's watch beside a reader of the pairing status, as the checklist is.
    function Watch() {
      usePairingFollowsCloud();
      useQuery({ queryKey: queryKeys.pairingStatus, queryFn: getPairingStatus });
      return null;
    }
    render(
      <QueryClientProvider client={client}>
        <Watch />
      </QueryClientProvider>,
    );
    const pairingReads = () => bridge.calls.filter((call) => call.command === 'get_pairing_status').length;
    const cloudReads = () => bridge.calls.filter((call) => call.command === 'get_cloud_status').length;
    await waitFor(() => expect(cloudReads()).toBe(1));
    await act(() => client.refetchQueries({ queryKey: queryKeys.cloudStatus }));
    expect(pairingReads()).toBe(1);

    cloudState = 'CONNECTING';
    await act(() => client.refetchQueries({ queryKey: queryKeys.cloudStatus }));
    await waitFor(() => expect(pairingReads()).toBe(2));
    expect(client.getQueryData(queryKeys.pairingStatus)).toEqual({ paired: true });
  });
});
