// Display rules of the Diagnostics screen: relative times, the metric cards and the toast texts.

import type { Tone } from '../../components/StatusBadge';
import type { MetricView } from '../shared';
import type {
  AgentStatus, BridgeStatus, CloudStatus, FileChannelStatus, PendingType, ResyncSummary, SyncHealth,
} from '../../lib/records';

// Seconds rounded half up, never below 0: a time in the future counts as now.
export function relative(time: string | null | undefined, now: number = Date.now()): string {
  if (time === null || time === undefined) return 'never';
  const at = Date.parse(time);
  if (Number.isNaN(at)) return 'never';
  const s = Math.max(0, Math.floor((now - at) / 1000 + 0.5));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60 + 0.5)}m ago`;
  return `${Math.floor(s / 3600 + 0.5)}h ago`;
}

export type { MetricView };

export function bridgeMetric(bridge: BridgeStatus | undefined): MetricView {
  if (!bridge) return { value: 'Checking', badge: 'Checking', tone: 'neutral' };
  if (bridge.state === 'LISTENING') {
    const badge = `${bridge.activeSessions ?? 0} live session(s)`;
    if (bridge.address) return { value: bridge.address, badge, tone: 'good', unbroken: true };
    return { value: 'Listening', badge, tone: 'good' };
  }
  return { value: bridge.state, badge: bridge.state, tone: bridge.state === 'FAILED' ? 'bad' : 'neutral' };
}

export function fileMetric(file: FileChannelStatus | undefined): MetricView {
  const onFiles = file?.installationsUsingFileTransport ?? 0;
  return {
    value: String(file?.requestsServed ?? 0),
    badge: onFiles > 0 ? `${onFiles} terminal(s) on files` : 'Standing by',
    tone: onFiles > 0 ? 'good' : 'neutral',
  };
}

export function cloudMetric(cloud: CloudStatus | undefined): MetricView {
  const value =
    cloud?.state === 'CONNECTED' ? 'Connected'
    : cloud?.state === 'CONNECTING' ? 'Connecting'
    : cloud?.state === 'BACKING_OFF' ? 'Reconnecting'
    : 'Unpaired';
  if (!cloud) return { value, badge: 'Checking', tone: 'neutral' };
  if (cloud.state === 'BACKING_OFF') return { value, badge: `Attempt ${cloud.reconnectAttempt}`, tone: 'warn' };
  return { value, badge: cloud.state, tone: cloud.state === 'CONNECTED' ? 'good' : 'neutral' };
}

// While the device is unpaired the outbox keeps its rows and sends nothing: they wait, they do
// not drain and are not retried.
export function syncMetric(health: SyncHealth | undefined, cloudState: string | undefined, now: number = Date.now()): MetricView {
  if (!health) return { value: 'Checking', badge: 'Checking', tone: 'neutral' };
  const value = health.pending === 0 ? 'Up to date' : `${health.pending} queued`;
  if (health.pending > 0 && cloudState === 'UNPAIRED') return { value, badge: 'Waiting for pairing', tone: 'neutral' };
  if (health.failing > 0) return { value, badge: `${health.failing} retrying`, tone: 'bad' };
  if (health.pending > 0) return { value, badge: 'Draining', tone: 'warn' };
  return { value, badge: `Last ${relative(health.lastSyncedAt, now)}`, tone: 'good' };
}

// A database that does not answer is shown as failed, not as still starting.
export function databaseMetric(agent: AgentStatus | undefined, failed: boolean): MetricView {
  if (failed || agent?.databaseReady === false) return { value: 'Unavailable', badge: 'Check logs', tone: 'bad' };
  if (agent?.databaseReady) return { value: 'Ready', badge: 'Healthy', tone: 'good' };
  return { value: 'Checking', badge: 'Pending', tone: 'neutral' };
}

export function agentBadge(agent: AgentStatus | undefined, failed: boolean): { label: string; tone: Tone } {
  if (failed) return { label: 'Agent unreachable', tone: 'bad' };
  if (agent) return { label: 'Agent healthy', tone: 'good' };
  return { label: 'Checking', tone: 'neutral' };
}

export function queuedNote(pendingByType: PendingType[]): string | null {
  if (pendingByType.length === 0) return null;
  return 'Queued: ' + pendingByType.map((entry) => `${entry.eventType.replace(/_/g, ' ').toLowerCase()} (${entry.pending})`).join(' · ');
}

const s = (count: number) => (count === 1 ? '' : 's');

export function resyncToast(summary: ResyncSummary): string {
  return (
    `Queued ${summary.queuedEvents} state event${s(summary.queuedEvents)} (${summary.symbolMappings} mapping${s(summary.symbolMappings)}, ` +
    `${summary.accounts} account${s(summary.accounts)}, ${summary.signals} signal${s(summary.signals)}). Trade history is never replayed.`
  );
}

export function importToast(days: number): string {
  return `MetaTrader will report every position closed in the last ${days} days on its next heartbeat, including trades you placed yourself. Re-importing never double-counts.`;
}

export const historyWindows = [
  { days: 7, label: '7 days' },
  { days: 30, label: '30 days' },
  { days: 90, label: '90 days' },
  { days: 365, label: '1 year' },
  { days: 1825, label: '5 years' },
];
