import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, render, screen } from '@testing-library/react';
import type { ReactElement } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import { SetupChecklist } from '../src/components/SetupChecklist';
import { TradingIndicator } from '../src/components/TradingIndicator';
import { queryKeys } from '../src/lib/keys';
import { checklistState, indicatorState, type Read, type ShellReads } from '../src/lib/readiness';
import type { BridgeStatus, PairingStatus } from '../src/lib/records';
import type { RoutingSettings } from '../src/lib/routing';
import type { SourceSummary } from '../src/lib/sources';

afterEach(cleanup);

const answered = <T,>(data: T): Read<T> => ({ data, pending: false, error: null });
const loading = <T,>(): Read<T> => ({ data: undefined, pending: true, error: null });
const failed = <T,>(error: unknown = 'no window command is named x', data?: T): Read<T> => ({ data, pending: false, error });

const pairing = (paired: boolean) => answered({ paired } as PairingStatus);
const bridge = (activeSessions: number) => answered({ activeSessions } as BridgeStatus);
const routing = (enabled: boolean) => answered({ enabled } as RoutingSettings);
const source = (state: string, monitoredChannelCount: number) =>
  ({ sourceType: 'DISCORD', authorization: { state }, monitoredChannelCount }) as SourceSummary;
const sources = (...list: SourceSummary[]) => answered(list);

function reads(changes: Partial<ShellReads> = {}): ShellReads {
  return {
    pairing: pairing(true),
    bridge: bridge(1),
    routing: routing(true),
    sources: sources(source('READY', 2)),
    ...changes,
  };
}

describe('trading indicator', () => {
  it.each<[string, Partial<ShellReads>, string]>([
    ['everything in order', {}, 'live'],
    ['ready source without channels still trades', { sources: sources(source('READY', 0)) }, 'live'],
    ['pairing loading', { pairing: loading() }, 'checking'],
    ['bridge loading', { bridge: loading() }, 'checking'],
    ['routing loading', { routing: loading() }, 'checking'],
    ['sources loading are not waited for', { sources: loading() }, 'No signal source connected /sources'],
    ['fresh installation', { pairing: pairing(false), routing: routing(false), bridge: bridge(0), sources: sources() }, 'Device not paired /settings'],
    ['routing off comes before the terminal', { routing: routing(false), bridge: bridge(0) }, 'Routing is off /routing'],
    ['no terminal', { bridge: bridge(0) }, 'No terminal connected /terminals'],
    ['no signed-in source', { sources: sources(source('WAITING_FOR_CODE', 3), source('FAILED', 1)) }, 'No signal source connected /sources'],
    ['sources failed', { sources: failed() }, 'No signal source connected /sources'],
    ['pairing failed', { pairing: failed() }, 'Agent state unavailable /diagnostics'],
    ['bridge failed with an older answer', { bridge: failed('gone', { activeSessions: 2 } as BridgeStatus) }, 'Agent state unavailable /diagnostics'],
    ['routing failed while pairing is missing', { routing: failed(), pairing: pairing(false) }, 'Agent state unavailable /diagnostics'],
  ])('%s', (_name, changes, shown) => {
    const state = indicatorState(reads(changes));
    expect(state.kind === 'blocked' ? `${state.text} ${state.route}` : state.kind).toBe(shown);
  });
});

describe('setup checklist', () => {
  const summary = (changes: Partial<ShellReads>) => {
    const state = checklistState(reads(changes));
    if (state.kind !== 'todo') return state.kind;
    const done = Object.entries(state.done).filter(([, isDone]) => isDone).map(([key]) => key).join(',');
    return `${state.count} [${done}] next ${state.next?.key ?? '-'} failures ${state.failures.length}`;
  };

  it.each<[string, Partial<ShellReads>, string]>([
    ['everything done', {}, 'complete'],
    ['fresh installation', { pairing: pairing(false), routing: routing(false), bridge: bridge(0), sources: sources() }, '0 [] next PAIR failures 0'],
    ['signed in without channels', { sources: sources(source('READY', 0)) }, '4 [PAIR,TERMINAL,SOURCE,ROUTING] next CHANNELS failures 0'],
    ['channels of a source that is not signed in do not count', { sources: sources(source('READY', 0), source('CLOSED', 5)) }, '4 [PAIR,TERMINAL,SOURCE,ROUTING] next CHANNELS failures 0'],
    ['one signed-in source of two is enough', { sources: sources(source('WAITING_FOR_PHONE_NUMBER', 0), source('READY', 1)) }, 'complete'],
    ['routing loading', { routing: loading() }, 'checking'],
    ['sources loading count as none', { sources: loading() }, '3 [PAIR,TERMINAL,ROUTING] next SOURCE failures 0'],
    ['pairing failed', { pairing: failed() }, '4 [TERMINAL,SOURCE,CHANNELS,ROUTING] next PAIR failures 1'],
    ['failed reads keep the steps they cannot tell undone', { bridge: failed(), routing: failed() }, '3 [PAIR,SOURCE,CHANNELS] next TERMINAL failures 2'],
    ['a failed read is never shown as complete', { bridge: failed('late', { activeSessions: 1 } as BridgeStatus) }, '5 [PAIR,TERMINAL,SOURCE,CHANNELS,ROUTING] next - failures 1'],
  ])('%s', (_name, changes, shown) => {
    expect(summary(changes)).toBe(shown);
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

describe('on screen', () => {
  it('a fresh installation links the indicator to Settings and the checklist to pairing', () => {
    const fresh = { pairing: { paired: false }, bridge: { activeSessions: 0 }, routing: { enabled: false }, sources: [] };
    renderWith(fresh, (
      <>
        <TradingIndicator />
        <SetupChecklist />
      </>
    ));
    const links = screen.getAllByRole('link');
    const indicator = links.find((link) => link.textContent?.includes('Not trading'));
    expect(indicator?.textContent).toBe('Not tradingDevice not paired');
    expect(indicator?.getAttribute('href')).toBe('/settings');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('0 of 5 done');
    expect(screen.getByRole('link', { name: 'Pair device' }).getAttribute('href')).toBe('/settings');
    const progress = screen.getByRole('progressbar');
    expect([progress.getAttribute('aria-valuenow'), progress.getAttribute('aria-valuemax')]).toEqual(['0', '5']);
    // The next step has no link of its own; the others do.
    expect(screen.queryAllByRole('link', { name: 'Pair device' })).toHaveLength(1);
    expect(screen.getByRole('link', { name: 'Set up routing' }).getAttribute('href')).toBe('/routing');
  });

  it('everything in order shows trading live and the complete panel', () => {
    renderWith(
      { pairing: { paired: true }, bridge: { activeSessions: 1 }, routing: { enabled: true }, sources: [source('READY', 1)] },
      (
        <>
          <TradingIndicator />
          <SetupChecklist />
        </>
      ),
    );
    expect(screen.getByText('Trading live')).toBeTruthy();
    expect(screen.getByText('Setup complete')).toBeTruthy();
    expect(screen.queryByRole('link')).toBeNull();
  });
});
