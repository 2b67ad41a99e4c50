// Wrappers of the signal inbox commands.

import { withErrorObject } from './errors';
import { invoke } from './transport';

export interface RefusalExplanation {
  message: string;
  actionRoute: string | null;
  actionLabel: string | null;
}

// What became of a signal on one destination of its fan-out.
export interface DestinationOutcome {
  label: string;
  status: 'QUEUED' | 'REJECTED' | string;
  reason: string | null;
  // The reason is a warning that the trader must act in the terminal.
  reasonNeedsAction: boolean;
  executionStatus: string | null;
}

export type InboxStatus = 'PROCESSING' | 'PARSED' | 'IGNORED' | 'REJECTED';

// One received message with what the parser, routing and execution made of it.
export interface SignalInboxItem {
  id: string;
  channelTitle: string;
  status: InboxStatus | string;
  text: string;
  rejectionReason: string | null;
  duplicateCount: number;
  intent: string | null;
  manageSummary: string | null;
  orderType: string | null;
  symbol: string | null;
  side: string | null;
  entryPrice: number | null;
  stopLoss: number | null;
  takeProfit: number | null;
  receivedAt: string;
  routingStatus: string | null;
  routingReason: string | null;
  // The routing reason is a warning that the trader must act in the terminal.
  routingReasonNeedsAction: boolean;
  routingExplanation: RefusalExplanation | null;
  routedCommandId: string | null;
  executionStatus: string | null;
  routedDestinations: number;
  totalDestinations: number;
  destinations: DestinationOutcome[];
}

export const getSignalInbox = () => invoke<SignalInboxItem[]>('get_signal_inbox');

// The Signals screen reads the failure's message, so a plain-text rejection becomes an error object.
export const deleteSignalInboxItem = (messageId: string) =>
  withErrorObject(invoke<null>('delete_signal_inbox_item', { messageId }));
