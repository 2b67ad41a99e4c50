// What the Overview's header badge and four cards show for the reads the cache holds.

import type { Tone } from '../../components/StatusBadge';
import type { Read } from '../../lib/readiness';
import type { AgentStatus, BridgeStatus, CloudStatus, FileChannelStatus } from '../../lib/records';
import type { MetricView } from '../shared';

export interface OverviewReads {
  agent: Read<AgentStatus>;
  cloud: Read<CloudStatus>;
  bridge: Read<BridgeStatus>;
  fileChannel: Read<FileChannelStatus>;
}

export type Card = MetricView;

export interface Badge {
  label: string;
  tone: Tone;
}

const failed = (read: Read<unknown>) => read.error !== null && read.error !== undefined;

export function agentBadge(agent: Read<AgentStatus>): Badge {
  if (failed(agent)) return { label: 'Status unavailable', tone: 'bad' };
  if (agent.data) return { label: 'Agent online', tone: 'good' };
  return { label: 'Starting agent', tone: 'neutral' };
}

export function terminalsCard(bridge: Read<BridgeStatus>): Card {
  const terminals = bridge.data?.activeSessions ?? 0;
  const state = bridge.data?.state;
  let badge: string;
  if (!state) badge = 'Checking';
  else if (state === 'LISTENING') badge = terminals > 0 ? 'Executing' : 'Ready to connect';
  else badge = state;
  const tone: Tone = state === 'FAILED' ? 'bad' : terminals > 0 ? 'good' : 'neutral';
  // Why the bridge failed belongs beside the failure, not only at the foot of Diagnostics.
  const detail = state === 'FAILED' ? bridge.data?.detail || null : null;
  return { value: String(terminals), badge, tone, detail };
}

export function transportCard(bridge: Read<BridgeStatus>, fileChannel: Read<FileChannelStatus>): Card {
  const terminals = bridge.data?.activeSessions ?? 0;
  const usingFiles = fileChannel.data?.installationsUsingFileTransport ?? 0;
  if (terminals <= 0) return { value: 'Idle', badge: 'No terminal yet', tone: 'neutral' };
  if (usingFiles > 0) return { value: 'File channel', badge: 'No permissions needed', tone: 'good' };
  return { value: 'Loopback HTTP', badge: 'Fast path', tone: 'good' };
}

export function cloudCard(cloud: Read<CloudStatus>): Card {
  const status = cloud.data;
  switch (status?.state) {
    case 'CONNECTED':
      return { value: 'Connected', badge: 'Secure', tone: 'good' };
    case 'CONNECTING':
      return { value: 'Connecting', badge: status.state, tone: 'neutral' };
    case 'BACKING_OFF':
      return { value: 'Reconnecting', badge: `Retry ${status.reconnectAttempt}`, tone: 'warn' };
    case undefined:
      return { value: 'Unpaired', badge: 'Checking', tone: 'neutral' };
    default:
      return { value: 'Unpaired', badge: String(status?.state), tone: 'neutral' };
  }
}

// An answer saying the database is not ready is a failure, not a pending check.
export function databaseCard(agent: Read<AgentStatus>): Card {
  if (failed(agent) || agent.data?.databaseReady === false)
    return { value: 'Unavailable', badge: 'Check diagnostics', tone: 'bad' };
  if (agent.data?.databaseReady) return { value: 'Ready', badge: 'Healthy', tone: 'good' };
  return { value: 'Checking', badge: 'Pending', tone: 'neutral' };
}

export function versionText(agent: Read<AgentStatus>): string {
  return agent.data ? `v${agent.data.version}` : '—';
}

// The failure texts of the reads whose latest fetch failed, once each, in the order of the cards.
export function failedReads(reads: OverviewReads): unknown[] {
  return [reads.agent, reads.bridge, reads.fileChannel, reads.cloud].filter(failed).map((read) => read.error);
}
