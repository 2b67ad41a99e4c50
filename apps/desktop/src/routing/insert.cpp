/*
 * Builds the typed command a signal becomes for one destination, and writes the rows that record
 * the command and its trade. build_entry_command touches no database; its result goes to
 * insert_command, while read_entry_trade_source supplies what record_entry_trade copies into each
 * ledger row. The command id made during the build ties the two rows together, so the caller must
 * hand that same id to record_entry_trade. Nothing here begins or commits a transaction: after an
 * error, taking back earlier writes is up to the caller.
 */
#include "routing/insert.hpp"

namespace tessarine::routing {

namespace sqlite = support::sqlite;
using signals::parser::SignalOrderType;

namespace {

// An empty result means "not a pending order", and build_entry_command then takes the
// open-position branch.
std::optional<protocol::OrderType> pending_order_type(SignalOrderType type)
{
    // With no default label, a new enumerator left out here would end as nullopt and be handled as
    // a market order.
    switch (type) {
    case SignalOrderType::BuyLimit:
        return protocol::OrderType::BuyLimit;
    case SignalOrderType::SellLimit:
        return protocol::OrderType::SellLimit;
    case SignalOrderType::BuyStop:
        return protocol::OrderType::BuyStop;
    case SignalOrderType::SellStop:
        return protocol::OrderType::SellStop;
    case SignalOrderType::Market:
        break;
    }
    return std::nullopt;
}

}

// Only the market branch reads signal_id and side; a pending order's type already holds its
// direction. Symbol and volume go in unchanged, so the caller settles both first.
Result<protocol::TradeAction, TextError> build_entry_command(std::string_view signal_id, const RoutableSignal& signal,
    const UsableDestination& destination, std::string_view broker_symbol, double volume, support::TimePoint now)
{
    auto command_id = support::Uuid::v4();
    // Both times come from the same now: issued at 12:00:00, the command expires at 12:00:30.
    auto expires_at = now + routed_command_lifetime;

    auto order_type = pending_order_type(signal.order_type);
    if (!order_type) {
        auto signal_uuid = support::Uuid::parse(signal_id);
        if (!signal_uuid)
            return std::unexpected(TextError {"signal ID is invalid"});
        // Anything but the two exact words would open a position the post may not have asked for.
        if (signal.side != "BUY" && signal.side != "SELL")
            return std::unexpected(TextError {"signal side is neither BUY nor SELL"});
        // The check above leaves two possible words, so the else of the side test can only mean
        // SELL.
        return protocol::TradeAction(protocol::OpenPositionCommand {
            .command_id = command_id,
            .signal_id = *signal_uuid,
            .account_id = destination.account_uuid,
            .terminal_id = destination.terminal_uuid,
            .symbol = std::string(broker_symbol),
            .side = signal.side == "BUY" ? protocol::Side::Buy : protocol::Side::Sell,
            .volume = volume,
            .stop_loss = signal.stop_loss,
            .take_profit = signal.take_profit,
            .allowed_slippage_points = routed_slippage_points,
            .magic_number = routed_magic_number,
            .comment = std::string(routed_comment),
            .issued_at = now,
            .expires_at = expires_at,
        });
    }
    // The price is dereferenced below, so this must come first. Market signals have already
    // returned and need no entry price.
    if (!signal.entry_price)
        return std::unexpected(TextError {"pending order has no entry price"});
    // The context is filled by position, so the order of its five values matters. expiration_unix
    // stays empty: expires_at limits the command, not the order once placed.
    return protocol::TradeAction(protocol::PlacePendingOrderCommand {
        .context = {command_id, destination.account_uuid, destination.terminal_uuid, now, expires_at},
        .symbol = std::string(broker_symbol),
        .order_type = *order_type,
        .volume = volume,
        .price = *signal.entry_price,
        .stop_loss = signal.stop_loss,
        .take_profit = signal.take_profit,
        .expiration_unix = std::nullopt,
        .allowed_slippage_points = routed_slippage_points,
        .magic_number = routed_magic_number,
        .comment = std::string(routed_comment),
    });
}

// action_kind is stored as given and not compared with the action, so the caller must pass the
// kind that matches it.
Result<void, TextError> insert_command(sqlite::Connection& db, const UsableDestination& destination,
    std::string_view action_kind, const protocol::TradeAction& action, support::TimePoint received_at,
    std::string_view status)
{
    // Checked before the insert, so a refused command leaves no row.
    if (auto refusal = destination_capability_refusal(destination.capabilities, action))
        return std::unexpected(TextError {std::move(*refusal)});
    // The writer cannot fail: a value JSON cannot hold is written as null and refused by intake.
    std::string payload = action.to_json();
    auto inserted = sqlite::execute(db,
        "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
        "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        action.context().command_id.to_string(), routed_protocol_version, destination.account_uuid.to_string(),
        destination.terminal_id, action_kind, status, payload, support::format_sql_time(received_at));
    if (!inserted)
        return std::unexpected(persistence_failure(inserted.error().text()));
    return {};
}

Result<std::optional<EntryTradeSource>, TextError> read_entry_trade_source(sqlite::Connection& db,
    std::string_view signal_id)
{
    auto failed = [](const sqlite::Error& error) {
        return std::unexpected(TextError {"could not record the trade for this signal: " + error.text()});
    };
    // The inner join gives no row when either the signal or its message is absent. The column
    // order must follow the fields of EntryTradeSource, which is filled by position below: m.id is
    // the source message id, m.message_id the external one.
    auto stmt = db.prepare("SELECT m.account_id, m.source_type, m.channel_id, m.id, m.message_id, s.symbol, s.side "
                           "FROM normalized_signals s JOIN source_messages m ON m.id = s.source_message_id "
                           "WHERE s.signal_id = ?");
    if (!stmt)
        return failed(stmt.error());
    if (auto bound = stmt->bind_all(signal_id); !bound)
        return failed(bound.error());
    auto row = stmt->step();
    if (!row)
        return failed(row.error());
    // No row is a success with an empty optional, unlike the failed step above.
    if (!*row)
        return std::optional<EntryTradeSource> {};
    return std::optional<EntryTradeSource>(EntryTradeSource {
        stmt->value(0), stmt->value(1), stmt->value(2), stmt->value(3), stmt->value(4), stmt->value(5), stmt->value(6)});
}

Result<void, TextError> record_entry_trade(sqlite::Connection& db, const EntryTradeSource& source,
    std::string_view signal_id, std::string_view destination_id, std::string_view command_id,
    std::string_view broker_symbol, double volume, support::TimePoint now)
{
    auto now_text = support::format_sql_time(now);
    // A delete and a one-row insert rather than INSERT OR REPLACE: on a table with a foreign key
    // that runs under a statement journal, where SQLite first copies every page the statement
    // changes, and it runs once for every destination of the signal.
    auto recorded = sqlite::execute(db, "DELETE FROM signal_trades WHERE signal_id = ? AND destination_id = ?", signal_id,
        destination_id);
    // Deleting nothing also succeeds, so a first record takes the same path as a replacement. The
    // insert runs only after a successful delete, and the check below reports whichever failed.
    if (recorded) {
        // Both tickets start as NULL, and one formatted time fills opened_at and updated_at.
        recorded = sqlite::execute(db,
            "INSERT INTO signal_trades (signal_id, destination_id, account_id, source_type, channel_id, "
            "source_message_id, source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, "
            "position_ticket, order_ticket, state, opened_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, 'REQUESTED', ?, ?)",
            signal_id, destination_id, source.account_id, source.source_type, source.channel_id, source.source_message_id,
            source.source_external_message_id, command_id, source.provider_symbol, broker_symbol, source.side, volume,
            now_text, now_text);
    }
    if (!recorded)
        return std::unexpected(TextError {"could not record the trade for this signal: " + recorded.error().text()});
    return {};
}

}
