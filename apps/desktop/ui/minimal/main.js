// A placeholder page until the real front end is built: it shows the window commands the agent
// offers and the notifications it pushes.
const commands = [
  'add_journal_note', 'auto_connect_terminal', 'clear_local_history', 'complete_pairing',
  'delete_signal_inbox_item', 'discover_terminals', 'get_activity', 'get_agent_status',
  'get_bridge_status', 'get_cloud_status', 'get_file_channel_status', 'get_local_data_summary',
  'get_pairing_status', 'get_routing_settings', 'get_signal_inbox', 'get_source_authorization_state',
  'get_source_channel_management', 'get_source_channels', 'get_source_runtime_status',
  'get_symbol_mapping_sync_status', 'get_sync_health', 'import_account_history',
  'install_terminal_connector', 'list_sources', 'logout_source', 'open_terminal_target',
  'plan_terminal_connection', 'remove_terminal_connector', 'resync_local_state',
  'set_routing_settings', 'set_source_channel_management', 'set_source_channels',
  'submit_source_authorization', 'unpair_device', 'verify_terminal_connector',
];

const list = document.getElementById('commands');
for (const name of commands) {
  const item = document.createElement('li');
  item.textContent = name;
  item.dataset.command = name;
  list.append(item);
}

const bridge = window.__TESSARINE__;
if (bridge) {
  const shown = document.getElementById('notifications');
  bridge.listen('agent-notification', ({ payload }) => {
    shown.querySelector('.empty')?.remove();
    const item = document.createElement('li');
    item.textContent = `${payload.level}: ${payload.title} ${payload.message}`;
    shown.prepend(item);
  });
} else {
  document.getElementById('status').textContent = 'Open this page in the Tessarine window.';
}
