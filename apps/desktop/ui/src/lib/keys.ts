// The keys of the shared query cache, one per command that screens read.

import type { SourceType } from './sources';

export const queryKeys = {
  agentStatus: ['agent-status'] as const,
  cloudStatus: ['cloud-status'] as const,
  bridgeStatus: ['bridge-status'] as const,
  fileChannel: ['file-channel'] as const,
  pairingStatus: ['pairing-status'] as const,
  routingSettings: ['routing-settings'] as const,
  sources: ['sources'] as const,
  sourceChannels: (sourceType: SourceType) => ['source-channels', sourceType] as const,
  sourceManagement: (sourceType: SourceType) => ['source-management', sourceType] as const,
  signalInbox: ['signal-inbox'] as const,
  activity: ['activity'] as const,
  syncHealth: ['sync-health'] as const,
  terminals: ['terminals'] as const,
  localDataSummary: ['local-data-summary'] as const,
};
