// Display rules of the Sources screen.

import type { Tone } from '../../components/StatusBadge';
import { connectionLost } from '../../lib/readiness';
import type { SourceAuthorizationState, SourceSummary, SourceType } from '../../lib/sources';

export function summarize(source: SourceSummary): string {
  if (!source.runtime.enabled) return 'disabled';
  if (connectionLost(source)) return 'connection lost';
  switch (source.authorization.state) {
    case 'READY':
      return source.monitoredChannelCount === 1 ? '1 channel' : `${source.monitoredChannelCount} channels`;
    case 'FAILED':
      return 'failed';
    default:
      return 'not connected';
  }
}

// A connected source that follows no channel produces no signals: a warning, not a healthy tab.
export function toneFor(source: SourceSummary): Tone {
  if (!source.runtime.enabled) return 'neutral';
  if (connectionLost(source)) return 'warn';
  switch (source.authorization.state) {
    case 'READY':
      return source.monitoredChannelCount > 0 ? 'good' : 'warn';
    case 'FAILED':
      return 'bad';
    default:
      return 'neutral';
  }
}

// The tab that opens first: the one the address names, else the first signed-in source, else the first.
export function landingSource(sources: SourceSummary[], parameter: string | null): SourceType | null {
  const wanted = parameter?.toUpperCase();
  const named = sources.find((source) => source.sourceType === wanted);
  const ready = sources.find((source) => source.authorization.state === 'READY');
  return (named ?? ready ?? sources[0])?.sourceType ?? null;
}

export function stateBadge(authorization: SourceAuthorizationState): { label: string; tone: Tone } {
  const label = authorization.state.replaceAll('_', ' ').toLowerCase();
  const tone: Tone = authorization.state === 'READY' ? 'good' : authorization.state === 'FAILED' ? 'bad' : 'neutral';
  return { label, tone };
}

export function storageNote(source: SourceSummary): string {
  return source.sourceType === 'DISCORD'
    ? 'The token is kept in this device\'s protected storage and never leaves this device.'
    : 'Session files and authorization secrets stay in the agent\'s local core on this device.';
}

export function enableHint(source: SourceSummary): string {
  return source.sourceType === 'DISCORD'
    ? 'Set DISCORD_ENABLED=true and restart the desktop application.'
    : 'Set TELEGRAM_ENABLED=true, TELEGRAM_API_ID and TELEGRAM_API_HASH, and restart the desktop application.';
}

export function readyText(source: SourceSummary): string {
  const as = source.displayName ? ` as ${source.displayName}` : '';
  const hint = source.accountHint ? ` (${source.accountHint})` : '';
  if (connectionLost(source))
    return `${source.label} is signed in${as}${hint}, but its connection is down. Tessarine keeps reconnecting; nothing from its channels is copied meanwhile.`;
  return `${source.label} is connected${as}${hint}. This session is restored automatically after a restart.`;
}

export function statusLine(source: SourceSummary): string | null {
  switch (source.authorization.state) {
    case 'CONNECTING':
      return `Connecting to ${source.label}…`;
    case 'WAITING_FOR_PARAMETERS':
      return 'Configuring the local TDLib database…';
    case 'LOGGING_OUT':
      return `Signing out and closing the local ${source.label} session…`;
    default:
      return null;
  }
}
