// Whether a signal arriving now would be traded, and if not, why not: the evaluation behind the
// sidebar's trading indicator and the Overview's setup checklist. Local routing trades without
// pairing, so pairing never blocks; it only links the web dashboard.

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

function readySources(reads: ShellReads): SourceSummary[] {
  return (reads.sources.data ?? []).filter((source) => source.authorization?.state === 'READY');
}

// A source that stays signed in while its connection is down (a Discord gateway being retried)
// delivers nothing from its channels.
export const connectionLost = (source: SourceSummary) =>
  source.authorization?.state === 'READY' && source.runtime?.enabled !== false && source.runtime?.transportReady === false;

// What stops a source whose channels are followed from delivering them, when it is not the user's
// own doing: a sign-out can be meant, a refused sign-in or a lost connection never is.
function sourceFault(source: SourceSummary): string | null {
  if (source.runtime?.enabled === false || (source.monitoredChannelCount ?? 0) === 0) return null;
  if (source.authorization?.state === 'FAILED') return `${source.label} sign-in failed`;
  if (connectionLost(source)) return `${source.label} connection lost`;
  return null;
}

const sourceRoute = (source: SourceSummary) => `/sources?source=${source.sourceType.toLowerCase()}`;

function followedChannels(reads: ShellReads): number {
  return readySources(reads).reduce((sum, source) => sum + (source.monitoredChannelCount ?? 0), 0);
}

function enabledDestinations(reads: ShellReads) {
  return (reads.routing.data?.destinations ?? []).filter((destination) => destination.enabled);
}

function destinationConnected(reads: ShellReads): boolean {
  return enabledDestinations(reads).some((destination) => destination.connected);
}

// A bridge that could not listen matters only while no enabled destination reaches the agent
// another way (the file channel).
function bridgeDown(reads: ShellReads): boolean {
  return reads.bridge.data?.state === 'FAILED' && !destinationConnected(reads);
}

export function indicatorState(reads: ShellReads): IndicatorState {
  // Sources are never waited for: until their list arrives no source counts as signed in.
  if (reads.bridge.pending || reads.routing.pending) return { kind: 'checking' };
  // A failed read is not evidence of anything: the indicator says it cannot tell.
  if (failed(reads.routing) || failed(reads.bridge)) return { kind: 'blocked', ...agentStateUnavailable };
  if (bridgeDown(reads)) return { kind: 'blocked', text: 'Terminal bridge failed', route: '/overview' };
  if (!reads.routing.data?.enabled) return { kind: 'blocked', text: 'Routing is off', route: '/routing' };
  if (enabledDestinations(reads).length === 0)
    return { kind: 'blocked', text: 'No destination enabled', route: '/routing' };
  if (!destinationConnected(reads)) return { kind: 'blocked', text: 'No destination connected', route: '/terminals' };
  // Named even while another source trades: the channels of this one are not copied.
  for (const source of reads.sources.data ?? []) {
    const fault = sourceFault(source);
    if (fault) return { kind: 'blocked', text: fault, route: sourceRoute(source) };
  }
  if (readySources(reads).length === 0)
    return { kind: 'blocked', text: 'No signal source connected', route: '/sources' };
  if (followedChannels(reads) === 0) return { kind: 'blocked', text: 'No channel followed', route: '/sources' };
  return { kind: 'live' };
}

export type StepKey = 'TERMINAL' | 'SOURCE' | 'CHANNELS' | 'ROUTING' | 'PAIR';

export interface SetupStep {
  key: StepKey;
  title: string;
  todo: string;
  route: string;
  action: string;
  optional: boolean;
}

// The required steps first; pairing last, as the one step that trading does not need.
export const setupSteps: readonly SetupStep[] = [
  { key: 'TERMINAL', title: 'Connect MetaTrader', todo: 'Tessarine installs the connector and starts MetaTrader for you.', route: '/terminals', action: 'Connect terminal', optional: false },
  { key: 'SOURCE', title: 'Connect a signal source', todo: 'Sign in to Telegram or Discord. Either one is enough to start.', route: '/sources', action: 'Connect a source', optional: false },
  { key: 'CHANNELS', title: 'Choose signal channels', todo: 'Pick which chats Tessarine should read.', route: '/sources', action: 'Choose channels', optional: false },
  {
    key: 'ROUTING',
    title: 'Turn on routing',
    todo: 'Enable at least one destination, set a volume and symbol mapping, then turn routing on. Nothing trades until this is on.',
    route: '/routing',
    action: 'Set up routing',
    optional: false,
  },
  { key: 'PAIR', title: 'Pair this device', todo: 'For the web dashboard: paste the one-time token from your dashboard.', route: '/settings', action: 'Pair device', optional: true },
];

export const requiredSteps = setupSteps.filter((step) => !step.optional);

export type ChecklistState =
  | { kind: 'checking' }
  | { kind: 'complete'; paired: boolean }
  | {
      kind: 'todo';
      done: Record<StepKey, boolean>;
      // The to-do text of each step as it reads now: a step that is held up by a fault says so.
      todo: Record<StepKey, string>;
      count: number;
      next: SetupStep | null;
      failures: unknown[];
    };

export function checklistState(reads: ShellReads): ChecklistState {
  if (reads.pairing.pending || reads.bridge.pending || reads.routing.pending) return { kind: 'checking' };
  const done: Record<StepKey, boolean> = {
    TERMINAL: (reads.bridge.data?.activeSessions ?? 0) > 0,
    SOURCE: readySources(reads).length > 0,
    CHANNELS: followedChannels(reads) > 0,
    // Routing that is on but reaches no connected destination trades nothing.
    ROUTING: reads.routing.data?.enabled === true && destinationConnected(reads),
    PAIR: reads.pairing.data?.paired === true,
  };
  const failures = [reads.pairing, reads.bridge, reads.routing, reads.sources].filter(failed).map((read) => read.error);
  const next = requiredSteps.find((step) => !done[step.key]) ?? null;
  if (!next && failures.length === 0) return { kind: 'complete', paired: done.PAIR };
  const todo = Object.fromEntries(setupSteps.map((step) => [step.key, step.todo])) as Record<StepKey, string>;
  const bridge = reads.bridge.data;
  if (bridge?.state === 'FAILED')
    todo.TERMINAL = `The terminal bridge is not listening${bridge.detail ? `: ${bridge.detail}` : '.'}`;
  if (reads.routing.data?.enabled && !done.ROUTING)
    todo.ROUTING = 'Routing is on, but no enabled destination is connected. Start its terminal or enable a connected one.';
  const count = requiredSteps.filter((step) => done[step.key]).length;
  return { kind: 'todo', done, todo, count, next, failures };
}
