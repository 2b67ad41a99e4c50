import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useReducer, useState } from 'react';

import { MonitorIcon, PlayIcon, RefreshIcon, RotateIcon, ShieldIcon, SpinnerIcon, TrashIcon, WarningIcon } from '../../components/icons';
import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { discoverTerminals, getBridgeStatus, openTerminalTarget, removeTerminalConnector } from '../../lib/commands';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import type { DiscoveredTerminal } from '../../lib/records';
import { FailedReads, Notice } from '../shared';
import { ConnectionWizard } from './ConnectionWizard';
import { bridgeBadge, currentSelection, loopbackUrl, terminalBadge, terminalFacts } from './rules';
import { initialWizard, isBusy, wizardReducer } from './wizard';

export const removeQuestion = "Remove the connector files and revoke this terminal's identity?";
export const customPathPlaceholder = '~/.wine/drive_c/…/terminal64.exe, terminal.exe, or a MetaTrader data folder';

function TerminalCard({ terminal, selected, choose }: { terminal: DiscoveredTerminal; selected: boolean; choose: () => void }) {
  return (
    <button type="button" className={`terminal-card${selected ? ' is-selected' : ''}`} aria-pressed={selected} onClick={choose}>
      <span className="terminal-name">
        <MonitorIcon size={16} />
        <b>{terminal.displayName}</b>
      </span>
      <span className="terminal-badges">
        <span className="chip">{terminal.platformName}</span>
        <StatusBadge {...terminalBadge(terminal)} />
      </span>
      <span className="terminal-path" title={terminal.dataPath}>
        {terminal.dataPath}
      </span>
      <span className="terminal-facts">{terminalFacts(terminal)}</span>
    </button>
  );
}

export function TerminalsPage() {
  const client = useQueryClient();
  const bridge = useQuery({ queryKey: queryKeys.bridgeStatus, queryFn: getBridgeStatus, refetchInterval: 2_000 });
  const terminals = useQuery({ queryKey: queryKeys.terminals, queryFn: () => discoverTerminals(null), refetchInterval: 4_000 });
  const [customPath, setCustomPath] = useState('');
  const [resolving, setResolving] = useState(false);
  const [opening, setOpening] = useState<'program' | 'folder' | null>(null);
  const [selected, setSelected] = useState<DiscoveredTerminal | null>(null);
  const [wizard, dispatch] = useReducer(wizardReducer, initialWizard);

  const list = terminals.data ?? [];
  useEffect(() => {
    if (terminals.data) setSelected((current) => (current ? currentSelection(current, terminals.data) : current));
  }, [terminals.data]);

  // Only a scan someone asked for spins the button; the background polls every few seconds would
  // otherwise keep it spinning, and the page repainting, for as long as the screen is open.
  const [rescanning, setRescanning] = useState(false);
  const refreshDiscovery = useCallback(() => {
    setRescanning(true);
    void client.invalidateQueries({ queryKey: queryKeys.terminals }).finally(() => setRescanning(false));
  }, [client]);

  const choose = (terminal: DiscoveredTerminal) => {
    setSelected(terminal);
    dispatch({ type: 'reset', phase: terminal.health === 'CONNECTED' ? 'CONNECTED' : 'IDLE' });
  };

  const resolve = async () => {
    dispatch({ type: 'error', error: null });
    setResolving(true);
    try {
      const answer = await discoverTerminals(customPath);
      client.setQueryData(queryKeys.terminals, answer);
      setCustomPath('');
    } catch (cause) {
      dispatch({ type: 'error', error: errorMessage(cause) });
    } finally {
      setResolving(false);
    }
  };

  // The agent opens only a known terminal's program or folder; a refusal says why.
  const openTarget = async (openDataFolder: boolean) => {
    if (!selected) return;
    setOpening(openDataFolder ? 'folder' : 'program');
    try {
      await openTerminalTarget(selected, openDataFolder);
    } catch (cause) {
      dispatch({ type: 'error', error: errorMessage(cause) });
    } finally {
      setOpening(null);
    }
  };

  const remove = async () => {
    const installationId = selected?.installationId;
    if (!installationId || !window.confirm(removeQuestion)) return;
    dispatch({ type: 'removeSent' });
    try {
      await removeTerminalConnector(installationId);
      setSelected(null);
      dispatch({ type: 'reset' });
      refreshDiscovery();
    } catch (cause) {
      dispatch({ type: 'error', error: errorMessage(cause) });
    } finally {
      dispatch({ type: 'removeFinished' });
    }
  };

  const badge = bridgeBadge(bridge.data);
  const scanning = rescanning || terminals.isPending;
  return (
    <>
      <PageHeader
        eyebrow="DESTINATIONS"
        title="MetaTrader connection"
        description="Tessarine finds your terminals, installs the connector, and connects them for you. No file copying, no tokens, no MetaEditor."
        action={<StatusBadge label={badge.label} tone={badge.tone} />}
      />
      <div className="toolbar">
        <span className="toolbar-count">{list.length} MetaTrader installation(s) found</span>
        <button type="button" className="secondary-button" disabled={scanning} aria-busy={scanning} onClick={refreshDiscovery}>
          <RefreshIcon size={15} className={scanning ? 'spinner' : undefined} />
          Re-scan
        </button>
      </div>
      <form
        className="custom-path-row"
        onSubmit={(event) => {
          event.preventDefault();
          if (customPath.trim() && !resolving) void resolve();
        }}
      >
        <label htmlFor="custom-terminal-path">Custom terminal executable or data folder</label>
        <div className="custom-path-controls">
          <input
            id="custom-terminal-path"
            value={customPath}
            placeholder={customPathPlaceholder}
            spellCheck={false}
            autoComplete="off"
            onChange={(event) => setCustomPath(event.target.value)}
          />
          <button type="submit" className="secondary-button" disabled={!customPath.trim() || resolving}>
            {resolving ? <SpinnerIcon size={15} className="spinner" /> : null}
            {resolving ? 'Resolving…' : 'Resolve path'}
          </button>
        </div>
      </form>
      {wizard.error ? <Notice text={wizard.error} className="screen-notice" /> : null}
      {bridge.isError ? <FailedReads failures={[bridge.error]} /> : null}
      <div className="terminals-layout">
        <div className="terminal-list">
          {list.map((terminal) => (
            <TerminalCard
              key={terminal.discoveryId}
              terminal={terminal}
              selected={selected?.discoveryId === terminal.discoveryId}
              choose={() => choose(terminal)}
            />
          ))}
          {terminals.isError ? (
            <div className="compact-box tone-bad" role="alert">
              <WarningIcon size={18} />
              <div>
                <h3>Could not scan for terminals</h3>
                <p>{errorMessage(terminals.error)}</p>
              </div>
              <button type="button" className="secondary-button" disabled={scanning} aria-busy={scanning} onClick={refreshDiscovery}>
                <RotateIcon size={15} />
                Try again
              </button>
            </div>
          ) : !terminals.isPending && list.length === 0 ? (
            <div className="compact-box">
              <MonitorIcon size={18} />
              <div>
                <h3>No MetaTrader terminals found</h3>
                <p>Install MetaTrader 4 or 5, or point Tessarine at a portable installation using the field above.</p>
              </div>
            </div>
          ) : null}
        </div>
        <div className="wizard-panel panel">
          {selected ? (
            <>
              <div className="selected-head">
                <div>
                  <p className="eyebrow">SELECTED TERMINAL</p>
                  <h2>{selected.displayName}</h2>
                  <span className="chip">
                    <MonitorIcon size={13} />
                    {selected.platformName}
                  </span>
                </div>
                <StatusBadge {...terminalBadge(selected)} />
              </div>
              <dl className="terminal-details">
                <div>
                  <dt>Program</dt>
                  <dd>{selected.executablePath}</dd>
                </div>
                <div>
                  <dt>Writable data folder</dt>
                  <dd>{selected.dataPath}</dd>
                </div>
                {selected.accountHint ? (
                  <div>
                    <dt>Account hint</dt>
                    <dd>{selected.accountHint}</dd>
                  </div>
                ) : null}
              </dl>
              <ConnectionWizard
                terminal={selected}
                state={wizard}
                dispatch={dispatch}
                loopback={loopbackUrl(bridge.data)}
                refreshDiscovery={refreshDiscovery}
                openTarget={openTarget}
                opening={opening}
              />
              <div className="wizard-actions action-row">
                <button type="button" className="secondary-button" disabled={opening !== null} onClick={() => void openTarget(false)}>
                  {opening === 'program' ? <SpinnerIcon size={15} className="spinner" /> : <PlayIcon size={15} />}
                  Launch / focus {selected.platformName}
                </button>
                <button type="button" className="secondary-button" disabled={opening !== null} onClick={() => void openTarget(true)}>
                  Open data folder
                </button>
                {selected.installationId ? (
                  <button type="button" className="danger-button" disabled={isBusy(wizard)} onClick={() => void remove()}>
                    <TrashIcon size={15} />
                    Remove and revoke
                  </button>
                ) : null}
              </div>
            </>
          ) : (
            <div className="wizard-empty">
              <ShieldIcon size={22} />
              <h3>Choose a terminal to connect</h3>
              <p>Tessarine will show exactly what it changes before it changes anything.</p>
            </div>
          )}
        </div>
      </div>
    </>
  );
}
