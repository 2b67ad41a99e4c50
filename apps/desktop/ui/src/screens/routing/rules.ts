// The Routing screen's form, its checks and the texts read from the agent's answer.

import type {
  RoutingDestinationRequest, RoutingSettings, RoutingSettingsRequest, RoutingTerminalSummary, SymbolMapping,
} from '../../lib/routing';

export type RoutingForm = RoutingSettingsRequest;

// Every configured destination enters the form by its id alone, so none can drop out of the
// list that is sent back and be switched off unnoticed.
export function formFrom(answer: RoutingSettings): RoutingForm {
  return {
    enabled: answer.enabled,
    terminalId: answer.terminalId,
    fixedVolume: answer.fixedVolume,
    maxSignalAgeSeconds: answer.maxSignalAgeSeconds,
    mappings: answer.mappings.map((mapping) => ({ ...mapping })),
    destinations: answer.destinations.map((destination) => ({
      destinationId: destination.destinationId,
      terminalId: null,
      enabled: destination.enabled,
      volumeMultiplier: destination.volumeMultiplier,
      fixedVolume: destination.fixedVolume,
    })),
    confirmation: null,
    requireStopLoss: answer.requireStopLoss,
    partialCloseFraction: answer.partialCloseFraction,
  };
}

// Whether two answers differ in anything the form takes from them.
export function formValuesDiffer(a: RoutingSettings, b: RoutingSettings): boolean {
  return JSON.stringify(formFrom(a)) !== JSON.stringify(formFrom(b));
}

export function blankMapping(): SymbolMapping {
  return { providerSymbol: '', brokerSymbol: '', volumeMin: 0.01, volumeMax: 100, volumeStep: 0.01 };
}

export function destinationFor(terminal: RoutingTerminalSummary): RoutingDestinationRequest {
  return { destinationId: null, terminalId: terminal.id, enabled: true, volumeMultiplier: 1, fixedVolume: null };
}

// A volume to three decimals, written without trailing zeros: 0.1 x 3 shows as 0.3.
export function lots(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  return String(Number(value.toFixed(3)));
}

export function effectiveVolume(row: RoutingDestinationRequest, baseVolume: number): number {
  return row.fixedVolume !== null ? row.fixedVolume : baseVolume * row.volumeMultiplier;
}

export interface RowDescription {
  label: string;
  detail: string;
  connected: boolean;
}

// Label, detail line and connection of a form row, read from the latest answer.
export function describe(row: RoutingDestinationRequest, answer: RoutingSettings): RowDescription {
  const destination = row.destinationId === null
    ? undefined
    : answer.destinations.find((entry) => entry.destinationId === row.destinationId);
  const terminalId = row.terminalId ?? destination?.terminalId ?? null;
  const terminal = terminalId === null ? undefined : answer.terminals.find((entry) => entry.id === terminalId);
  const label = destination?.label || terminal?.displayName || row.terminalId || row.destinationId || 'Destination';
  const detail = [
    destination?.platformName ?? '',
    destination?.accountLogin || terminal?.accountLogin || '',
    destination?.broker || terminal?.broker || '',
  ].filter((part) => part !== '').join(' · ');
  const connected = destination?.connected ?? terminal?.connected ?? false;
  return { label, detail, connected };
}

// The known terminals that no form row names yet, in the answer's order.
export function addableTerminals(form: RoutingForm, answer: RoutingSettings): RoutingTerminalSummary[] {
  const taken = new Set<string>();
  for (const row of form.destinations) {
    if (row.terminalId !== null) taken.add(row.terminalId);
    const destination = answer.destinations.find((entry) => row.destinationId !== null && entry.destinationId === row.destinationId);
    if (destination?.terminalId) taken.add(destination.terminalId);
  }
  return answer.terminals.filter((terminal) => !taken.has(terminal.id));
}

export function addLabel(terminal: RoutingTerminalSummary): string {
  return `Add ${terminal.displayName} — ${terminal.platformName} · ${terminal.accountLogin}${terminal.connected ? '' : ' (offline)'}`;
}

const inRange = (value: number, low: number, high: number) => Number.isFinite(value) && value > low && value <= high;

// The first check the form fails, as the text shown; null when it may be saved.
export function problemWith(form: RoutingForm): string | null {
  const enabledRows = form.destinations.filter((row) => row.enabled);
  if (form.enabled && enabledRows.length === 0) return 'Enable at least one destination before enabling routing.';
  if (enabledRows.some((row) => typeof row.volumeMultiplier !== 'number' || !inRange(row.volumeMultiplier, 0, 100))) {
    return 'Every enabled destination needs a volume multiplier above 0 and no higher than 100.';
  }
  if (enabledRows.some((row) => row.fixedVolume !== null && (typeof row.fixedVolume !== 'number' || !inRange(row.fixedVolume, 0, 1000)))) {
    return 'A destination volume override must be above 0 and no higher than 1000 lots.';
  }
  if (form.enabled && form.mappings.length === 0) return 'Add at least one symbol mapping before enabling routing.';
  return null;
}

// The confirmation field shows only while switching routing on.
export function needsConfirmation(form: RoutingForm, answer: RoutingSettings): boolean {
  return form.enabled && !answer.enabled;
}

// What a number field stores: its numeric value, 0 when emptied.
export function fieldNumber(text: string): number {
  return text.trim() === '' ? 0 : Number(text);
}

// The volume override stores null when emptied.
export function overrideNumber(text: string): number | null {
  return text.trim() === '' ? null : Number(text);
}

export function removeLabel(mapping: SymbolMapping): string {
  return `Remove ${mapping.providerSymbol === '' ? 'mapping' : mapping.providerSymbol}`;
}
