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
boost::asio::awaitable<Answer> install_terminal_connector(CommandCall&);
boost::asio::awaitable<Answer> verify_terminal_connector(CommandCall&);
boost::asio::awaitable<Answer> remove_terminal_connector(CommandCall&);
boost::asio::awaitable<Answer> open_terminal_target(CommandCall&);

}
