// Wrappers of the message-source commands.

import { queryKeys } from './keys';
import { invoke } from './transport';

export type SourceType = 'TELEGRAM' | 'DISCORD';

export type SourceAuthorizationState =
  | { state: 'WAITING_FOR_QR_CONFIRMATION'; link: string; expiresAt: string | null }
  | { state: 'FAILED'; code: string; message: string }
  | {
      state:
        | 'UNINITIALIZED' | 'WAITING_FOR_PARAMETERS' | 'WAITING_FOR_PHONE_NUMBER' | 'WAITING_FOR_CODE'
        | 'WAITING_FOR_PASSWORD' | 'WAITING_FOR_TOKEN' | 'CONNECTING' | 'READY' | 'LOGGING_OUT' | 'CLOSED';
    };

export interface SourceRuntimeStatus {
  sourceType: SourceType;
  enabled: boolean;
  initialized: boolean;
  transportReady: boolean;
  receiveLoopRunning: boolean;
  diagnostic: string | null;
  // Signed out without the user asking (the session was ended on another device or by the
  // service), and not signed in since.
  sessionEnded: boolean;
}

export interface SourceSummary {
  sourceType: SourceType;
  label: string;
  runtime: SourceRuntimeStatus;
  authorization: SourceAuthorizationState;
  accountHint: string | null;
  displayName: string | null;
  monitoredChannelCount: number;
  advisory: string | null;
  authMode: string | null;
}

export type SourceAuthorizationInput =
  | { kind: 'QR_CODE' }
  | { kind: 'PHONE_NUMBER' | 'CODE' | 'PASSWORD' | 'TOKEN'; value: string };

export interface SourceChannel {
  externalId: string;
  title: string;
  username: string | null;
  parentTitle: string | null;
  sourceType: SourceType;
  channelType: string;
}

export interface SourceChannelList {
  channels: SourceChannel[];
  selectedChannelIds: string[];
}

export interface ChannelManagement {
  channelId: string;
  title: string;
  parentTitle: string | null;
  manageEnabled: boolean;
  manageFallbackRecent: boolean;
}

export const listSources = () => invoke<SourceSummary[]>('list_sources');
export const getSourceRuntimeStatus = (sourceType: SourceType) =>
  invoke<SourceRuntimeStatus>('get_source_runtime_status', { sourceType });
export const getSourceAuthorizationState = (sourceType: SourceType) =>
  invoke<SourceAuthorizationState>('get_source_authorization_state', { sourceType });
export const submitSourceAuthorization = (sourceType: SourceType, input: SourceAuthorizationInput) =>
  invoke<SourceAuthorizationState>('submit_source_authorization', { sourceType, input });
export const logoutSource = (sourceType: SourceType) =>
  invoke<SourceAuthorizationState>('logout_source', { sourceType });
export const getSourceChannels = (sourceType: SourceType) =>
  invoke<SourceChannelList>('get_source_channels', { sourceType });
export const setSourceChannels = (sourceType: SourceType, channelIds: string[]) =>
  invoke<SourceChannelList>('set_source_channels', { sourceType, channelIds });
export const getSourceChannelManagement = (sourceType: SourceType) =>
  invoke<ChannelManagement[]>('get_source_channel_management', { sourceType });
export const setSourceChannelManagement = (
  sourceType: SourceType,
  channelId: string,
  manageEnabled: boolean,
  manageFallbackRecent: boolean,
) => invoke<ChannelManagement[]>('set_source_channel_management', { sourceType, channelId, manageEnabled, manageFallbackRecent });

// The cache keys of the sources' answers.
export const sourceKeys = {
  list: queryKeys.sources,
  channels: queryKeys.sourceChannels,
  management: queryKeys.sourceManagement,
};
