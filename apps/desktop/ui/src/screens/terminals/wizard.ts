// The connection wizard's state machine. Every answer carries the generation that sent it and
// only an answer of the current generation (and, for verifications, the current watch) applies:
// choosing a terminal, resetting, cancelling, starting over and leaving the screen start a new
// generation, so a late answer never moves a wizard that has moved on.

import type { AutoConnectResult, ConnectionPlan, ConnectorStatus, Platform } from '../../lib/records';

export const CONNECT_TIMEOUT_MS = 100_000;
export const POLL_INTERVAL_MS = 1_500;

export type Phase = 'IDLE' | 'CONSENT' | 'RUNNING' | 'CONNECTED' | 'NEEDS_ATTENTION';

export const SEQUENCE = [
  { key: 'INSTALL', title: 'Installing the connector', detail: 'Copying the verified Expert Advisor into MetaTrader.' },
  { key: 'PROVISION', title: 'Issuing a private identity', detail: 'A one-time credential scoped to this terminal only.' },
  { key: 'LAUNCH', title: 'Starting MetaTrader', detail: 'Applying the startup configuration that attaches the connector.' },
  { key: 'REGISTER', title: 'Waiting for the connector', detail: 'MetaTrader loads the Expert Advisor and it reports in.' },
  { key: 'VERIFY', title: 'Confirming the account', detail: 'Reading back the account, broker, and connector version.' },
] as const;

export type StageKey = (typeof SEQUENCE)[number]['key'];
export type Marker = 'done' | 'active' | 'pending' | 'manual' | 'failed';

export interface Watch {
  id: number;
  installationId: string;
  deadline: number;
  // A verification is on its way: the next tick sends none.
  inFlight: boolean;
}

export interface WizardState {
  generation: number;
  phase: Phase;
  plan: ConnectionPlan | null;
  stage: StageKey;
  outcome: AutoConnectResult | null;
  verification: ConnectorStatus | null;
  error: string | null;
  watch: Watch | null;
  watches: number;
  // The installation whose live session this run already asked the agent about.
  sessionChecked: string | null;
  planning: boolean;
  running: boolean;
  removing: boolean;
}

export const initialWizard: WizardState = {
  generation: 0,
  phase: 'IDLE',
  plan: null,
  stage: 'INSTALL',
  outcome: null,
  verification: null,
  error: null,
  watch: null,
  watches: 0,
  sessionChecked: null,
  planning: false,
  running: false,
  removing: false,
};

export type WizardAction =
  | { type: 'reset'; phase?: Phase }
  | { type: 'startOver' }
  | { type: 'error'; error: string | null }
  | { type: 'planSent'; generation: number }
  | { type: 'planAnswered'; generation: number; plan: ConnectionPlan }
  | { type: 'planFailed'; generation: number; error: string }
  | { type: 'runSent'; generation: number }
  | { type: 'runAnswered'; generation: number; outcome: AutoConnectResult; now: number }
  | { type: 'runFailed'; generation: number; error: string }
  | { type: 'watch'; installationId: string; now: number }
  | { type: 'verifySent'; generation: number; watch: number }
  | { type: 'verifyAnswered'; generation: number; watch: number; status: ConnectorStatus; now: number }
  | { type: 'verifyFailed'; generation: number; watch: number; error: string }
  | { type: 'tick'; now: number }
  | { type: 'sessionSeen'; installationId: string; now: number }
  | { type: 'removeSent' }
  | { type: 'removeFinished' };

function startWatch(state: WizardState, installationId: string, now: number): WizardState {
  const id = state.watches + 1;
  return { ...state, stage: 'REGISTER', watches: id, watch: { id, installationId, deadline: now + CONNECT_TIMEOUT_MS, inFlight: false } };
}

const isCurrentWatch = (state: WizardState, generation: number, watch: number) =>
  generation === state.generation && state.watch !== null && state.watch.id === watch;

export function wizardReducer(state: WizardState, action: WizardAction): WizardState {
  switch (action.type) {
    case 'reset':
      return {
        ...initialWizard,
        generation: state.generation + 1,
        watches: state.watches,
        phase: action.phase ?? 'IDLE',
        removing: state.removing,
      };
    case 'startOver':
      // Answers of the earlier run and watch no longer apply; what they showed stays until the new plan.
      return { ...state, generation: state.generation + 1, watch: null, planning: false, running: false, sessionChecked: null };
    case 'error':
      return { ...state, error: action.error };
    case 'planSent':
      if (action.generation !== state.generation) return state;
      return { ...state, planning: true };
    case 'planAnswered':
      if (action.generation !== state.generation) return state;
      return { ...state, planning: false, plan: action.plan, phase: 'CONSENT', error: null };
    case 'planFailed':
      if (action.generation !== state.generation) return state;
      return { ...state, planning: false, error: action.error };
    case 'runSent':
      if (action.generation !== state.generation) return state;
      return { ...state, running: true, phase: 'RUNNING', error: null, verification: null, outcome: null, stage: 'INSTALL', sessionChecked: null };
    case 'runAnswered': {
      if (action.generation !== state.generation) return state;
      const answered = { ...state, running: false, outcome: action.outcome };
      if (action.outcome.launched) return startWatch(answered, action.outcome.installationId, action.now);
      // The start failed: that step waits for the user, and nothing after it has happened yet.
      return { ...answered, stage: 'LAUNCH', phase: 'NEEDS_ATTENTION' };
    }
    case 'runFailed':
      if (action.generation !== state.generation) return state;
      return { ...state, running: false, error: action.error, phase: 'NEEDS_ATTENTION' };
    case 'watch':
      // One verification at a time: a check while one runs neither restarts it nor adds one.
      if (state.watch) return state;
      return startWatch(state, action.installationId, action.now);
    case 'verifySent':
      if (!isCurrentWatch(state, action.generation, action.watch)) return state;
      return { ...state, watch: { ...state.watch!, inFlight: true } };
    case 'verifyAnswered': {
      if (!isCurrentWatch(state, action.generation, action.watch)) return state;
      const answered = { ...state, verification: action.status, watch: { ...state.watch!, inFlight: false } };
      if (action.status.connected) return { ...answered, watch: null, stage: 'VERIFY', phase: 'CONNECTED' };
      if (action.now > state.watch!.deadline) return { ...answered, watch: null, phase: 'NEEDS_ATTENTION' };
      return answered;
    }
    case 'verifyFailed':
      if (!isCurrentWatch(state, action.generation, action.watch)) return state;
      return { ...state, watch: null, error: action.error, phase: 'NEEDS_ATTENTION' };
    case 'tick':
      // A verification that never answers must not keep the wizard waiting past its deadline.
      if (state.watch && state.watch.inFlight && action.now > state.watch.deadline)
        return { ...state, watch: null, phase: 'NEEDS_ATTENTION' };
      return state;
    case 'sessionSeen':
      // Discovery says the selected terminal's connector has a live session. A wizard at rest shows
      // it connected; one that waits for its run's connector asks the agent once, so the account
      // appears and the start-up configuration goes, without the user having to check again.
      if (state.phase === 'IDLE' && !state.planning)
        return { ...initialWizard, generation: state.generation + 1, watches: state.watches, phase: 'CONNECTED', removing: state.removing };
      if ((state.phase !== 'RUNNING' && state.phase !== 'NEEDS_ATTENTION') || state.running || state.watch) return state;
      // Once per run: a watch that ended without a connection is not started again by itself.
      if (state.sessionChecked === action.installationId) return state;
      return { ...startWatch(state, action.installationId, action.now), sessionChecked: action.installationId };
    case 'removeSent':
      return { ...state, removing: true };
    case 'removeFinished':
      return { ...state, removing: false };
  }
}

// A verification started by "Check again" or "Check now" (or after a launch) is running.
export const isChecking = (state: WizardState) => state.watch !== null;

export const isBusy = (state: WizardState) => state.planning || state.running || state.removing || state.phase === 'RUNNING';

// A step is done only once it succeeded: a start of MetaTrader that failed stays failed, also
// while the wizard then waits for a terminal the user started.
export function stepMarkers({ phase, stage, outcome }: Pick<WizardState, 'phase' | 'stage' | 'outcome'>): Marker[] {
  const index = SEQUENCE.findIndex((step) => step.key === stage);
  return SEQUENCE.map((step, position) => {
    if (step.key === 'LAUNCH' && outcome?.launched === false) return 'failed';
    if (position === index) return phase === 'NEEDS_ATTENTION' ? 'manual' : 'active';
    return position < index ? 'done' : 'pending';
  });
}

export const notReportedText = 'The connector was installed but has not reported in yet.';
export const runStoppedText = 'The automated setup stopped before the connector could report in. Solve the problem shown above, then start over.';
export const reconnectingText = 'Reconnecting: Tessarine has issued the connector a new credential, and it reports in by itself.';

// A run that failed keeps its stage at INSTALL: nothing may then claim that the connector is installed.
export const runStopped = (state: Pick<WizardState, 'phase' | 'stage'>) => state.phase === 'NEEDS_ATTENTION' && state.stage === 'INSTALL';

export function attentionText(state: Pick<WizardState, 'phase' | 'stage' | 'outcome' | 'verification'>): string {
  if (runStopped(state)) return runStoppedText;
  const { outcome, verification } = state;
  return outcome?.manualAction || (verification?.reconnecting ? reconnectingText : null) || verification?.nextAction || notReportedText;
}

export function runningText(outcome: AutoConnectResult | null, platformName: string): string {
  if (outcome?.restarted) return `${platformName} was restarted with the connector attached. Waiting for it to report in.`;
  return `Working through the setup. ${platformName} may take a moment to open.`;
}

export function transportChip(verification: ConnectorStatus | null, loopback: string): string {
  if (verification?.transport === 'FILE') return 'Local file channel · no MetaTrader URL permission was needed';
  if (verification?.transport === 'HTTP') return `Loopback HTTP · ${loopback}`;
  return 'Local channel';
}

// The account line of a connected terminal, or null when the agent read no account.
export function accountFacts(verification: ConnectorStatus | null): { login: string; broker: string; version: string } | null {
  if (!verification?.accountLogin) return null;
  return {
    login: verification.accountLogin,
    broker: verification.broker ?? 'an unknown broker',
    version: verification.eaVersion ?? '—',
  };
}

export const tradingButton = (platform: Platform) => (platform === 'MT4_LOCAL' ? 'AutoTrading' : 'Algo Trading');
