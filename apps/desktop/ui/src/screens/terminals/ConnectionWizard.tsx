import { type Dispatch, useEffect, useRef } from 'react';

import {
  BoltIcon, CheckIcon, ClockIcon, DashedCircleIcon, ErrorIcon, FolderIcon, LockIcon, PlayIcon, RotateIcon, SpinnerIcon, WarningIcon,
} from '../../components/icons';
import { StatusBadge } from '../../components/StatusBadge';
import { autoConnectTerminal, planTerminalConnection, verifyTerminalConnector } from '../../lib/commands';
import { errorMessage } from '../../lib/errors';
import type { DiscoveredTerminal, TerminalActionRequest } from '../../lib/records';
import {
  accountFacts, attentionText, isBusy, isChecking, type Marker, POLL_INTERVAL_MS, runningText, runStopped, SEQUENCE, stepMarkers, tradingButton,
  transportChip, type WizardAction, type WizardState,
} from './wizard';

export interface WizardProps {
  terminal: DiscoveredTerminal;
  state: WizardState;
  dispatch: Dispatch<WizardAction>;
  loopback: string;
  refreshDiscovery: () => void;
  openTarget: (openDataFolder: boolean) => void;
  opening: 'program' | 'folder' | null;
}

const actionRequest = (terminal: DiscoveredTerminal): TerminalActionRequest => ({
  executablePath: terminal.executablePath,
  dataPath: terminal.dataPath,
  displayName: terminal.displayName,
  portable: terminal.portable,
  platform: terminal.platform,
});

// Polls the agent while the wizard watches an installation; one call at a time.
function useVerification(state: WizardState, dispatch: Dispatch<WizardAction>, refreshDiscovery: () => void) {
  const current = useRef(state);
  current.current = state;
  const watchId = state.watch?.id;
  useEffect(() => {
    if (watchId === undefined) return;
    const timer = window.setInterval(() => {
      const now = current.current;
      dispatch({ type: 'tick', now: Date.now() });
      if (!now.watch || now.watch.id !== watchId || now.watch.inFlight) return;
      const { generation } = now;
      dispatch({ type: 'verifySent', generation, watch: watchId });
      current.current = { ...now, watch: { ...now.watch, inFlight: true } };
      verifyTerminalConnector(now.watch.installationId).then(
        (status) => {
          const applies = current.current.generation === generation && current.current.watch?.id === watchId;
          dispatch({ type: 'verifyAnswered', generation, watch: watchId, status, now: Date.now() });
          if (applies && status.connected) refreshDiscovery();
        },
        (cause) => dispatch({ type: 'verifyFailed', generation, watch: watchId, error: errorMessage(cause) }),
      );
    }, POLL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [watchId, dispatch, refreshDiscovery]);
}

// Tells the wizard whenever discovery reports a live session for the selected terminal's connector.
function useSessionArrival(terminal: DiscoveredTerminal, state: WizardState, dispatch: Dispatch<WizardAction>) {
  const live = terminal.health === 'CONNECTED' ? terminal.installationId : null;
  const watching = state.watch !== null;
  const { phase, running, planning } = state;
  useEffect(() => {
    if (live) dispatch({ type: 'sessionSeen', installationId: live, now: Date.now() });
  }, [live, phase, running, planning, watching, dispatch]);
}

// "Open data folder", in the wizard and in the screen's action row.
export function OpenFolderButton({ opening, openTarget }: Pick<WizardProps, 'opening' | 'openTarget'>) {
  return (
    <button type="button" className="secondary-button" disabled={opening !== null} onClick={() => openTarget(true)}>
      {opening === 'folder' ? <SpinnerIcon size={15} className="spinner" /> : <FolderIcon size={15} />}
      {opening === 'folder' ? 'Opening…' : 'Open data folder'}
    </button>
  );
}

function StepMark({ marker }: { marker: Marker }) {
  switch (marker) {
    case 'done':
      return <CheckIcon size={13} />;
    case 'active':
      return <SpinnerIcon size={13} className="spinner" />;
    case 'manual':
      return <WarningIcon size={13} />;
    case 'failed':
      return <ErrorIcon size={13} />;
    case 'pending':
      return <DashedCircleIcon size={10} />;
  }
}

interface GuideProps {
  terminal: DiscoveredTerminal;
  loopback: string;
  canCheck: boolean;
  checking: boolean;
  check: () => void;
  // The run stopped before it could be known to have installed the connector.
  stopped: boolean;
}

// "Check again" and "Check now": one verification at a time, shown while it runs.
function CheckButton({ label, canCheck, checking, check }: { label: string; canCheck: boolean; checking: boolean; check: () => void }) {
  return (
    <button type="button" className="secondary-button" disabled={!canCheck || checking} aria-busy={checking} onClick={check}>
      {checking ? <SpinnerIcon size={15} className="spinner" /> : <RotateIcon size={15} />}
      {checking ? 'Checking…' : label}
    </button>
  );
}

function ManualGuide({ terminal, loopback, canCheck, checking, check, stopped }: GuideProps) {
  const name = terminal.platformName;
  return (
    <details className="manual-guide">
      <summary>Finish it by hand instead</summary>
      <div className="manual-head">
        <div>
          <h3>Manual setup inside {name}</h3>
          <p>Only needed if the automated run could not complete.{stopped ? null : ' The connector files are already installed.'}</p>
        </div>
        <StatusBadge label="FALLBACK" tone="warn" />
      </div>
      <ol className="manual-steps">
        <li>
          <strong className="manual-title">Enable algorithmic trading</strong>
          <p>
            Turn on the <b>{tradingButton(terminal.platform)}</b> button in the {name} toolbar.
          </p>
        </li>
        <li>
          <strong className="manual-title">Refresh the Expert Advisor list</strong>
          <p>
            Press <b>Ctrl+N</b>, expand <b>Expert Advisors</b>, right-click and choose <b>Refresh</b>. Restart {name} once if
            Tessarine does not appear.
          </p>
        </li>
        <li>
          <strong className="manual-title">Attach the connector to a chart</strong>
          <p>
            Drag <b>Expert Advisors → Mirelock → Corvalent</b> onto any chart, keep the generated inputs, and click <b>OK</b>.
          </p>
        </li>
        <li>
          <strong className="manual-title">Optional: allow the faster channel</strong>
          <p>
            The connector works without this. For lower latency, add <code>{loopback}</code> under{' '}
            <b>Tools → Options → Expert Advisors → Allow WebRequest for listed URL</b>.
          </p>
        </li>
        <li>
          <strong className="manual-title">Confirm</strong>
          <p>Tessarine detects the connection on its own.</p>
          <CheckButton label="Check now" canCheck={canCheck} checking={checking} check={check} />
        </li>
      </ol>
      <p className="manual-closing">Keep Tessarine running while you complete these steps.</p>
    </details>
  );
}

export function ConnectionWizard({ terminal, state, dispatch, loopback, refreshDiscovery, openTarget, opening }: WizardProps) {
  useVerification(state, dispatch, refreshDiscovery);
  useSessionArrival(terminal, state, dispatch);
  const busy = isBusy(state);
  const name = terminal.platformName;

  const review = (generation = state.generation) => {
    dispatch({ type: 'planSent', generation });
    planTerminalConnection(actionRequest(terminal)).then(
      (plan) => dispatch({ type: 'planAnswered', generation, plan }),
      (cause) => dispatch({ type: 'planFailed', generation, error: errorMessage(cause) }),
    );
  };

  const startOver = () => {
    dispatch({ type: 'startOver' });
    review(state.generation + 1);
  };

  const run = () => {
    if (!state.plan) return;
    const { generation } = state;
    dispatch({ type: 'runSent', generation });
    autoConnectTerminal({ ...actionRequest(terminal), consentGranted: true, closeRunningTerminal: state.plan.requiresRestart, chartSymbol: null }).then(
      (outcome) => {
        dispatch({ type: 'runAnswered', generation, outcome, now: Date.now() });
        refreshDiscovery();
      },
      (cause) => dispatch({ type: 'runFailed', generation, error: errorMessage(cause) }),
    );
  };

  const check = () => {
    if (terminal.installationId) dispatch({ type: 'watch', installationId: terminal.installationId, now: Date.now() });
  };

  const folderButton = <OpenFolderButton opening={opening} openTarget={openTarget} />;

  if (state.phase === 'IDLE' && !terminal.connectorAvailable) {
    const missing = `The ${name} connector is not included in this build yet`;
    return (
      <section className="wizard-box tone-warn">
        <ClockIcon size={20} />
        <h3>{name} support is coming soon</h3>
        <p>
          Tessarine already finds and tracks this terminal, but the {name} connector is not included in this build yet, so there is
          nothing to install and nothing here has been changed. Connecting turns on by itself once the connector ships.
        </p>
        <div className="wizard-actions">
          <button type="button" className="primary-button large-button" disabled title={missing}>
            <ClockIcon size={16} />
            Connect automatically
          </button>
          {folderButton}
        </div>
        <span className="chip">
          <ClockIcon size={13} />
          Coming soon · the {name} connector is not included in this build yet
        </span>
      </section>
    );
  }

  if (state.phase === 'IDLE') {
    const again = Boolean(terminal.installationId);
    return (
      <section className="wizard-box tone-accent">
        <BoltIcon size={20} />
        <h3>{terminal.reconnecting ? 'Reconnecting' : again ? 'Reconnect this terminal' : 'Connect this terminal'}</h3>
        {terminal.reconnecting ? (
          <p>
            The connector in {name} lost its session. Tessarine has issued it a new credential, and it reports in by itself once {name} is
            running; connect again only if it stays like this.
          </p>
        ) : (
          <p>
            Tessarine installs the connector, starts {name} with it already attached, and confirms the account — {SEQUENCE.length} steps,
            all automatic. Nothing to do inside {name}.
          </p>
        )}
        <div className="wizard-actions">
          <button type="button" className="primary-button large-button" disabled={busy} onClick={() => review()}>
            {state.planning ? <SpinnerIcon size={16} className="spinner" /> : <BoltIcon size={16} />}
            {again ? 'Reconnect automatically' : 'Connect automatically'}
          </button>
          {folderButton}
        </div>
        <span className="chip">
          <LockIcon size={13} />
          No {name} permission prompts required
        </span>
      </section>
    );
  }

  if (state.phase === 'CONSENT' && state.plan) {
    const plan = state.plan;
    return (
      <section className="consent-sheet">
        <header className="consent-head">
          <div>
            <h3>Review before connecting</h3>
            <p>This is everything Tessarine will change on this terminal. Nothing has been changed yet.</p>
          </div>
          <StatusBadge label="AWAITING YOUR OK" tone="warn" />
        </header>
        <div className="consent-group">
          <h4>Files it writes</h4>
          <p className="consent-note">{plan.fileWrites.length} files, all inside this terminal's own folder</p>
          <ul>
            {plan.fileWrites.map((file) => (
              <li key={file.path}>
                <code>{file.path}</code>
                <p>
                  {file.purpose}
                  {file.replacesExisting ? <span className="replaces"> · replaces an existing file (a backup is kept)</span> : null}
                </p>
              </li>
            ))}
          </ul>
        </div>
        <div className="consent-group">
          <h4>MetaTrader settings it changes</h4>
          <ul>
            {plan.settingChanges.map((setting) => (
              <li key={`${setting.scope}/${setting.key}`}>
                <code>
                  {setting.key} → {setting.value}
                </code>
                <p>{setting.explanation}</p>
              </li>
            ))}
          </ul>
        </div>
        <div className="consent-group">
          <h4>What it never touches</h4>
          <ul className="untouched">
            {plan.untouched.map((text) => (
              <li key={text}>
                <CheckIcon size={13} />
                {text}
              </li>
            ))}
          </ul>
        </div>
        {plan.requiresRestart ? (
          <p className="restart-warning">
            <b>{name} is running and needs to restart.</b> Tessarine will ask it to close the same way the window button does — it is never
            force-terminated — then start it again with the connector attached. Close any open dialogs in {name} first.
          </p>
        ) : null}
        <div className="wizard-actions">
          <button type="button" className="primary-button" disabled={busy} onClick={run}>
            <BoltIcon size={16} />
            {plan.requiresRestart ? 'Restart MetaTrader and connect' : `Connect ${name}`}
          </button>
          <button type="button" className="secondary-button" disabled={busy} onClick={() => dispatch({ type: 'reset' })}>
            Cancel
          </button>
          <span className="consent-note">Local only · loopback {plan.loopbackUrl}</span>
        </div>
      </section>
    );
  }

  if (state.phase === 'CONNECTED') {
    const facts = accountFacts(state.verification);
    return (
      <section className="wizard-box tone-good">
        <CheckIcon size={20} />
        <h3>Connected and ready</h3>
        {facts ? (
          <p>
            Account <b>{facts.login}</b> on {facts.broker}, running connector {facts.version}.
          </p>
        ) : (
          <p>This terminal is connected to the local agent.</p>
        )}
        <span className="chip">
          <LockIcon size={13} />
          {transportChip(state.verification, loopback)}
        </span>
      </section>
    );
  }

  // RUNNING and NEEDS_ATTENTION (and a consent sheet that lost its plan, which cannot happen).
  const attention = state.phase === 'NEEDS_ATTENTION';
  const markers = stepMarkers(state);
  const canCheck = Boolean(terminal.installationId);
  const checking = isChecking(state);
  return (
    <>
      <section className={`wizard-box progress-box ${attention ? 'tone-warn' : 'tone-accent'}`} aria-busy={!attention}>
        {attention ? <WarningIcon size={20} /> : <SpinnerIcon size={20} className="spinner" />}
        <h3>{attention ? 'This one needs a hand' : 'Connecting this terminal'}</h3>
        <p className="progress-text">{attention ? attentionText(state) : runningText(state.outcome, name)}</p>
        <ol className="wizard-steps">
          {SEQUENCE.map((step, index) => (
            <li key={step.key} className={`wizard-step is-${markers[index]}`} data-marker={markers[index]}>
              <span className="step-marker" aria-hidden="true">
                <StepMark marker={markers[index]} />
              </span>
              <div className="step-text">
                <span className="step-title">{step.title}</span>
                <span className="step-todo">{step.detail}</span>
              </div>
            </li>
          ))}
        </ol>
        {attention ? (
          <div className="wizard-actions">
            <button type="button" className="secondary-button" disabled={opening !== null} onClick={() => openTarget(false)}>
              {opening === 'program' ? <SpinnerIcon size={15} className="spinner" /> : <PlayIcon size={15} />}
              Open {name}
            </button>
            <CheckButton label="Check again" canCheck={canCheck} checking={checking} check={check} />
            <button type="button" className="secondary-button" disabled={busy} onClick={startOver}>
              Start over
            </button>
          </div>
        ) : null}
      </section>
      {attention ? <ManualGuide terminal={terminal} loopback={loopback} canCheck={canCheck} checking={checking} check={check} stopped={runStopped(state)} /> : null}
    </>
  );
}
