// Wrappers of the agent's status, terminal, pairing and maintenance commands.

import type {
  ActivityItem, AgentStatus, AutoConnectRequest, AutoConnectResult, BridgeStatus, CloudStatus,
  CompletePairingRequest, ConnectionPlan, ConnectorStatus, DiscoveredTerminal, FileChannelStatus,
  LocalDataSummary, PairingStatus, ProvisioningResult, ResyncSummary, SymbolMappingSyncStatus,
  SyncHealth, TerminalActionRequest,
} from './records';
import { invoke } from './transport';

export const getAgentStatus = () => invoke<AgentStatus>('get_agent_status');
export const getCloudStatus = () => invoke<CloudStatus>('get_cloud_status');
export const getBridgeStatus = () => invoke<BridgeStatus>('get_bridge_status');
export const getFileChannelStatus = () => invoke<FileChannelStatus>('get_file_channel_status');

// Discovery looks for terminals of every platform; a blank custom path means none.
export function discoverTerminals(customPath?: string | null): Promise<DiscoveredTerminal[]> {
  const trimmed = customPath?.trim();
  return invoke<DiscoveredTerminal[]>('discover_terminals', { customPath: trimmed ? trimmed : null });
}

export const planTerminalConnection = (request: TerminalActionRequest) =>
  invoke<ConnectionPlan>('plan_terminal_connection', request);
export const autoConnectTerminal = (request: AutoConnectRequest) =>
  invoke<AutoConnectResult>('auto_connect_terminal', request);
export const installTerminalConnector = (request: TerminalActionRequest) =>
  invoke<ProvisioningResult>('install_terminal_connector', request);
export const verifyTerminalConnector = (installationId: string) =>
  invoke<ConnectorStatus>('verify_terminal_connector', { installationId });
export const removeTerminalConnector = (installationId: string) =>
  invoke<unknown>('remove_terminal_connector', { installationId });

export const openTerminalTarget = (terminal: Pick<DiscoveredTerminal, 'executablePath' | 'dataPath'>, openDataFolder: boolean) =>
  invoke<null>('open_terminal_target', {
    executablePath: terminal.executablePath,
    dataPath: terminal.dataPath,
    openDataFolder,
  });

export const getPairingStatus = () => invoke<PairingStatus>('get_pairing_status');
export const completePairing = (request: CompletePairingRequest) => invoke<PairingStatus>('complete_pairing', request);
export const unpairDevice = () => invoke<PairingStatus>('unpair_device');

export const getSyncHealth = () => invoke<SyncHealth>('get_sync_health');
export const resyncLocalState = () => invoke<ResyncSummary>('resync_local_state');
export const importAccountHistory = (days: number) => invoke<null>('import_account_history', { days });
export const getLocalDataSummary = () => invoke<LocalDataSummary>('get_local_data_summary');
export const clearLocalHistory = (discardUnsent: boolean) =>
  invoke<LocalDataSummary>('clear_local_history', { discardUnsent });

export const getActivity = () => invoke<ActivityItem[]>('get_activity');
export const addJournalNote = (body: string) => invoke<string>('add_journal_note', { body });
export const getSymbolMappingSyncStatus = () => invoke<SymbolMappingSyncStatus>('get_symbol_mapping_sync_status');

