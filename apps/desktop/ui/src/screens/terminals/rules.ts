// Display rules of the Terminals screen.

import type { Tone } from '../../components/StatusBadge';
import type { BridgeStatus, DiscoveredTerminal } from '../../lib/records';

export const spaced = (text: string) => text.replaceAll('_', ' ');

export function healthLabel(health: string): string {
  return health === 'NOT_INSTALLED' ? 'NOT CONNECTED' : spaced(health);
}

export function healthTone(health: string): Tone {
  switch (health) {
    case 'AWAITING_PROVISIONING':
      return 'warn';
    case 'CONNECTED':
      return 'good';
    case 'MODIFIED':
    case 'REVOKED':
      return 'bad';
    default:
      return 'neutral';
  }
}

// A terminal whose connector lost its session is shown as reconnecting: the agent issues it a new
// credential by itself, so it is neither stale nor waiting for the user.
export function terminalBadge(terminal: DiscoveredTerminal): { label: string; tone: Tone } {
  if (terminal.reconnecting) return { label: 'Reconnecting', tone: 'warn' };
  return { label: healthLabel(terminal.health), tone: healthTone(terminal.health) };
}

export function bridgeBadge(bridge: BridgeStatus | undefined): { label: string; tone: Tone } {
  if (!bridge) return { label: 'Checking', tone: 'neutral' };
  if (bridge.state === 'LISTENING') return { label: 'Agent ready', tone: 'good' };
  return { label: bridge.state, tone: bridge.state === 'FAILED' ? 'bad' : 'neutral' };
}

export const defaultBridgeAddress = '127.0.0.1:17850';

// The agent's own address on this machine (never a remote origin).
export function loopbackUrl(bridge: BridgeStatus | undefined): string {
  const scheme = 'http:';
  return `${scheme}//${bridge?.address ?? defaultBridgeAddress}`;
}

export function terminalFacts(terminal: DiscoveredTerminal): string {
  const parts = [terminal.portable ? 'Portable' : 'Standard data folder', terminal.running ? 'Running' : 'Closed'];
  if (terminal.existingConnectorVersion) parts.push(`Connector ${terminal.existingConnectorVersion}`);
  return parts.join(' · ');
}

// The copy of the selected terminal after a discovery answer: replaced by the answer's entry of
// the same card when its health, reconnection or installation changed, otherwise kept as it is (also when the
// answer no longer lists it).
export function currentSelection(selected: DiscoveredTerminal, answer: DiscoveredTerminal[]): DiscoveredTerminal {
  const fresh = answer.find((terminal) => terminal.discoveryId === selected.discoveryId);
  if (!fresh) return selected;
  if (fresh.health !== selected.health || fresh.reconnecting !== selected.reconnecting || fresh.installationId !== selected.installationId)
    return fresh;
  return selected;
}
