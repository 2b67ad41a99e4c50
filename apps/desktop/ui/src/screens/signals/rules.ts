// Display rules of the Signal inbox: filtering, badge tones and the texts of a card.

import type { Tone } from '../../components/StatusBadge';
import type { SignalInboxItem } from '../../lib/signals';

export interface Option {
  value: string;
  label: string;
}

export const statusOptions: Option[] = [
  { value: 'ALL', label: 'All statuses' },
  { value: 'PARSED', label: 'Parsed' },
  { value: 'REJECTED', label: 'Rejected' },
  { value: 'IGNORED', label: 'Not an instruction' },
  { value: 'PROCESSING', label: 'Processing' },
];

// REJECTED routing has no option of its own: such items show under "All routing" only.
export const routingOptions: Option[] = [
  { value: 'ALL', label: 'All routing' },
  { value: 'REVIEW_ONLY', label: 'Review only' },
  { value: 'QUEUED', label: 'Queued' },
  { value: 'PARTIALLY_ROUTED', label: 'Partially routed' },
  { value: 'BLOCKED', label: 'Blocked' },
  { value: 'ROUTING', label: 'Routing' },
];

export interface InboxFilter {
  search: string;
  status: string;
  routing: string;
}

type Searchable = Pick<SignalInboxItem, 'channelTitle' | 'text' | 'symbol' | 'side' | 'manageSummary' | 'status' | 'routingStatus'>;

export function matchesFilter(item: Searchable, filter: InboxFilter): boolean {
  const term = filter.search.trim().toLowerCase();
  const fields = [item.channelTitle, item.text, item.symbol, item.side, item.manageSummary];
  const found = term === '' || fields.some((field) => typeof field === 'string' && field.toLowerCase().includes(term));
  return (
    found &&
    (filter.status === 'ALL' || filter.status === item.status) &&
    (filter.routing === 'ALL' || filter.routing === item.routingStatus)
  );
}

export function filterInbox<T extends Searchable>(items: T[], filter: InboxFilter): T[] {
  return items.filter((item) => matchesFilter(item, filter));
}

// An agent value such as BUY_LIMIT as words: "buy limit".
export function enumText(value: string): string {
  return value.replace(/_/g, ' ').toLowerCase();
}

export function statusTone(status: string): Tone {
  if (status === 'PARSED') return 'good';
  if (status === 'REJECTED') return 'bad';
  return 'neutral';
}

// A partial fan-out is marked like a pending queue: some accounts hold the position, others not. A
// reason that sends the trader to the terminal is marked as a block is, whatever else was routed.
export function routingTone(status: string, needsAction = false): Tone {
  if (needsAction) return 'bad';
  if (status === 'QUEUED' || status === 'PARTIALLY_ROUTED') return 'warn';
  if (status === 'BLOCKED') return 'bad';
  return 'neutral';
}

export function executionTone(status: string): Tone {
  if (status === 'FILLED' || status === 'PARTIALLY_FILLED') return 'good';
  if (['FAILED', 'CANCELLED', 'EXPIRED', 'UNKNOWN_RECONCILIATION_REQUIRED'].includes(status)) return 'bad';
  return 'warn';
}

// A price in its shortest decimal form, or a dash when there is none.
export function priceText(value: number | null): string {
  return value === null || value === undefined ? '—' : String(value);
}

export interface LabelledValue {
  label: string;
  value: string;
}

// The value boxes of a parsed card; none for a message that is not a parsed signal.
export function cardValues(item: SignalInboxItem): LabelledValue[] {
  if (item.status !== 'PARSED') return [];
  if (item.intent === 'MANAGE') {
    return [
      { label: 'Instruction', value: item.manageSummary ?? '—' },
      { label: 'Applies to', value: item.symbol ?? 'the replied-to trade' },
    ];
  }
  return [
    { label: 'Side', value: item.side ?? '—' },
    { label: 'Symbol', value: item.symbol ?? '—' },
    { label: 'Order', value: enumText(item.orderType ?? 'MARKET') },
    { label: 'Entry', value: priceText(item.entryPrice) },
    { label: 'Stop loss', value: priceText(item.stopLoss) },
    { label: 'Take profit', value: priceText(item.takeProfit) },
  ];
}

export function rejectionLine(item: Pick<SignalInboxItem, 'status' | 'rejectionReason'>): string | null {
  if (!item.rejectionReason) return null;
  return (item.status === 'IGNORED' ? 'Not a trading instruction: ' : 'Rejected: ') + item.rejectionReason;
}

// The destination count shows only for a fan-out to more than one destination.
export function destinationsText(item: Pick<SignalInboxItem, 'routedDestinations' | 'totalDestinations'>): string | null {
  return item.totalDestinations > 1 ? `${item.routedDestinations} of ${item.totalDestinations} destinations` : null;
}

export interface DestinationLine {
  text: string;
  bad: boolean;
}

// On a fan-out, one line per destination: the state of its own command, or why it was not sent.
// The routing line's execution badge is the first command's only, so without these a failed or
// refused account hides behind another account's fill. A destination that took one trade's command
// and refused another trade carries that refusal as its reason: it shows beside the state, for a
// single destination too, unless the routing line already tells it of every destination (a note on
// its way to a fill). One that only some destinations carry, such as a warning to look in one
// terminal, stays on their lines: the routing line does not say where. Such a warning marks its line
// as a failure is marked: the trader has to act there.
export function destinationLines(
  item: Pick<SignalInboxItem, 'destinations' | 'totalDestinations'> & Partial<Pick<SignalInboxItem, 'routingReason'>>,
): DestinationLine[] {
  const outcomes = item.destinations ?? [];
  const toldOfAll = outcomes.every((outcome) => outcome.reason === item.routingReason);
  const untold = (reason: string | null) => (reason && !(reason === item.routingReason && toldOfAll) ? reason : null);
  const shown = item.totalDestinations > 1 ? outcomes : outcomes.filter((outcome) => untold(outcome.reason) !== null);
  return shown.map((outcome) => {
    if (outcome.status === 'QUEUED') {
      const execution = outcome.executionStatus ?? 'QUEUED';
      const reason = untold(outcome.reason);
      const bad = executionTone(execution) === 'bad' || outcome.reasonNeedsAction;
      return { text: `${outcome.label}: ${enumText(execution)}${reason ? ` — ${reason}` : ''}`, bad };
    }
    return { text: `${outcome.label}: not sent${outcome.reason ? ` — ${outcome.reason}` : ''}`, bad: true };
  });
}

export function duplicatesLine(count: number): string | null {
  return count > 0 ? `Ignored ${count} duplicate update${count === 1 ? '' : 's'}.` : null;
}

export function deleteTooltip(item: Pick<SignalInboxItem, 'routedCommandId'>): string {
  return item.routedCommandId ? 'Remove from inbox (the trade record is kept)' : 'Remove from inbox';
}

export const deleteConfirmation =
  'Remove this signal from the local inbox?\n\nThe record of any trade it placed is kept, as is anything already synced to your dashboard. This cannot be undone.';
