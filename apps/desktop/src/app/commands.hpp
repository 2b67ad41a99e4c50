#pragma once

// The bodies of the window commands, one function per command, as the dispatcher's table names
// them. Each answers the JSON text of its answer or the error's text.

#include "app/dispatch.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessarine::app::commands {

// Outbox health, local data, clearing, resync and history import.
boost::asio::awaitable<Answer> get_sync_health(CommandCall&);
boost::asio::awaitable<Answer> get_local_data_summary(CommandCall&);
boost::asio::awaitable<Answer> clear_local_history(CommandCall&);
boost::asio::awaitable<Answer> resync_local_state(CommandCall&);
boost::asio::awaitable<Answer> import_account_history(CommandCall&);

// The MetaTrader wizard.
boost::asio::awaitable<Answer> discover_terminals(CommandCall&);
boost::asio::awaitable<Answer> plan_terminal_connection(CommandCall&);
boost::asio::awaitable<Answer> install_terminal_connector(CommandCall&);
boost::asio::awaitable<Answer> auto_connect_terminal(CommandCall&);
boost::asio::awaitable<Answer> verify_terminal_connector(CommandCall&);
boost::asio::awaitable<Answer> remove_terminal_connector(CommandCall&);
boost::asio::awaitable<Answer> open_terminal_target(CommandCall&);
boost::asio::awaitable<Answer> get_file_channel_status(CommandCall&);

// The activity feed, the journal and the symbol-mapping sync time.
boost::asio::awaitable<Answer> get_activity(CommandCall&);
boost::asio::awaitable<Answer> add_journal_note(CommandCall&);
boost::asio::awaitable<Answer> get_symbol_mapping_sync_status(CommandCall&);

// Routing settings and the signal inbox.
boost::asio::awaitable<Answer> get_routing_settings(CommandCall&);
boost::asio::awaitable<Answer> set_routing_settings(CommandCall&);
boost::asio::awaitable<Answer> get_signal_inbox(CommandCall&);
boost::asio::awaitable<Answer> delete_signal_inbox_item(CommandCall&);

// The health of the bridge, the cloud link and the agent.
boost::asio::awaitable<Answer> get_bridge_status(CommandCall&);
boost::asio::awaitable<Answer> get_cloud_status(CommandCall&);
boost::asio::awaitable<Answer> get_agent_status(CommandCall&);

// Device pairing.
boost::asio::awaitable<Answer> get_pairing_status(CommandCall&);
boost::asio::awaitable<Answer> complete_pairing(CommandCall&);
boost::asio::awaitable<Answer> unpair_device(CommandCall&);

// The message sources: the list, sign-in, the followed channels and their trade-management consent.
boost::asio::awaitable<Answer> list_sources(CommandCall&);
boost::asio::awaitable<Answer> get_source_runtime_status(CommandCall&);
boost::asio::awaitable<Answer> get_source_authorization_state(CommandCall&);
boost::asio::awaitable<Answer> submit_source_authorization(CommandCall&);
boost::asio::awaitable<Answer> logout_source(CommandCall&);
boost::asio::awaitable<Answer> get_source_channels(CommandCall&);
boost::asio::awaitable<Answer> set_source_channels(CommandCall&);
boost::asio::awaitable<Answer> get_source_channel_management(CommandCall&);
boost::asio::awaitable<Answer> set_source_channel_management(CommandCall&);

}
