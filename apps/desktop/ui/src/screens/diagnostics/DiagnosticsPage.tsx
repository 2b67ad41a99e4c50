import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import { CloudIcon, DatabaseIcon, FolderIcon, PlugIcon, RadioIcon, RefreshIcon, ShieldIcon } from '../../components/icons';
import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import {
  getAgentStatus, getBridgeStatus, getCloudStatus, getFileChannelStatus, getSyncHealth, importAccountHistory,
  resyncLocalState,
} from '../../lib/commands';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import { notifyLocally } from '../../stores/notifications';
import { FailedReads, MetricCard, Notice } from '../shared';
import {
  agentBadge, bridgeMetric, cloudMetric, databaseMetric, fileMetric, historyWindows, importToast, queuedNote, relative,
  resyncToast, syncMetric,
} from './rules';
import './diagnostics.css';

export const diagnosticsPollMs = 3_000;

function Details({ rows }: { rows: [string, string][] }) {
  return (
    <dl className="runtime-details">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function DiagnosticsPage() {
  const client = useQueryClient();
  const agent = useQuery({ queryKey: queryKeys.agentStatus, queryFn: getAgentStatus });
  const cloud = useQuery({ queryKey: queryKeys.cloudStatus, queryFn: getCloudStatus, refetchInterval: diagnosticsPollMs });
  const bridge = useQuery({ queryKey: queryKeys.bridgeStatus, queryFn: getBridgeStatus, refetchInterval: diagnosticsPollMs });
  const file = useQuery({ queryKey: queryKeys.fileChannel, queryFn: getFileChannelStatus, refetchInterval: diagnosticsPollMs });
  const health = useQuery({ queryKey: queryKeys.syncHealth, queryFn: getSyncHealth, refetchInterval: diagnosticsPollMs });
  const [historyDays, setHistoryDays] = useState(90);
  const [resyncing, setResyncing] = useState(false);
  const [importing, setImporting] = useState(false);

  const agentFailed = agent.isError;
  const badge = agentBadge(agent.data, agentFailed);
  const sync = health.data;
  const files = file.data;
  const note = sync ? queuedNote(sync.pendingByType) : null;

  async function resync() {
    setResyncing(true);
    try {
      const summary = await resyncLocalState();
      notifyLocally('SUCCESS', 'Resync queued', resyncToast(summary));
      void client.invalidateQueries({ queryKey: queryKeys.syncHealth });
    } catch (cause) {
      notifyLocally('ERROR', 'Could not queue resync', errorMessage(cause));
    } finally {
      setResyncing(false);
    }
  }

  async function importHistory() {
    const days = historyDays;
    setImporting(true);
    try {
      await importAccountHistory(days);
      notifyLocally('INFO', 'Account history import requested', importToast(days));
      void client.invalidateQueries({ queryKey: queryKeys.syncHealth });
    } catch (cause) {
      notifyLocally('ERROR', 'Could not request import', errorMessage(cause));
    } finally {
      setImporting(false);
    }
  }

  return (
    <>
      <PageHeader
        eyebrow="OPERATIONS"
        title="Diagnostics"
        description="Live health of the local agent, both MetaTrader transports, and the cloud link. Nothing here exposes credentials or trade content."
        action={<StatusBadge label={badge.label} tone={badge.tone} />}
      />
      <FailedReads failures={[agent, cloud, bridge, file, health].filter((query) => query.isError).map((query) => query.error)} />
      <section className="metric-grid metrics">
        <MetricCard className="metric" icon={<PlugIcon size={18} />} label="Loopback bridge" card={bridgeMetric(bridge.data)} />
        <MetricCard className="metric" icon={<FolderIcon size={18} />} label="File channel" card={fileMetric(files)} />
        <MetricCard className="metric" icon={<CloudIcon size={18} />} label="Cloud link" card={cloudMetric(cloud.data)} />
        <MetricCard className="metric" icon={<RefreshIcon size={18} />} label="Cloud sync" card={syncMetric(sync, cloud.data?.state)} />
        <MetricCard className="metric" icon={<DatabaseIcon size={18} />} label="Local database" card={databaseMetric(agent.data, agentFailed)} />
      </section>
      <section className="panel foundation-panel diagnostics-panel">
        <div className="foundation-text">
          <span className="metric-icon" aria-hidden="true">
            <RadioIcon size={18} />
          </span>
          <p className="eyebrow">METATRADER TRANSPORT</p>
          <h2>Two channels, no permission prompts</h2>
          <p>
            The connector prefers loopback HTTP when MetaTrader has the agent URL whitelisted, and otherwise exchanges messages
            through files inside each terminal's own <code>MQL5/Files</code> or <code>MQL4/Files</code> folder. The file channel
            needs no MetaTrader permission, which is why connecting a terminal takes no manual steps. Both channels use the same
            authenticated session and the same one-time provisioning.
          </p>
        </div>
        <Details
          rows={[
            ['Watched terminals', String(files?.watchedInstallations ?? 0)],
            ['File requests served', String(files?.requestsServed ?? 0)],
            ['Last file activity', relative(files?.lastActivityAt)],
            ['Environment', agent.data?.environment || '—'],
            ['Core version', agent.data?.version ? `v${agent.data.version}` : '—'],
          ]}
        />
      </section>
      <section className="panel foundation-panel diagnostics-panel">
        <div className="foundation-text">
          <p className="eyebrow">CLOUD SYNC</p>
          <h2>What has reached the dashboard</h2>
          <p>
            Trades, journal notes and account snapshots leave through a signed outbox that retries on its own; nothing here
            affects execution, which is always local. Current state — symbol mappings and the paired MetaTrader account — is
            re-announced at every launch, so the dashboard cannot drift out of date without recovering. Resync now repeats that
            immediately. Trade history is append-only and is never replayed.
          </p>
          <div className="sync-actions">
            <button type="button" className="secondary-button" disabled={resyncing} onClick={() => void resync()}>
              {resyncing ? 'Queueing…' : 'Resync now'}
            </button>
            <label>
              <span>Import closed trades from the last</span>
              <select value={historyDays} onChange={(event) => setHistoryDays(Number(event.target.value))}>
                {historyWindows.map((entry) => (
                  <option key={entry.days} value={entry.days}>
                    {entry.label}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className="secondary-button" disabled={importing} onClick={() => void importHistory()}>
              {importing ? 'Requesting…' : 'Import account history'}
            </button>
          </div>
          <p className="section-note">
            Imports every position closed on the MetaTrader account, including trades placed by hand or by another EA — not just
            ones this app executed. Each is keyed by its deal ticket, so importing twice never double-counts.
          </p>
          {note !== null ? <p className="section-note queued-note">{note}</p> : null}
        </div>
        <Details
          rows={[
            ['Waiting to sync', sync ? String(sync.pending) : '—'],
            ['Retrying', sync ? String(sync.failing) : '—'],
            ['Oldest queued', relative(sync?.oldestPendingAt)],
            ['Last delivered', relative(sync?.lastSyncedAt)],
            ['Last resync', relative(sync?.lastResyncAt)],
          ]}
        />
      </section>
      {files?.detail ? <Notice text={files.detail} className="form-error" /> : null}
      {bridge.data?.detail ? <Notice text={bridge.data.detail} className="form-error" /> : null}
      <div className="notice closing-notice">
        <span className="notice-marker" aria-hidden="true">
          <ShieldIcon size={12} />
        </span>
        <p>
          <strong>Structured logging is active.</strong> Diagnostic export and one-click support bundles are scheduled for a
          later phase.
        </p>
      </div>
    </>
  );
}
