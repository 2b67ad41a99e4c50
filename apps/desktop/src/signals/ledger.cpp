/*
 * Builds the SQL fragments and runs the statements behind the signal_trades and
 * signal_trade_commands tables. The fragment builders paste their arguments in as text, so they
 * take column names or parameters such as "?4", not values. Reading goes through read_open_trade,
 * which turns a row into a trade by column position. The writers lean on the links that
 * link_command_to_trade stores: cancelling an opening or dropping a close finds its trade through
 * the command's link and its intent. Each function works on the connection it is given and opens
 * no transaction of its own.
 */
#include "signals/ledger.hpp"

#include "signals/errors.hpp"

#include <fmt/format.h>

namespace tessarine::signals {

namespace sqlite = support::sqlite;

// COALESCE takes the destination's own mapping first and falls to the mapping kept for all
// destinations only when that gives NULL. The subqueries name their tables d and g, so an argument
// must not refer to an outer row under either alias: it would resolve to the inner table instead.
std::string broker_symbol_sql(std::string_view destination_id, std::string_view provider_symbol)
{
    std::string destination(destination_id);
    std::string provider(provider_symbol);
    return "COALESCE((SELECT d.broker_symbol FROM destination_symbol_mappings d WHERE d.destination_id = " + destination
        + " AND d.provider_symbol = " + provider + "), (SELECT g.broker_symbol FROM local_symbol_mappings g WHERE g.provider_symbol = "
        + provider + "))";
}

// Where no mapping covers the symbol, the last comparison is with NULL and cannot make the
// condition true, so only the trade's own two names count then.
std::string names_trade_instrument_sql(std::string_view trade, std::string_view symbol)
{
    std::string row(trade);
    std::string named(symbol);
    // Another name the trader's mappings send to the trade's broker symbol ("XAUUSD" for a trade
    // opened as "GOLD") names the same instrument.
    return "(" + row + ".provider_symbol = " + named + " OR " + row + ".broker_symbol = " + named + " OR " + row
        + ".broker_symbol = " + broker_symbol_sql(row + ".destination_id", named) + ")";
}

Result<std::vector<OpenSignalTrade>, TextError> open_trades_for_channel(sqlite::Connection& connection,
    std::string_view account_id, std::string_view channel_id, std::optional<std::string_view> source_message_id,
    std::optional<std::string_view> symbol)
{
    constexpr std::string_view prefix = "could not read this channel's open trades: ";
    // The numbered parameters let ?3 and ?4 appear twice while each is bound once; a NULL there
    // switches its filter off. The symbol is tested on any row n of the same signal, not on t
    // itself, so a match on one destination brings in the signal's open trades on the others.
    // Trades opened at the same time come in rowid order.
    TRY_ASSIGN(auto stmt,
        prefixed(prefix, connection.prepare("SELECT " + std::string(open_trade_columns) + " FROM signal_trades t "
                            "WHERE t.account_id = ?1 AND t.channel_id = ?2 AND t.state IN ('REQUESTED', 'OPEN', 'PENDING') "
                            "AND (?3 IS NULL OR t.source_message_id = ?3) "
                            "AND (?4 IS NULL OR EXISTS (SELECT 1 FROM signal_trades n WHERE n.signal_id = t.signal_id "
                            "AND " + names_trade_instrument_sql("n", "?4") + ")) "
                            "ORDER BY t.opened_at DESC, t.rowid")));
    TRY(prefixed(prefix, stmt.bind_all(account_id, channel_id, source_message_id, symbol)));
    std::vector<OpenSignalTrade> trades;
    while (true) {
        TRY_ASSIGN(bool row, prefixed(prefix, stmt.step()));
        if (!row)
            break;
        trades.push_back(read_open_trade(stmt));
    }
    return trades;
}

// The login is compared with = and the broker with IS, so two unknown brokers count as equal. A
// trade recorded under login 1001 fails once its destination's terminal is logged in to 2002, and
// also when the destination or its terminal has no row.
std::string on_terminal_account_sql(std::string_view trade)
{
    return fmt::format("({0}.account_login IS NULL OR EXISTS (SELECT 1 FROM routing_destinations d "
                       "JOIN terminal_instances i ON i.id = d.terminal_id WHERE d.destination_id = {0}.destination_id "
                       "AND i.account_login = {0}.account_login AND i.broker IS {0}.account_broker))",
        trade);
}

// Columns are read by position, so the order here and in open_trade_columns must change together.
// The last one, at first + 9, feeds both flags: for a BUY sharing its position with a BUY and a
// SELL, the query takes the larger of 1 + 0 and 1 + 1, and the 2 sets position_shared and
// position_opposed alike.
OpenSignalTrade read_open_trade(const sqlite::Statement& row, int first)
{
    return OpenSignalTrade {
        .signal_id = row.text(first),
        .destination_id = row.text(first + 1),
        .provider_symbol = row.text(first + 2),
        .broker_symbol = row.text(first + 3),
        .side = row.text(first + 4),
        .volume = row.real(first + 5),
        .position_ticket = row.optional_int64(first + 6),
        .order_ticket = row.optional_int64(first + 7),
        .state = row.text(first + 8),
        // 0 alone in its position, 1 beside trades of its side only, 2 beside one of the other side.
        .position_shared = row.int64(first + 9) != 0,
        .position_opposed = row.int64(first + 9) == 2,
    };
}

Result<void, TextError> link_command_to_trade(sqlite::Connection& connection, std::string_view command_id,
    std::string_view trade_signal_id, std::string_view destination_id, std::optional<std::string_view> manage_signal_id,
    std::string_view intent, support::TimePoint created_at)
{
    // The intent is stored as given, and later lookups match it literally: cancel_trade_opened_by
    // needs 'OPEN' and drop_close_on_order_fill needs 'CANCEL_PENDING'. A replaced link takes the
    // new created_at too.
    TRY(prefixed("could not link the command to its trade: ",
        sqlite::execute(connection,
                "INSERT OR REPLACE INTO signal_trade_commands "
                "(command_id, trade_signal_id, destination_id, manage_signal_id, intent, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                command_id, trade_signal_id, destination_id, manage_signal_id, intent,
                support::format_sql_time(created_at))));
    return {};
}

Result<void, TextError> set_trade_state(sqlite::Connection& connection, std::string_view signal_id,
    std::string_view destination_id, std::string_view state, support::TimePoint updated_at)
{
    // The state is written without a check of its name. A closed or unknown trade matches no row
    // and stays as it is, while a CANCELLED one can still take a new state.
    TRY(prefixed("could not update the trade: ",
        sqlite::execute(connection,
                "UPDATE signal_trades SET state = ?, updated_at = ? "
                "WHERE signal_id = ? AND destination_id = ? AND state <> 'CLOSED'",
                state, support::format_sql_time(updated_at), signal_id, destination_id)));
    return {};
}

Result<void, TextError> cancel_trade_opened_by(
    sqlite::Connection& connection, std::string_view command_id, support::TimePoint updated_at)
{
    constexpr std::string_view prefix = "could not update the trade: ";
    std::string signal_id;
    std::string destination_id;
    {
        // A trade row replaced by a later opening command belongs to that command, not this one.
        TRY_ASSIGN(auto stmt,
            prefixed(prefix,
                connection.prepare("SELECT l.trade_signal_id, l.destination_id FROM signal_trade_commands l "
                                   "JOIN signal_trades t ON t.signal_id = l.trade_signal_id "
                                   "AND t.destination_id = l.destination_id "
                                   "WHERE l.command_id = ? AND l.intent = 'OPEN' AND t.command_id = l.command_id "
                                   "AND t.state = 'REQUESTED'")));
        TRY(prefixed(prefix, stmt.bind_all(command_id)));
        TRY_ASSIGN(bool row, prefixed(prefix, stmt.step()));
        // No row means that the command opened nothing, that another command has taken over the
        // trade, or that the trade has left REQUESTED. Nothing needs undoing then, so this counts
        // as success.
        if (!row)
            return {};
        // Copied into strings declared outside the block, because the statement ends with it,
        // before the update runs on the same table.
        signal_id = stmt.text(0);
        destination_id = stmt.text(1);
    }
    return set_trade_state(connection, signal_id, destination_id, "CANCELLED", updated_at);
}

// The command leads through its link to the order, and the link's manage_signal_id must equal the
// order's mark. If S1's cancel fails after S2 has marked the order, S1 differs from S2 and the
// mark stays. An order without a mark compares with NULL and is passed over. Signal and fraction
// are cleared together, since they describe one pending close.
Result<void, TextError> drop_close_on_order_fill(sqlite::Connection& connection, std::string_view command_id)
{
    // Only the mark this cancel's own instruction left: a later close may have marked the order anew.
    auto dropped = sqlite::execute(connection,
        "UPDATE signal_trades SET close_on_fill_signal_id = NULL, close_on_fill_fraction = NULL WHERE state = 'PENDING' "
        "AND EXISTS (SELECT 1 FROM signal_trade_commands l WHERE l.command_id = ? AND l.intent = 'CANCEL_PENDING' "
        "AND l.trade_signal_id = signal_trades.signal_id AND l.destination_id = signal_trades.destination_id "
        "AND l.manage_signal_id = signal_trades.close_on_fill_signal_id)",
        command_id);
    if (!dropped)
        return std::unexpected(TextError {"could not update the trade: " + dropped.error().text()});
    return {};
}

// Moves updated_at alone and, unlike set_trade_state, does so for a closed trade as well.
Result<void, TextError> touch_trade(sqlite::Connection& connection, std::string_view signal_id,
    std::string_view destination_id, support::TimePoint updated_at)
{
    TRY(prefixed("could not update the trade: ",
        sqlite::execute(connection, "UPDATE signal_trades SET updated_at = ? WHERE signal_id = ? AND destination_id = ?",
                support::format_sql_time(updated_at), signal_id, destination_id)));
    return {};
}

}
