// Records that the agent's window commands answer with, as the front end reads them.

export type Platform = 'MT5_LOCAL' | 'MT4_LOCAL';

export interface AgentStatus {
  version: string;
  environment: string;
  databaseReady: boolean;
  startedAt: string;
}

export type CloudLinkState = 'UNPAIRED' | 'CONNECTING' | 'CONNECTED' | 'BACKING_OFF';

export interface CloudStatus {
  state: CloudLinkState;
  connectedAt: string | null;
  lastMessageAt: string | null;
  reconnectAttempt: number;
  detail: string | null;
}

export interface BridgeStatus {
  state: 'DISABLED' | 'STARTING' | 'LISTENING' | 'FAILED';
  address: string | null;
  activeSessions: number;
  detail: string | null;
}

export interface FileChannelStatus {
  watchedInstallations: number;
  installationsUsingFileTransport: number;
  requestsServed: number;
  lastActivityAt: string | null;
  detail: string | null;
}

export interface PairingStatus {
  deviceId: string;
  publicKey: string;
  paired: boolean;
  displayName: string | null;
  cloudMode: 'REAL' | 'MOCK';
  pendingPairingToken: boolean;
}

export interface CompletePairingRequest {
  pairingCode: string;
  displayName: string;
}

export interface PendingType {
  eventType: string;
  pending: number;
}

export interface SyncHealth {
  pending: number;
  failing: number;
  oldestPendingAt: string | null;
  lastSyncedAt: string | null;
  lastResyncAt: string | null;
  pendingByType: PendingType[];
}

export interface ResyncSummary {
  symbolMappings: number;
  accounts: number;
  signals: number;
  queuedEvents: number;
}

export interface TableCount {
  table: string;
  rows: number;
}

export interface LocalDataSummary {
  counts: TableCount[];
  totalRows: number;
  unsentEvents: number;
}

export interface ActivityItem {
  commandId: string;
  action: string;
  status: string;
  symbol: string | null;
  terminalId: string | null;
  receivedAt: string;
  completedAt: string | null;
  detail: string | null;
}

export type ConnectorHealth = string;

export interface DiscoveredTerminal {
  platform: Platform;
  platformName: string;
  connectorAvailable: boolean;
  discoveryId: string;
  displayName: string;
  executablePath: string;
  dataPath: string;
  portable: boolean;
  running: boolean;
  accountHint: string | null;
  existingConnectorVersion: string | null;
  existingConnectorHash: string | null;
  installationId: string | null;
  health: ConnectorHealth;
  wizardStep: string;
  plannedFiles: string[];
  // The connector lost its session and the agent hands it a new credential by itself.
  reconnecting: boolean;
}

export interface TerminalActionRequest {
  executablePath: string;
  dataPath: string;
  displayName: string;
  portable: boolean;
  platform: Platform | null;
}

export interface AutoConnectRequest extends TerminalActionRequest {
  consentGranted: boolean;
  closeRunningTerminal: boolean;
  chartSymbol: string | null;
}

export interface ConnectionPlan {
  terminalRunning: boolean;
  requiresRestart: boolean;
  loopbackUrl: string;
  steps: { key: string; title: string; detail: string; automatic: boolean }[];
  fileWrites: { path: string; purpose: string; replacesExisting: boolean }[];
  settingChanges: { key: string; value: string; scope: string; explanation: string }[];
  untouched: string[];
  executablePath: string;
  dataPath: string;
}

export interface AutoConnectResult {
  installationId: string;
  expiresAt: string;
  eaPath: string;
  backupPath: string | null;
  launched: boolean;
  restarted: boolean;
  startupConfigPath: string;
  presetPath: string;
  manualAction: string | null;
}

export interface ProvisioningResult {
  installationId: string;
  expiresAt: string;
  eaPath: string;
  provisioningPath: string;
  backupPath: string | null;
  nextAction: string;
}

export type ConnectorTransport = 'FILE' | 'HTTP' | 'PENDING';

export interface ConnectorStatus {
  installationId: string;
  platform: string;
  accountLogin: string | null;
  broker: string | null;
  connected: boolean;
  fileValid: boolean;
  provisioningPending: boolean;
  eaVersion: string | null;
  lastSeenAt: string | null;
  nextAction: string | null;
  transport: ConnectorTransport;
  reconnecting: boolean;
}

export interface SymbolMappingSyncStatus {
  lastSyncedAt: string | null;
}

export type NotificationLevel = 'SUCCESS' | 'INFO' | 'WARNING' | 'ERROR';

export interface AgentNotification {
  id: string;
  level: NotificationLevel;
  title: string;
  message: string;
  actionRoute: string | null;
  actionLabel: string | null;
  occurredAt: string;
}
