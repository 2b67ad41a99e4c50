// Display rules of the Activity screen.

import type { Tone } from '../../components/StatusBadge';
import type { ActivityItem } from '../../lib/records';
import { localTime } from '../../lib/time';
import { spaced } from '../terminals/rules';

export function statusTone(status: string): Tone {
  switch (status) {
    case 'FILLED':
      return 'good';
    case 'REJECTED':
    case 'FAILED':
    case 'EXPIRED':
    case 'CANCELLED':
    // Whether the order reached the broker is unknown: the positions need checking by hand.
    case 'UNKNOWN_RECONCILIATION_REQUIRED':
      return 'bad';
    case 'QUEUED_FOR_EA':
    case 'DELIVERED_TO_EA':
    case 'ACKNOWLEDGED_BY_EA':
      return 'warn';
    default:
      return 'neutral';
  }
}

export interface ActivityRow {
  key: string;
  title: string;
  commandId: string;
  action: string;
  terminal: string;
  status: string;
  tone: Tone;
  time: string;
  detail: string | null;
}

export function activityRow(item: ActivityItem): ActivityRow {
  const action = spaced(item.action);
  return {
    key: item.commandId,
    title: item.symbol ?? action,
    commandId: item.commandId,
    action,
    terminal: `Terminal ${(item.terminalId ?? '').slice(0, 8)}`,
    status: spaced(item.status),
    tone: statusTone(item.status),
    time: localTime(item.completedAt ?? item.receivedAt),
    detail: item.detail ? item.detail : null,
  };
}
