#pragma once

// The trade ledger: what each entry signal opened on each destination, and which trade every
// command acts on. Routing and the terminal bridge share these operations.

#include "database.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::signals {

// One open trade (REQUESTED, OPEN or PENDING) of a channel.
struct OpenSignalTrade {
    std::string signal_id;
    std::string destination_id;
    std::string provider_symbol;
    std::string broker_symbol;
    std::string side;
    double volume = 0;
    std::optional<std::int64_t> position_ticket;
    std::optional<std::int64_t> order_ticket;
    std::string state;
    // Another open trade of the account holds the same position: a netting account merges the
    // entries of one symbol, of any signal or channel and through any terminal logged in to it,
    // into one position under one ticket. A trade whose account is not known looks on its own
    // destination only.
    bool position_shared = false;
    // One of those trades is of the other side: the account netted a buy against a sell, and the
    // position runs the way of the larger one.
    bool position_opposed = false;
    bool operator==(const OpenSignalTrade&) const = default;
};

// The columns of an `OpenSignalTrade`, in its order, of a `signal_trades` row named `t`.
inline constexpr std::string_view open_trade_columns =
    "t.signal_id, t.destination_id, t.provider_symbol, t.broker_symbol, t.side, t.volume, t.position_ticket, "
    "t.order_ticket, t.state, CASE WHEN t.state = 'OPEN' THEN ifnull((SELECT max(1 + (o.side <> t.side)) "
    "FROM signal_trades o WHERE o.position_ticket = t.position_ticket AND o.state = 'OPEN' "
    "AND NOT (o.signal_id = t.signal_id AND o.destination_id = t.destination_id) "
    "AND CASE WHEN t.account_login IS NULL OR o.account_login IS NULL THEN o.destination_id = t.destination_id "
    "ELSE o.account_login = t.account_login AND o.account_broker IS t.account_broker END), 0) ELSE 0 END";
inline constexpr int open_trade_column_count = 10;

// What a trade the terminal may still hold needs to be managed, as the head of a statement (WITH
// ...). live_signals: its signal, on which its ledger rows hang, and the signals of the
// instructions that acted on it, since a reply chain runs through their messages. kept_signals:
// those and the instructions that wait for its order to fill. kept_commands: the commands of all
// of them, which the inbox and the cloud's copy show. `live` names the states as the index of live
// trades does, term for term, so that it reads that index and not the whole ledger.
inline constexpr std::string_view live_trade_records =
    "WITH live AS (SELECT signal_id, command_id, close_on_fill_signal_id FROM signal_trades "
    "WHERE state IN ('REQUESTED', 'OPEN', 'PENDING')), "
    "live_signals (signal_id) AS (SELECT signal_id FROM live "
    "UNION SELECT l.manage_signal_id FROM signal_trade_commands l JOIN live ON live.signal_id = l.trade_signal_id), "
    "kept_signals (signal_id) AS (SELECT signal_id FROM live_signals UNION SELECT close_on_fill_signal_id FROM live), "
    "kept_commands (command_id) AS (SELECT command_id FROM live "
    "UNION SELECT l.command_id FROM signal_trade_commands l JOIN live ON live.signal_id = l.trade_signal_id "
    "UNION SELECT s.routed_command_id FROM normalized_signals s JOIN kept_signals k ON k.signal_id = s.signal_id) ";

// Whether the trade `trade` (a `signal_trades` row) is of the account its destination's terminal is
// logged in to now, or of an account not known: only those take that terminal's reports of
// positions and orders, whose tickets are the account's own. An SQL condition.
[[nodiscard]] std::string on_terminal_account_sql(std::string_view trade);

// The trade whose `open_trade_columns` begin at column `first` of the row.
[[nodiscard]] OpenSignalTrade read_open_trade(const support::sqlite::Statement&, int first = 0);

// The broker symbol a destination trades a provider symbol under, by the trader's mappings (the
// destination's own first): an SQL expression of the SQL expressions given, NULL when none maps it.
[[nodiscard]] std::string broker_symbol_sql(std::string_view destination_id, std::string_view provider_symbol);

// Whether a symbol (an SQL expression) names the instrument of a trade, the row `trade` with its
// provider_symbol, broker_symbol and destination_id: as either of them, or as another name the
// mappings send to that broker symbol. An SQL condition.
[[nodiscard]] std::string names_trade_instrument_sql(std::string_view trade, std::string_view symbol);

// Newest first; narrowed to one originating message and/or one instrument when given. A symbol names
// the trades of every entry that, on some destination, trades it under that provider or broker
// symbol: the entry is one trade wherever it went, whatever each broker calls the instrument.
[[nodiscard]] Result<std::vector<OpenSignalTrade>, TextError> open_trades_for_channel(support::sqlite::Connection&,
    std::string_view account_id, std::string_view channel_id, std::optional<std::string_view> source_message_id,
    std::optional<std::string_view> symbol);

// Records which trade a command acts on; linking the same command again replaces the link.
[[nodiscard]] Result<void, TextError> link_command_to_trade(support::sqlite::Connection&, std::string_view command_id,
    std::string_view trade_signal_id, std::string_view destination_id, std::optional<std::string_view> manage_signal_id,
    std::string_view intent, support::TimePoint created_at);

// A closed trade never changes state again through this.
[[nodiscard]] Result<void, TextError> set_trade_state(support::sqlite::Connection&, std::string_view signal_id,
    std::string_view destination_id, std::string_view state, support::TimePoint updated_at);

// Cancels the trade that this command was to open, while the trade still waits for it (REQUESTED
// and still carrying this command). For an opening command that ended without reaching the terminal.
[[nodiscard]] Result<void, TextError> cancel_trade_opened_by(
    support::sqlite::Connection&, std::string_view command_id, support::TimePoint updated_at);

// For an order's cancel that ended without reaching the terminal: the close that was to follow,
// should the order fill before the cancel reached it, ends with the cancel. The order was never
// touched, and the trader hears that the close did not happen.
[[nodiscard]] Result<void, TextError> drop_close_on_order_fill(support::sqlite::Connection&, std::string_view command_id);

[[nodiscard]] Result<void, TextError> touch_trade(support::sqlite::Connection&, std::string_view signal_id,
    std::string_view destination_id, support::TimePoint updated_at);

}
