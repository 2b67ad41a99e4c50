// Whether a signal arriving now would be traded, and if not, why not: the evaluation behind the
// sidebar's trading indicator and the Overview's setup checklist.

import type { BridgeStatus, PairingStatus } from './records';
import type { RoutingSettings } from './routing';
import type { SourceSummary } from './sources';

// What the cache holds for one read: the last answer, and whether the read is still waiting for
// its first answer or its latest fetch failed.
export interface Read<T> {
  data: T | undefined;
  pending: boolean;
  error: unknown;
}

export interface ShellReads {
  pairing: Read<PairingStatus>;
  bridge: Read<BridgeStatus>;
  routing: Read<RoutingSettings>;
  sources: Read<SourceSummary[]>;
}

export type IndicatorState =
  | { kind: 'checking' }
  | { kind: 'live' }
  | { kind: 'blocked'; text: string; route: string };

export const agentStateUnavailable = { text: 'Agent state unavailable', route: '/diagnostics' };

const failed = (read: Read<unknown>) => read.error !== null && read.error !== undefined;

// Sources are never waited for: until their list arrives no source counts as signed in.
function waiting(reads: ShellReads): boolean {
  return reads.pairing.pending || reads.bridge.pending || reads.routing.pending;
}

function readySources(reads: ShellReads): SourceSummary[] {
  return (reads.sources.data ?? []).filter((source) => source.authorization?.state === 'READY');
}

export function indicatorState(reads: ShellReads): IndicatorState {
  if (waiting(reads)) return { kind: 'checking' };
  // A failed read is not evidence of anything: the indicator says it cannot tell.
  if (failed(reads.pairing) || failed(reads.routing) || failed(reads.bridge))
    return { kind: 'blocked', ...agentStateUnavailable };
  if (!reads.pairing.data?.paired) return { kind: 'blocked', text: 'Device not paired', route: '/settings' };
  if (!reads.routing.data?.enabled) return { kind: 'blocked', text: 'Routing is off', route: '/routing' };
  if (!reads.bridge.data || reads.bridge.data.activeSessions <= 0)
    return { kind: 'blocked', text: 'No terminal connected', route: '/terminals' };
  if (readySources(reads).length === 0)
    return { kind: 'blocked', text: 'No signal source connected', route: '/sources' };
  return { kind: 'live' };
}

export type StepKey = 'PAIR' | 'TERMINAL' | 'SOURCE' | 'CHANNELS' | 'ROUTING';

export interface SetupStep {
  key: StepKey;
  title: string;
  todo: string;
  route: string;
  action: string;
}

export const setupSteps: readonly SetupStep[] = [
  { key: 'PAIR', title: 'Pair this device', todo: 'Paste the one-time token from your dashboard.', route: '/settings', action: 'Pair device' },
  { key: 'TERMINAL', title: 'Connect MetaTrader', todo: 'Tessarine installs the connector and starts MetaTrader for you.', route: '/terminals', action: 'Connect terminal' },
  { key: 'SOURCE', title: 'Connect a signal source', todo: 'Sign in to Telegram or Discord. Either one is enough to start.', route: '/sources', action: 'Connect a source' },
  { key: 'CHANNELS', title: 'Choose signal channels', todo: 'Pick which chats Tessarine should read.', route: '/sources', action: 'Choose channels' },
  {
    key: 'ROUTING',
    title: 'Turn on routing',
    todo: 'Enable at least one destination, set a volume and symbol mapping, then turn routing on. Nothing trades until this is on.',
    route: '/routing',
    action: 'Set up routing',
  },
];

export type ChecklistState =
  | { kind: 'checking' }
  | { kind: 'complete' }
  | { kind: 'todo'; done: Record<StepKey, boolean>; count: number; next: SetupStep | null; failures: unknown[] };

export function checklistState(reads: ShellReads): ChecklistState {
  if (waiting(reads)) return { kind: 'checking' };
  const ready = readySources(reads);
  const done: Record<StepKey, boolean> = {
    PAIR: reads.pairing.data?.paired === true,
    TERMINAL: (reads.bridge.data?.activeSessions ?? 0) > 0,
    SOURCE: ready.length > 0,
    CHANNELS: ready.reduce((sum, source) => sum + (source.monitoredChannelCount ?? 0), 0) > 0,
    ROUTING: reads.routing.data?.enabled === true,
  };
  const failures = [reads.pairing, reads.bridge, reads.routing, reads.sources].filter(failed).map((read) => read.error);
  const next = setupSteps.find((step) => !done[step.key]);
  if (!next && failures.length === 0) return { kind: 'complete' };
  const count = setupSteps.filter((step) => done[step.key]).length;
  return { kind: 'todo', done, count, next: next ?? null, failures };
}
