import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { renderToStaticMarkup } from 'react-dom/server';
import { createMemoryRouter, RouterProvider } from 'react-router';

import { FolderIcon } from '../src/components/icons';

import type { AutoConnectResult, ConnectionPlan, ConnectorStatus, DiscoveredTerminal } from '../src/lib/records';
import { bridgeBadge, currentSelection, healthLabel, healthTone, loopbackUrl, terminalBadge, terminalFacts } from '../src/screens/terminals/rules';
import { TerminalsPage } from '../src/screens/terminals/TerminalsPage';
import {
  accountFacts, attentionText, CONNECT_TIMEOUT_MS, initialWizard, notReportedText, reconnectingText, runStoppedText, stepMarkers,
  transportChip, wizardReducer,
  type WizardAction, type WizardState,
} from '../src/screens/terminals/wizard';
import { installBridge, removeBridge } from './bridge';

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const terminal = (changes: Partial<DiscoveredTerminal> = {}): DiscoveredTerminal => ({
  platform: 'MT5_LOCAL',
  platformName: 'MetaTrader 5',
  connectorAvailable: true,
  discoveryId: 'd1',
  displayName: 'Broker MT5',
  executablePath: '/prefix/drive_c/Program Files/MT5/terminal64.exe',
  dataPath: '/prefix/drive_c/users/me/AppData/Roaming/MetaQuotes/Terminal/ABC',
  portable: false,
  running: false,
  accountHint: null,
  existingConnectorVersion: null,
  existingConnectorHash: null,
  installationId: null,
  health: 'NOT_INSTALLED',
  wizardStep: 'DISCOVERED',
  plannedFiles: [],
  reconnecting: false,
  ...changes,
});

const plan = (changes: Partial<ConnectionPlan> = {}): ConnectionPlan => ({
  terminalRunning: false,
  requiresRestart: false,
  loopbackUrl: 'http://127.0.0.1:17850',
  steps: [],
  fileWrites: [{ path: 'MQL5/Experts/Mirelock/Corvalent.ex5', purpose: 'The connector', replacesExisting: false }],
  settingChanges: [{ key: 'Experts.AllowLiveTrading', value: '1', scope: 'startup', explanation: 'Lets the connector trade' }],
  untouched: ['Your account passwords'],
  executablePath: '',
  dataPath: '',
  ...changes,
});

const outcome = (changes: Partial<AutoConnectResult> = {}): AutoConnectResult => ({
  installationId: 'inst-1',
  expiresAt: '',
  eaPath: '',
  backupPath: null,
  launched: true,
  restarted: false,
  startupConfigPath: '',
  presetPath: '',
  manualAction: null,
  ...changes,
});

const status = (changes: Partial<ConnectorStatus> = {}): ConnectorStatus => ({
  installationId: 'inst-1',
  platform: 'MT5_LOCAL',
  accountLogin: null,
  broker: null,
  connected: false,
  fileValid: true,
  provisioningPending: true,
  eaVersion: null,
  lastSeenAt: null,
  nextAction: null,
  transport: 'PENDING',
  reconnecting: false,
  ...changes,
});

describe('terminal rules', () => {
  it.each([
    ['NOT_INSTALLED', 'NOT CONNECTED', 'neutral'],
    ['AWAITING_PROVISIONING', 'AWAITING PROVISIONING', 'warn'],
    ['CONNECTED', 'CONNECTED', 'good'],
    ['STALE', 'STALE', 'neutral'],
    ['MODIFIED', 'MODIFIED', 'bad'],
    ['REVOKED', 'REVOKED', 'bad'],
  ])('health %s reads %s in %s', (health, label, tone) => {
    expect([healthLabel(health), healthTone(health)]).toEqual([label, tone]);
  });

  it('shows a terminal the agent is reconnecting as Reconnecting, whatever its health', () => {
    expect(terminalBadge(terminal({ health: 'STALE', reconnecting: true }))).toEqual({ label: 'Reconnecting', tone: 'warn' });
    expect(terminalBadge(terminal({ health: 'AWAITING_PROVISIONING', reconnecting: true }))).toEqual({ label: 'Reconnecting', tone: 'warn' });
    expect(terminalBadge(terminal({ health: 'STALE' }))).toEqual({ label: 'STALE', tone: 'neutral' });
  });

  it.each<[string, Parameters<typeof bridgeBadge>[0], string]>([
    ['no answer', undefined, 'Checking neutral'],
    ['listening', { state: 'LISTENING', address: '127.0.0.1:5', activeSessions: 0, detail: null }, 'Agent ready good'],
    ['failed', { state: 'FAILED', address: null, activeSessions: 0, detail: 'port taken' }, 'FAILED bad'],
    ['disabled', { state: 'DISABLED', address: null, activeSessions: 0, detail: null }, 'DISABLED neutral'],
  ])('bridge badge: %s', (_name, bridge, shown) => {
    const badge = bridgeBadge(bridge);
    expect(`${badge.label} ${badge.tone}`).toBe(shown);
  });

  it('builds the loopback address from the bridge, or the default port without one', () => {
    expect(loopbackUrl(undefined)).toBe('http://127.0.0.1:17850');
    expect(loopbackUrl({ state: 'LISTENING', address: '127.0.0.1:40001', activeSessions: 0, detail: null })).toBe('http://127.0.0.1:40001');
  });

  it('writes the facts line with the connector version only when there is one', () => {
    expect(terminalFacts(terminal())).toBe('Standard data folder · Closed');
    expect(terminalFacts(terminal({ portable: true, running: true, existingConnectorVersion: '1.2.0' }))).toBe('Portable · Running · Connector 1.2.0');
  });

  it('keeps the selection current only when health or installation changed, and keeps it when it drops out', () => {
    const selected = terminal();
    const renamed = terminal({ displayName: 'Other name' });
    expect(currentSelection(selected, [renamed])).toBe(selected);
    const installed = terminal({ installationId: 'inst-1', health: 'AWAITING_PROVISIONING' });
    expect(currentSelection(selected, [terminal({ discoveryId: 'd2' }), installed])).toBe(installed);
    expect(currentSelection(selected, [])).toBe(selected);
    const reconnecting = terminal({ installationId: 'inst-1', health: 'AWAITING_PROVISIONING', reconnecting: true });
    expect(currentSelection(installed, [reconnecting])).toBe(reconnecting);
  });
});

function play(actions: WizardAction[], from: WizardState = initialWizard): WizardState {
  return actions.reduce(wizardReducer, from);
}

const g = 0;
const summary = (state: WizardState) =>
  `${state.phase} ${state.stage} ${stepMarkers(state).join(',')}${state.watch ? ' polling' : ''}${state.error ? ` error=${state.error}` : ''}`;

describe('wizard transitions', () => {
  it.each<[string, WizardAction[], string]>([
    ['plan answered', [{ type: 'planSent', generation: g }, { type: 'planAnswered', generation: g, plan: plan() }], 'CONSENT INSTALL active,pending,pending,pending,pending'],
    ['plan refused keeps the phase', [{ type: 'planSent', generation: g }, { type: 'planFailed', generation: g, error: 'no' }], 'IDLE INSTALL active,pending,pending,pending,pending error=no'],
    ['run failed', [{ type: 'runSent', generation: g }, { type: 'runFailed', generation: g, error: 'MetaTrader did not close within 20 seconds' }],
      'NEEDS_ATTENTION INSTALL manual,pending,pending,pending,pending error=MetaTrader did not close within 20 seconds'],
    ['run answered, not launched', [{ type: 'runSent', generation: g }, { type: 'runAnswered', generation: g, outcome: outcome({ launched: false }), now: 0 }],
      'NEEDS_ATTENTION LAUNCH done,done,failed,pending,pending'],
    ['run answered, launched', [{ type: 'runSent', generation: g }, { type: 'runAnswered', generation: g, outcome: outcome(), now: 0 }],
      'RUNNING REGISTER done,done,done,active,pending polling'],
    ['verified', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 }, { type: 'verifySent', generation: g, watch: 1 },
      { type: 'verifyAnswered', generation: g, watch: 1, status: status({ connected: true }), now: 1500 }], 'CONNECTED VERIFY done,done,done,done,active'],
    ['deadline passed', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 },
      { type: 'verifyAnswered', generation: g, watch: 1, status: status({ nextAction: 'Repair the connector files.' }), now: CONNECT_TIMEOUT_MS + 1 }],
      'NEEDS_ATTENTION REGISTER done,done,done,manual,pending'],
    ['before the deadline the watch goes on', [{ type: 'runSent', generation: g }, { type: 'runAnswered', generation: g, outcome: outcome(), now: 0 },
      { type: 'verifyAnswered', generation: g, watch: 1, status: status(), now: CONNECT_TIMEOUT_MS - 1 }], 'RUNNING REGISTER done,done,done,active,pending polling'],
    ['verification failed', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 },
      { type: 'verifyFailed', generation: g, watch: 1, error: 'the connector installation was not found' }],
      'NEEDS_ATTENTION REGISTER done,done,done,manual,pending error=the connector installation was not found'],
    ['a verification that never answers ends at the deadline', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 },
      { type: 'verifySent', generation: g, watch: 1 }, { type: 'tick', now: CONNECT_TIMEOUT_MS + 1 }], 'NEEDS_ATTENTION REGISTER done,done,done,manual,pending'],
    ['check again from attention polls while the box still asks for a hand',
      [{ type: 'runAnswered', generation: g, outcome: outcome({ launched: false }), now: 0 }, { type: 'watch', installationId: 'inst-1', now: 0 }],
      'NEEDS_ATTENTION REGISTER done,done,failed,manual,pending polling'],
    ['start over keeps showing the failed start until the new plan',
      [{ type: 'runAnswered', generation: g, outcome: outcome({ launched: false }), now: 0 }, { type: 'startOver' }],
      'NEEDS_ATTENTION LAUNCH done,done,failed,pending,pending'],
    ['cancel resets to idle', [{ type: 'planAnswered', generation: g, plan: plan() }, { type: 'reset' }], 'IDLE INSTALL active,pending,pending,pending,pending'],
  ])('%s', (_name, actions, expected) => {
    expect(summary(play(actions))).toBe(expected);
  });

  it.each<[string, WizardAction[]]>([
    ['a run answer after choosing another terminal', [{ type: 'runSent', generation: g }, { type: 'reset' },
      { type: 'runAnswered', generation: g, outcome: outcome(), now: 0 }]],
    ['a plan answer after cancel', [{ type: 'planSent', generation: g }, { type: 'reset' }, { type: 'planAnswered', generation: g, plan: plan() }]],
    ['a verification after the terminal was chosen again', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 }, { type: 'reset' },
      { type: 'verifyAnswered', generation: g, watch: 1, status: status({ connected: true }), now: 1 }]],
    ['a failed verification after reset', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 }, { type: 'reset' },
      { type: 'verifyFailed', generation: g, watch: 1, error: 'late' }]],
  ])('drops %s', (_name, actions) => {
    const state = play(actions);
    expect(summary(state)).toBe('IDLE INSTALL active,pending,pending,pending,pending');
    expect([state.plan, state.outcome, state.verification, state.watch]).toEqual([null, null, null, null]);
  });

  const launchFailed: WizardAction[] = [{ type: 'runSent', generation: g }, { type: 'runAnswered', generation: g, outcome: outcome({ launched: false }), now: 0 }];
  const seen: WizardAction = { type: 'sessionSeen', installationId: 'inst-1', now: 10 };
  it.each<[string, WizardAction[], string]>([
    ['after a failed start, asks the agent', [...launchFailed, seen], 'NEEDS_ATTENTION REGISTER done,done,failed,manual,pending polling'],
    ['and moves on to connected with its answer', [...launchFailed, seen, { type: 'verifySent', generation: g, watch: 1 },
      { type: 'verifyAnswered', generation: g, watch: 1, status: status({ connected: true }), now: 1510 }], 'CONNECTED VERIFY done,done,failed,done,active'],
    ['after the deadline passed', [{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 },
      { type: 'verifyAnswered', generation: g, watch: 1, status: status(), now: CONNECT_TIMEOUT_MS + 1 }, seen],
      'NEEDS_ATTENTION REGISTER done,done,done,manual,pending polling'],
    ['once per run: a watch that ended is not started again', [...launchFailed, seen,
      { type: 'verifyFailed', generation: g, watch: 1, error: 'refused' }, seen], 'NEEDS_ATTENTION REGISTER done,done,failed,manual,pending error=refused'],
    ['not while the run is under way', [{ type: 'runSent', generation: g }, seen], 'RUNNING INSTALL active,pending,pending,pending,pending'],
    ['at rest, shows the terminal connected', [seen], 'CONNECTED INSTALL active,pending,pending,pending,pending'],
    ['not while a plan is asked for', [{ type: 'planSent', generation: g }, seen], 'IDLE INSTALL active,pending,pending,pending,pending'],
    ['not under review', [{ type: 'planAnswered', generation: g, plan: plan() }, seen], 'CONSENT INSTALL active,pending,pending,pending,pending'],
  ])('a live session seen by discovery: %s', (_name, actions, expected) => {
    expect(summary(play(actions))).toBe(expected);
  });

  it('a check while a verification runs keeps that one, with its deadline; the next check after it ended starts anew', () => {
    const watching = play([{ type: 'runAnswered', generation: g, outcome: outcome(), now: 0 }]);
    const again = play([{ type: 'watch', installationId: 'inst-1', now: 10 }], watching);
    expect(again).toBe(watching);
    expect(play([{ type: 'verifyAnswered', generation: g, watch: 1, status: status({ connected: true }), now: 20 }], again).phase).toBe('CONNECTED');
    const ended = play([{ type: 'verifyFailed', generation: g, watch: 1, error: 'refused' }], again);
    const next = play([{ type: 'watch', installationId: 'inst-1', now: 30 }], ended);
    expect([next.watch?.id, next.watch?.deadline]).toEqual([2, 30 + CONNECT_TIMEOUT_MS]);
  });

  it('start over stops the watch and ignores what the earlier run answers, but keeps what it showed', () => {
    const waiting = play([{ type: 'runAnswered', generation: g, outcome: outcome({ launched: false, manualAction: 'Open MetaTrader 5 yourself' }), now: 0 },
      { type: 'watch', installationId: 'inst-1', now: 0 }, { type: 'startOver' }]);
    expect(waiting.watch).toBeNull();
    expect(attentionText(waiting)).toBe('Open MetaTrader 5 yourself');
    expect(play([{ type: 'verifyAnswered', generation: g, watch: 1, status: status({ connected: true }), now: 1 }], waiting).phase).toBe('NEEDS_ATTENTION');
  });

  it.each<[string, AutoConnectResult | null, ConnectorStatus | null, string]>([
    ['the run manual action first', outcome({ manualAction: 'Start it by hand' }), status({ nextAction: 'Repair the connector files.' }), 'Start it by hand'],
    ['else reconnecting', outcome(), status({ reconnecting: true, nextAction: 'Provisioning expired; rotate the connector identity to continue.' }),
      reconnectingText],
    ['else the verification next action', outcome(), status({ nextAction: 'Repair the connector files.' }), 'Repair the connector files.'],
    ['else the fixed text', null, status(), notReportedText],
  ])('attention text: %s', (_name, run, verification, text) => {
    expect(attentionText({ phase: 'NEEDS_ATTENTION', stage: 'REGISTER', outcome: run, verification })).toBe(text);
  });

  it('never says the connector was installed after a failed run, also when an earlier run answered', () => {
    const failed = play([{ type: 'runSent', generation: g }, { type: 'runAnswered', generation: g, outcome: outcome({ launched: false, manualAction: 'Start it' }), now: 0 },
      { type: 'runSent', generation: g }, { type: 'runFailed', generation: g, error: 'the packaged EA is missing or has failed integrity verification' }]);
    expect(failed.outcome).toBeNull();
    expect(attentionText(failed)).toBe(runStoppedText);
    expect(attentionText(failed)).not.toMatch(/installed/);
  });

  it.each<[string, ConnectorStatus | null, string]>([
    ['file', status({ transport: 'FILE' }), 'Local file channel · no MetaTrader URL permission was needed'],
    ['http', status({ transport: 'HTTP' }), 'Loopback HTTP · http://127.0.0.1:17850'],
    ['pending', status(), 'Local channel'],
    ['no verification', null, 'Local channel'],
  ])('transport chip: %s', (_name, verification, text) => {
    expect(transportChip(verification, 'http://127.0.0.1:17850')).toBe(text);
  });

  it('names an unknown broker and a dash for a login without broker and version', () => {
    expect(accountFacts(status({ accountLogin: '5001', connected: true }))).toEqual({ login: '5001', broker: 'an unknown broker', version: '—' });
    expect(accountFacts(status({ connected: true }))).toBeNull();
  });
});

function renderTerminals(answers: Record<string, (args: unknown) => unknown>) {
  const bridge = installBridge((command, args) => {
    const answer = answers[command];
    if (!answer) return Promise.reject(`no window command is named ${command}`);
    try {
      return Promise.resolve(answer(args));
    } catch (cause) {
      return Promise.reject(cause);
    }
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={createMemoryRouter([{ path: '/', element: <TerminalsPage /> }])} />
    </QueryClientProvider>,
  );
  return bridge;
}

const requestOf = (bridge: ReturnType<typeof installBridge>, command: string) =>
  (bridge.calls.filter((call) => call.command === command).map((call) => (call.args[0] as { request: unknown }).request));

describe('terminals screen', () => {
  it('runs the wizard to the manual guide when MetaTrader could not be started', async () => {
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: '127.0.0.1:40001', activeSessions: 0, detail: null }),
      discover_terminals: () => [terminal()],
      plan_terminal_connection: () => plan({ requiresRestart: true }),
      auto_connect_terminal: () => outcome({ launched: false, manualAction: 'Start MetaTrader 5 and attach the connector.' }),
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    expect(screen.getByText('NOT CONNECTED', { selector: '.selected-head .status-badge' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Connect automatically' }));
    await screen.findByText('Review before connecting');
    expect(screen.getByText('1 files, all inside this terminal\'s own folder')).toBeTruthy();
    expect(screen.queryByText(/replaces an existing file/)).toBeNull();
    expect(screen.getByText('MetaTrader 5 is running and needs to restart.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restart MetaTrader and connect' }));
    await screen.findByText('This one needs a hand');
    expect(screen.getByText('Start MetaTrader 5 and attach the connector.')).toBeTruthy();
    expect(requestOf(bridge, 'auto_connect_terminal')).toEqual([{
      executablePath: terminal().executablePath, dataPath: terminal().dataPath, displayName: 'Broker MT5', portable: false,
      platform: 'MT5_LOCAL', consentGranted: true, closeRunningTerminal: true, chartSymbol: null,
    }]);
    expect([...document.querySelectorAll('.wizard-step')].map((step) => step.getAttribute('data-marker'))).toEqual(['done', 'done', 'failed', 'pending', 'pending']);
    expect(screen.getByText('Finish it by hand instead')).toBeTruthy();
    expect(screen.getByText('Algo Trading')).toBeTruthy();
    // Discovery has not yet brought the installation: nothing to check against.
    expect(screen.getByRole('button', { name: 'Check again' }).hasAttribute('disabled')).toBe(true);
  });

  it('moves on when the connector reports in after a failed start, without check again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let health = 'NOT_INSTALLED';
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [health === 'NOT_INSTALLED' ? terminal() : terminal({ installationId: 'inst-1', health })],
      plan_terminal_connection: () => plan(),
      auto_connect_terminal: () => {
        health = 'AWAITING_PROVISIONING';
        return outcome({ launched: false, manualAction: 'MetaTrader 5 could not be started automatically: wine was not found on PATH.' });
      },
      verify_terminal_connector: () => status({ connected: health === 'CONNECTED', accountLogin: '5001', broker: 'Demo Broker', eaVersion: '1.0.0' }),
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Connect automatically' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect MetaTrader 5' }));
    await screen.findByText('This one needs a hand');
    await waitFor(() => expect(screen.getByRole('button', { name: 'Check again' }).hasAttribute('disabled')).toBe(false));
    // Waiting for the user to start MetaTrader costs the agent nothing.
    await act(() => vi.advanceTimersByTimeAsync(4_000 * 3));
    expect(requestOf(bridge, 'verify_terminal_connector')).toEqual([]);

    health = 'CONNECTED';
    await act(() => vi.advanceTimersByTimeAsync(4_000 + 1_500));
    await screen.findByText('Connected and ready');
    expect(document.querySelector('.wizard-box.tone-good p')?.textContent).toBe('Account 5001 on Demo Broker, running connector 1.0.0.');
    expect(requestOf(bridge, 'verify_terminal_connector')).toEqual([{ installationId: 'inst-1' }]);
  });

  it('a failed run never tells the user the connector was installed', async () => {
    const refusal = 'the packaged EA is missing or has failed integrity verification: mt5/Corvalent.mq5 was not found in /opt/none';
    renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [terminal()],
      plan_terminal_connection: () => plan(),
      auto_connect_terminal: () => {
        throw refusal;
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Connect automatically' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect MetaTrader 5' }));
    await screen.findByText('This one needs a hand');
    expect((await screen.findByRole('alert')).textContent).toBe(`!${refusal}`);
    expect(screen.getByText(runStoppedText)).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/was installed|are already installed/);
  });

  it('shows a terminal whose connector is reconnecting by itself', async () => {
    renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [terminal({ installationId: 'inst-1', health: 'AWAITING_PROVISIONING', reconnecting: true })],
    });
    const card = await screen.findByRole('button', { name: /Broker MT5/ });
    expect(card.querySelector('.status-badge')?.textContent).toBe('Reconnecting');
    fireEvent.click(card);
    expect(screen.getByText('Reconnecting', { selector: '.selected-head .status-badge' })).toBeTruthy();
    expect(screen.getByText('Reconnecting', { selector: '.wizard-box h3' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Reconnect automatically' })).toBeTruthy();
  });

  it('a terminal without a connector in this build requests no plan', async () => {
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [terminal({ platform: 'MT4_LOCAL', platformName: 'MetaTrader 4', connectorAvailable: false })],
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    expect(screen.getByText('MetaTrader 4 support is coming soon')).toBeTruthy();
    const connect = screen.getByRole('button', { name: 'Connect automatically' });
    expect(connect.hasAttribute('disabled')).toBe(true);
    expect(connect.getAttribute('title')).toBe('The MetaTrader 4 connector is not included in this build yet');
    expect(bridge.calls.map((call) => call.command)).not.toContain('plan_terminal_connection');
  });

  it('shows a refused custom path in the notice and keeps the field and list', async () => {
    const refusal = 'the selected path is not a valid MetaTrader installation or data folder';
    renderTerminals({
      get_bridge_status: () => ({ state: 'FAILED', address: null, activeSessions: 0, detail: 'port taken' }),
      discover_terminals: (args) => {
        if ((args as { request: { customPath: string | null } }).request.customPath) throw refusal;
        return [terminal()];
      },
    });
    await screen.findByText('1 MetaTrader installation(s) found');
    const field = screen.getByLabelText('Custom terminal executable or data folder') as HTMLInputElement;
    const resolveButton = screen.getByRole('button', { name: 'Resolve path' });
    fireEvent.change(field, { target: { value: '   ' } });
    expect(resolveButton.hasAttribute('disabled')).toBe(true);
    fireEvent.change(field, { target: { value: '/tmp/nothing' } });
    fireEvent.click(resolveButton);
    expect((await screen.findByRole('alert')).textContent).toBe(`!${refusal}`);
    expect(field.value).toBe('/tmp/nothing');
    expect(screen.getByText('1 MetaTrader installation(s) found')).toBeTruthy();
    expect(screen.getByText('FAILED')).toBeTruthy();
  });

  it('a failed open shows its text; a removal asks first and clears the selection', async () => {
    const installed = terminal({ installationId: 'inst-1', health: 'REVOKED' });
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [installed],
      open_terminal_target: () => {
        throw 'the data folder no longer exists';
      },
      remove_terminal_connector: () => null,
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    expect(screen.getByText('Reconnect this terminal')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Open data folder' })[0]);
    expect((await screen.findByRole('alert')).textContent).toBe('!the data folder no longer exists');

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    fireEvent.click(screen.getByRole('button', { name: 'Remove and revoke' }));
    expect(confirm).toHaveBeenLastCalledWith("Remove the connector files and revoke this terminal's identity?");
    expect(requestOf(bridge, 'remove_terminal_connector')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove and revoke' }));
    await screen.findByText('Choose a terminal to connect');
    expect(requestOf(bridge, 'remove_terminal_connector')).toEqual([{ installationId: 'inst-1' }]);
    confirm.mockRestore();
  });

  it('check again and check now show the one running verification and stay disabled until it ends', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let installed = false;
    let refuseVerification: ((cause: string) => void) | null = null;
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [installed ? terminal({ installationId: 'inst-1', health: 'AWAITING_PROVISIONING' }) : terminal()],
      plan_terminal_connection: () => plan(),
      auto_connect_terminal: () => {
        installed = true;
        return outcome({ launched: false });
      },
      verify_terminal_connector: () => new Promise<ConnectorStatus>((_resolve, reject) => (refuseVerification = reject)),
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Connect automatically' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect MetaTrader 5' }));
    const checkAgain = await screen.findByRole('button', { name: 'Check again' });
    await waitFor(() => expect(checkAgain.hasAttribute('disabled')).toBe(false));

    fireEvent.click(checkAgain);
    const checking = screen.getAllByRole('button', { name: 'Checking…' });
    expect(checking).toHaveLength(2);
    for (const button of checking) {
      expect(button.hasAttribute('disabled')).toBe(true);
      expect(button.getAttribute('aria-busy')).toBe('true');
    }
    await act(() => vi.advanceTimersByTimeAsync(1_500 * 3));
    fireEvent.click(checking[0]);
    fireEvent.click(checking[1]);
    expect(requestOf(bridge, 'verify_terminal_connector')).toEqual([{ installationId: 'inst-1' }]);

    await act(async () => refuseVerification!('the connector installation was not found'));
    expect(await screen.findByRole('button', { name: 'Check again' })).toHaveProperty('disabled', false);
    expect(screen.getByRole('button', { name: 'Check now' })).toHaveProperty('disabled', false);
    expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull();
  });

  it('the action row opens the data folder with the folder icon', async () => {
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: null, activeSessions: 0, detail: null }),
      discover_terminals: () => [terminal()],
      open_terminal_target: () => null,
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    const row = document.querySelector('.action-row')!;
    const button = [...row.querySelectorAll('button')].find((candidate) => candidate.textContent === 'Open data folder')!;
    expect(button.querySelector('svg')?.innerHTML).toBe(renderToStaticMarkup(<FolderIcon />).replace(/^<svg[^>]*>|<\/svg>$/g, ''));
    fireEvent.click(button);
    await waitFor(() => expect(requestOf(bridge, 'open_terminal_target')).toEqual([
      { executablePath: terminal().executablePath, dataPath: terminal().dataPath, openDataFolder: true },
    ]));
  });

  it('polls one verification at a time and reaches connected', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let answerVerification: ((value: ConnectorStatus) => void) | null = null;
    const bridge = renderTerminals({
      get_bridge_status: () => ({ state: 'LISTENING', address: '127.0.0.1:40001', activeSessions: 1, detail: null }),
      discover_terminals: () => [terminal()],
      plan_terminal_connection: () => plan(),
      auto_connect_terminal: () => outcome(),
      verify_terminal_connector: () => new Promise<ConnectorStatus>((resolve) => (answerVerification = resolve)),
    });
    fireEvent.click(await screen.findByRole('button', { name: /Broker MT5/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Connect automatically' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect MetaTrader 5' }));
    await screen.findByText('Connecting this terminal');
    await act(() => vi.advanceTimersByTimeAsync(1_500 * 4));
    // The first call is still unanswered: the ticks after it send nothing.
    expect(requestOf(bridge, 'verify_terminal_connector')).toEqual([{ installationId: 'inst-1' }]);
    await act(async () => answerVerification!(status({ connected: true, transport: 'HTTP', accountLogin: '5001', broker: 'Demo Broker', eaVersion: '1.0.0' })));
    await screen.findByText('Connected and ready');
    expect(screen.getByText('Loopback HTTP · http://127.0.0.1:40001')).toBeTruthy();
    expect(document.querySelector('.wizard-box.tone-good p')?.textContent).toBe('Account 5001 on Demo Broker, running connector 1.0.0.');
    await act(() => vi.advanceTimersByTimeAsync(1_500 * 3));
    expect(requestOf(bridge, 'verify_terminal_connector')).toHaveLength(1);
    await waitFor(() => expect(requestOf(bridge, 'discover_terminals').length).toBeGreaterThanOrEqual(2));
  });
});
