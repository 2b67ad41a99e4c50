import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';

import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { ThemeToggle } from '../../components/ThemeToggle';
import { clearLocalHistory, completePairing, getLocalDataSummary, getPairingStatus, unpairDevice } from '../../lib/commands';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import { notifyLocally } from '../../stores/notifications';
import {
  canClear, clearedToast, consentCovers, discardUnsent, localDataNote, pairingRequest, RESET_PHRASE, unpairConsequence, unpairQuestion, unsentWarning,
} from './rules';
import './settings.css';

export function SettingsPage() {
  return (
    <>
      <PageHeader eyebrow="PREFERENCES" title="Settings" description="Configure this device and the desktop experience." />
      <div className="settings-grid">
        <section className="panel setting-card">
          <div>
            <h2>Appearance</h2>
            <p>Choose the color theme used by this desktop.</p>
          </div>
          <ThemeToggle showLabel />
        </section>
        <PairingCard />
        <section className="panel setting-card">
          <div>
            <h2>Agent lifecycle</h2>
            <p>Closing the window keeps the execution agent running in the system tray.</p>
          </div>
          <span className="readonly-value">Run in tray</span>
        </section>
        <ClearCard />
      </div>
    </>
  );
}

function PairingCard() {
  const client = useQueryClient();
  const status = useQuery({ queryKey: queryKeys.pairingStatus, queryFn: getPairingStatus });
  const [deviceName, setDeviceName] = useState('');
  // The token lives in its field and the one call only.
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState<'pairing' | 'unpairing' | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // Unpairing is asked for twice: the button, then the confirmation that says what stops.
  const [confirmingUnpair, setConfirmingUnpair] = useState(false);

  async function pair(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    setBusy('pairing');
    setFailure(null);
    try {
      const answer = await completePairing(pairingRequest(deviceName, token));
      client.setQueryData(queryKeys.pairingStatus, answer);
      setToken('');
      notifyLocally('SUCCESS', 'Device paired', 'This device is now linked to your account. Finish setup to start trading.');
    } catch (cause) {
      const text = errorMessage(cause);
      setFailure(text);
      notifyLocally('ERROR', 'Pairing failed', text);
    } finally {
      setBusy(null);
    }
  }

  async function unpair() {
    if (busy) return;
    setBusy('unpairing');
    setFailure(null);
    try {
      const answer = await unpairDevice();
      client.setQueryData(queryKeys.pairingStatus, answer);
      setConfirmingUnpair(false);
      setToken('');
      notifyLocally('INFO', 'Device unpaired', 'This device keeps its identity and can be paired again.');
    } catch (cause) {
      const text = errorMessage(cause);
      setFailure(text);
      notifyLocally('ERROR', 'Could not unpair', text);
    } finally {
      setBusy(null);
    }
  }

  const pairing = status.data;
  return (
    <section className="panel pairing-card">
      <div className="setting-head">
        <div>
          <h2>Device pairing</h2>
          <p>Link this execution agent to an authorized cloud account.</p>
        </div>
        {pairing && !pairing.paired ? <StatusBadge label="Not paired" tone="neutral" /> : null}
      </div>
      {status.isPending ? <p role="status" className="status-line">Loading device identity…</p> : null}
      {status.isError ? (
        <p role="alert" className="form-error">
          Pairing status is unavailable: {errorMessage(status.error)}
        </p>
      ) : null}
      {pairing ? (
        <>
          <dl className="pairing-details">
            <div>
              <dt>Device ID</dt>
              <dd>{pairing.deviceId}</dd>
            </div>
            <div>
              <dt>Device name</dt>
              <dd>{pairing.displayName ?? 'Not assigned'}</dd>
            </div>
          </dl>
          {pairing.paired ? (
            <>
              <p className="section-note">{pairing.cloudMode === 'REAL' ? 'Real cloud backend' : 'Mock cloud (development)'}</p>
              {confirmingUnpair ? (
                <div className="unpair-confirm" role="group" aria-labelledby="unpair-confirm-title">
                  <p id="unpair-confirm-title" className="unpair-confirm-title">
                    {unpairQuestion}
                  </p>
                  <p>{unpairConsequence}</p>
                  <div className="unpair-confirm-actions">
                    <button type="button" className="danger-button" disabled={busy === 'unpairing'} onClick={() => void unpair()}>
                      {busy === 'unpairing' ? 'Unpairing…' : 'Unpair'}
                    </button>
                    <button type="button" className="secondary-button" disabled={busy === 'unpairing'} onClick={() => setConfirmingUnpair(false)}>
                      Keep paired
                    </button>
                  </div>
                </div>
              ) : (
                <button type="button" className="secondary-button" onClick={() => setConfirmingUnpair(true)}>
                  Unpair device
                </button>
              )}
            </>
          ) : (
            <form className="pairing-form" onSubmit={(event) => void pair(event)}>
              <label>
                <span>Device name</span>
                <input
                  type="text"
                  required
                  maxLength={80}
                  placeholder="Trading workstation"
                  value={deviceName}
                  onChange={(event) => setDeviceName(event.target.value)}
                />
              </label>
              <label>
                <span>Pairing token</span>
                <input
                  type="text"
                  required
                  minLength={8}
                  maxLength={256}
                  autoComplete="one-time-code"
                  spellCheck={false}
                  placeholder="Paste the one-time token from your dashboard"
                  value={token}
                  onChange={(event) => setToken(event.target.value)}
                />
              </label>
              <button type="submit" className="primary-button" disabled={busy === 'pairing'}>
                {busy === 'pairing' ? 'Pairing…' : 'Pair device'}
              </button>
            </form>
          )}
        </>
      ) : null}
      {failure !== null ? <p role="alert" className="form-error">{failure}</p> : null}
    </section>
  );
}

function ClearCard() {
  const client = useQueryClient();
  const summary = useQuery({ queryKey: queryKeys.localDataSummary, queryFn: getLocalDataSummary });
  const [typed, setTyped] = useState('');
  const [clearing, setClearing] = useState(false);
  const loaded = summary.data;
  const warning = loaded ? unsentWarning(loaded.unsentEvents) : null;

  async function clear() {
    if (!loaded || !canClear(typed, clearing, loaded)) return;
    setClearing(true);
    try {
      // Consent covers the unsent events the warning named: read them again now, since more
      // may have been queued since the summary was loaded.
      const current = await client.fetchQuery({ queryKey: queryKeys.localDataSummary, queryFn: getLocalDataSummary, staleTime: 0 });
      if (!consentCovers(loaded, current)) {
        setTyped('');
        return;
      }
      const answer = await clearLocalHistory(discardUnsent(current));
      setTyped('');
      void client.invalidateQueries();
      notifyLocally('SUCCESS', 'Local data cleared', clearedToast(answer.totalRows));
    } catch (cause) {
      notifyLocally('ERROR', 'Could not clear local data', errorMessage(cause));
    } finally {
      setClearing(false);
    }
  }

  return (
    <section className="panel setting-card danger-card">
      <div>
        <h2>Clear local data</h2>
        <p>
          Permanently deletes this device’s signal inbox, commands, execution results and outbox. Trades still open in MetaTrader
          keep their messages and commands, so their channel can still manage them, and commands from the cloud are remembered, so
          none runs twice. Pairing, device identity, source sign-ins, symbol mappings and routing settings are kept, so nothing
          needs setting up again.
        </p>
      </div>
      {summary.isError ? (
        <p role="alert" className="form-error">
          Could not read local data: {errorMessage(summary.error)}
        </p>
      ) : null}
      {loaded ? (
        <div className="clear-body">
          <p className="section-note">{localDataNote(loaded)}</p>
          {warning !== null ? <p role="alert" className="form-error">{warning}</p> : null}
          <label className="clear-confirm">
            <span>
              Type <code>{RESET_PHRASE}</code> to confirm
            </span>
            <input
              type="text"
              aria-label={`Type ${RESET_PHRASE} to confirm clearing local data`}
              placeholder={RESET_PHRASE}
              autoComplete="off"
              spellCheck={false}
              value={typed}
              onChange={(event) => setTyped(event.target.value)}
            />
          </label>
          <button type="button" className="danger-button" disabled={!canClear(typed, clearing, loaded)} onClick={() => void clear()}>
            {clearing ? 'Clearing…' : 'Clear local data'}
          </button>
        </div>
      ) : null}
    </section>
  );
}
