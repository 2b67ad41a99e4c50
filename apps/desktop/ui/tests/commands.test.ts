import * as commands from '../src/lib/commands';
import type { DiscoveredTerminal } from '../src/lib/records';
import * as routing from '../src/lib/routing';
import * as signals from '../src/lib/signals';
import * as sources from '../src/lib/sources';
import { outsideWindowText } from '../src/lib/transport';
import { installBridge, removeBridge } from './bridge';

afterEach(removeBridge);

const mt4Terminal = {
  platform: 'MT4_LOCAL',
  executablePath: '/home/t/.wine/drive_c/MT4/terminal.exe',
  dataPath: '/home/t/.wine/drive_c/MT4',
  displayName: 'MT4 Demo',
  portable: false,
} as DiscoveredTerminal;
const mt4Request = {
  executablePath: mt4Terminal.executablePath,
  dataPath: mt4Terminal.dataPath,
  displayName: mt4Terminal.displayName,
  portable: false,
  platform: 'MT4_LOCAL' as const,
};

const routingRequest: routing.RoutingSettingsRequest = {
  enabled: true,
  terminalId: null,
  destinations: [{ destinationId: 'd-1', terminalId: 't-1', enabled: true, volumeMultiplier: 1, fixedVolume: null }],
  fixedVolume: 0.01,
  maxSignalAgeSeconds: 60,
  mappings: [],
  confirmation: 'ZSTFZU GDDYA NJEOELF',
  requireStopLoss: true,
  partialCloseFraction: 0.5,
};

// Each wrapper, the command it calls and the argument object it sends (none for a command
// without input).
const cases: [string, () => Promise<unknown>, string, unknown[]][] = [
  ['status', commands.getAgentStatus, 'get_agent_status', []],
  ['cloud', commands.getCloudStatus, 'get_cloud_status', []],
  ['bridge', commands.getBridgeStatus, 'get_bridge_status', []],
  ['file channel', commands.getFileChannelStatus, 'get_file_channel_status', []],
  ['discovery without a path', () => commands.discoverTerminals(), 'discover_terminals', [{ request: { customPath: null } }]],
  ['discovery with a blank path', () => commands.discoverTerminals('   \t'), 'discover_terminals', [{ request: { customPath: null } }]],
  ['discovery with a padded path', () => commands.discoverTerminals('  /opt/mt5  '), 'discover_terminals', [{ request: { customPath: '/opt/mt5' } }]],
  ['plan for an MT4 terminal', () => commands.planTerminalConnection(mt4Request), 'plan_terminal_connection', [{ request: mt4Request }]],
  [
    'automatic connection of an MT4 terminal',
    () => commands.autoConnectTerminal({ ...mt4Request, consentGranted: true, closeRunningTerminal: false, chartSymbol: null }),
    'auto_connect_terminal',
    [{ request: { ...mt4Request, consentGranted: true, closeRunningTerminal: false, chartSymbol: null } }],
  ],
  ['install', () => commands.installTerminalConnector(mt4Request), 'install_terminal_connector', [{ request: mt4Request }]],
  ['verify', () => commands.verifyTerminalConnector('inst-1'), 'verify_terminal_connector', [{ request: { installationId: 'inst-1' } }]],
  ['remove', () => commands.removeTerminalConnector('inst-1'), 'remove_terminal_connector', [{ request: { installationId: 'inst-1' } }]],
  [
    'open the data folder',
    () => commands.openTerminalTarget(mt4Terminal, true),
    'open_terminal_target',
    [{ request: { executablePath: mt4Terminal.executablePath, dataPath: mt4Terminal.dataPath, openDataFolder: true } }],
  ],
  ['pairing', commands.getPairingStatus, 'get_pairing_status', []],
  [
    'pair',
    () => commands.completePairing({ pairingCode: 'ABC-123', displayName: 'Desk' }),
    'complete_pairing',
    [{ request: { pairingCode: 'ABC-123', displayName: 'Desk' } }],
  ],
  ['unpair', commands.unpairDevice, 'unpair_device', []],
  ['sync health', commands.getSyncHealth, 'get_sync_health', []],
  ['resync', commands.resyncLocalState, 'resync_local_state', []],
  ['history import', () => commands.importAccountHistory(30), 'import_account_history', [{ request: { days: 30 } }]],
  ['data summary', commands.getLocalDataSummary, 'get_local_data_summary', []],
  ['clear keeping unsent', () => commands.clearLocalHistory(false), 'clear_local_history', [{ request: { discardUnsent: false } }]],
  ['activity', commands.getActivity, 'get_activity', []],
  ['journal note', () => commands.addJournalNote('checked'), 'add_journal_note', [{ request: { body: 'checked' } }]],
  ['mapping sync', commands.getSymbolMappingSyncStatus, 'get_symbol_mapping_sync_status', []],
  ['routing', routing.getRoutingSettings, 'get_routing_settings', []],
  ['save routing', () => routing.setRoutingSettings(routingRequest), 'set_routing_settings', [{ request: routingRequest }]],
  ['inbox', signals.getSignalInbox, 'get_signal_inbox', []],
  ['inbox delete', () => signals.deleteSignalInboxItem('m-1'), 'delete_signal_inbox_item', [{ request: { messageId: 'm-1' } }]],
  ['sources', sources.listSources, 'list_sources', []],
  ['source runtime', () => sources.getSourceRuntimeStatus('DISCORD'), 'get_source_runtime_status', [{ request: { sourceType: 'DISCORD' } }]],
  ['source state', () => sources.getSourceAuthorizationState('TELEGRAM'), 'get_source_authorization_state', [{ request: { sourceType: 'TELEGRAM' } }]],
  [
    'sign-in code',
    () => sources.submitSourceAuthorization('TELEGRAM', { kind: 'CODE', value: '12345' }),
    'submit_source_authorization',
    [{ request: { sourceType: 'TELEGRAM', input: { kind: 'CODE', value: '12345' } } }],
  ],
  ['log out', () => sources.logoutSource('DISCORD'), 'logout_source', [{ request: { sourceType: 'DISCORD' } }]],
  ['channels', () => sources.getSourceChannels('TELEGRAM'), 'get_source_channels', [{ request: { sourceType: 'TELEGRAM' } }]],
  [
    'choose channels',
    () => sources.setSourceChannels('TELEGRAM', ['-100', '-200']),
    'set_source_channels',
    [{ request: { sourceType: 'TELEGRAM', channelIds: ['-100', '-200'] } }],
  ],
  ['management', () => sources.getSourceChannelManagement('DISCORD'), 'get_source_channel_management', [{ request: { sourceType: 'DISCORD' } }]],
  [
    'set management',
    () => sources.setSourceChannelManagement('DISCORD', '42', true, false),
    'set_source_channel_management',
    [{ request: { sourceType: 'DISCORD', channelId: '42', manageEnabled: true, manageFallbackRecent: false } }],
  ],
];

describe('wrappers', () => {
  it.each(cases)('%s', async (_name, call, command, args) => {
    const bridge = installBridge(() => Promise.resolve({ answered: command }));
    await expect(call()).resolves.toEqual({ answered: command });
    expect(bridge.calls).toEqual([{ command, args }]);
  });

  it('cover every command of the agent once', () => {
    expect(new Set(cases.map(([, , command]) => command)).size).toBe(35);
  });

  it('pass a plain-text rejection on unchanged', async () => {
    installBridge(() => Promise.reject('  no terminal is connected '));
    await expect(commands.getBridgeStatus()).rejects.toBe('  no terminal is connected ');
    await expect(sources.logoutSource('TELEGRAM')).rejects.toBe('  no terminal is connected ');
  });

  it.each([
    ['routing settings', () => routing.setRoutingSettings({} as routing.RoutingSettingsRequest)],
    ['inbox delete', () => signals.deleteSignalInboxItem('m-1')],
  ])('wrap a plain-text rejection of %s in an error object', async (_name, call) => {
    installBridge(() => Promise.reject('signal inbox item was not found'));
    const failure = await call().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('signal inbox item was not found');
  });

  it('fail with a text outside the window', async () => {
    removeBridge();
    await expect(commands.getAgentStatus()).rejects.toBe(outsideWindowText);
    await expect(routing.setRoutingSettings({} as routing.RoutingSettingsRequest)).rejects.toThrow(outsideWindowText);
  });
});
