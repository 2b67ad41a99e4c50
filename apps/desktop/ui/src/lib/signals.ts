// Wrappers of the signal inbox commands.

import { withErrorObject } from './errors';
import { invoke } from './transport';

export interface RefusalExplanation {
  message: string;
  actionRoute: string | null;
  actionLabel: string | null;
}

// One inbox row; the Signals screen reads the rest of its keys.
export interface SignalInboxItem {
  messageId: string;
  routingExplanation: RefusalExplanation | null;
  [key: string]: unknown;
}

export const getSignalInbox = () => invoke<SignalInboxItem[]>('get_signal_inbox');

// The Signals screen reads the failure's message, so a plain-text rejection becomes an error object.
export const deleteSignalInboxItem = (messageId: string) =>
  withErrorObject(invoke<null>('delete_signal_inbox_item', { messageId }));
