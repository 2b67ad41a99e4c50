// Texts and checks of the Settings and About screens.

import type { AgentStatus, CompletePairingRequest, LocalDataSummary } from '../../lib/records';

export const RESET_PHRASE = 'CLEAR LOCAL DATA';

const s = (count: number) => (count === 1 ? '' : 's');

export function localDataNote(summary: LocalDataSummary): string {
  const tables = summary.counts.filter((entry) => entry.rows > 0).length;
  return `${summary.totalRows} row${s(summary.totalRows)} across ${tables} table${s(tables)} · trades already synced stay on your web dashboard.`;
}

export function unsentWarning(unsent: number): string | null {
  if (unsent <= 0) return null;
  const one = unsent === 1;
  return (
    `${unsent} trade event${one ? ' has' : 's have'} not reached the cloud yet and will be lost. ` +
    `Wait for the outbox to drain if you need ${one ? 'it' : 'them'} on the dashboard.`
  );
}

export function canClear(typed: string, clearing: boolean, summary: LocalDataSummary | undefined): boolean {
  return typed.trim() === RESET_PHRASE && !clearing && summary !== undefined && summary.totalRows > 0;
}

// The loss of undelivered events is agreed to exactly when the warning is on screen.
export function discardUnsent(summary: LocalDataSummary): boolean {
  return summary.unsentEvents > 0;
}

// Whether the confirmation given against the shown summary still covers the current one: never
// when more events wait unsent than the warning said, nor when nothing is left to remove.
export function consentCovers(shown: LocalDataSummary, current: LocalDataSummary): boolean {
  return current.unsentEvents <= shown.unsentEvents && current.totalRows > 0;
}

export function clearedToast(removed: number): string {
  return `Removed ${removed} row${s(removed)}. Pairing, source sign-ins and routing settings were kept.`;
}

export function pairingRequest(deviceName: string, token: string): CompletePairingRequest {
  return { pairingCode: token.trim(), displayName: deviceName.trim() };
}

export const unpairQuestion = 'Unpair this device?';
export const unpairConsequence =
  'The web dashboard stops receiving this device’s trades, journal notes and account snapshots. Local trading goes on: signals keep routing to your terminals.';

export function versionLine(agent: AgentStatus | undefined): string {
  const version = agent?.version ?? '0.1.0';
  const environment = agent?.environment ? ` · ${agent.environment}` : '';
  return `Version ${version}${environment} · Execution agent`;
}

export const PRINCIPLES = [
  {
    icon: 'lock',
    title: 'Your credentials never leave MetaTrader',
    text: 'Tessarine never reads, stores, or transmits your broker login, password, or server. It talks to the terminal through an Expert Advisor you can inspect.',
  },
  {
    icon: 'file-key',
    title: 'Every terminal gets its own revocable identity',
    text: 'Each installation is provisioned with a one-time credential scoped to that terminal and this device. Only its hash is stored, and it is destroyed the moment it is used.',
  },
  {
    icon: 'wifi',
    title: 'Nothing listens beyond this machine',
    text: 'The local bridge binds to 127.0.0.1 only. The alternative transport is a folder inside your own MetaTrader data directory. Neither is reachable from the network.',
  },
] as const;
