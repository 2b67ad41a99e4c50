#include "routing/entry.hpp"

#include "execution.hpp"
#include "routing/destinations.hpp"
#include "routing/insert.hpp"
#include "routing/rows.hpp"
#include "signals/ledger.hpp"
#include "signals/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace tessarine::routing {

namespace sqlite = support::sqlite;
using support::TimePoint;

namespace {

struct PreparedEntryCommand {
    protocol::TradeAction action;
    const UsableDestination* destination = nullptr;
    std::string broker_symbol;
    double volume = 0;
};

RoutingAnswer refuse(TextError error)
{
    return std::unexpected(RoutingRefusal {std::move(error.message)});
}

template<typename T>
Result<T, TextError> persisted(sqlite::Result<T>&& result)
{
    if (!result)
        return std::unexpected(persistence_failure(result.error().text()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

std::string lower_side(std::string_view side)
{
    return side == "BUY" ? "buy" : side == "SELL" ? "sell" : std::string(side);
}

// A netting account holds one position per symbol: an entry of the other side than a trade open
// there, on its way there or waiting there as an order to trigger, would close or reverse that
// trade instead of opening one of its own. An order not yet a position is named as one. Every
// terminal logged in to the account holds that position, so the trades of the account count
// wherever they went, told by login and broker as the trades sharing a position are; a trade whose
// account is not known counts on its own destination only. One on its way has no account of its
// own yet: it goes to the account its terminal is logged in to now.
// Not a trade whose whole close is queued on this destination ahead of the entry (a channel
// reversing its trade): the terminal runs its commands in turn, so the entry opens once that close
// is done. A close that ended without closing leaves the trade counting again.
Result<std::optional<std::string>, TextError> netting_refusal(
    sqlite::Connection& db, const UsableDestination& destination, std::string_view broker_symbol, std::string_view side)
{
    if (destination.capabilities.partial_close_mode != PartialCloseMode::KeepsTicketNetting)
        return std::optional<std::string> {};
    TRY_ASSIGN(auto row, read_first_row(db, persistence_failed_prefix,
        "WITH held AS (SELECT t.destination_id, t.side, t.state, s.order_type, "
        "iif(t.account_login IS NULL AND t.state = 'REQUESTED', i.account_login, t.account_login) AS login, "
        "iif(t.account_login IS NULL AND t.state = 'REQUESTED', i.broker, t.account_broker) AS broker "
        "FROM signal_trades t LEFT JOIN normalized_signals s ON s.signal_id = t.signal_id "
        "LEFT JOIN routing_destinations d ON d.destination_id = t.destination_id LEFT JOIN terminal_instances i ON i.id = d.terminal_id "
        "WHERE t.broker_symbol = ?2 AND t.side <> ?3 AND t.state IN ('REQUESTED', 'OPEN', 'PENDING') "
        "AND NOT (t.destination_id = ?1 AND EXISTS (SELECT 1 FROM signal_trade_commands l "
        "JOIN commands c ON c.command_id = l.command_id WHERE l.trade_signal_id = t.signal_id AND l.destination_id = ?1 "
        "AND l.intent = 'CLOSE' AND c.action = 'CLOSE_POSITION' AND c.status IN (" + std::string(execution::status::awaiting_result_sql) + ")))) "
        "SELECT iif(held.state <> 'OPEN' AND held.order_type <> 'MARKET', lower(replace(held.order_type, '_', ' ')) || ' order', "
        "lower(held.side)) FROM held LEFT JOIN terminal_instances here ON here.id = ?4 "
        "WHERE CASE WHEN here.account_login IS NULL OR held.login IS NULL THEN held.destination_id = ?1 "
        "ELSE held.login = here.account_login AND held.broker IS here.broker END "
        "ORDER BY held.state <> 'OPEN' LIMIT 1",
        destination.destination_id, broker_symbol, side, destination.terminal_id));
    if (!row)
        return std::optional<std::string> {};
    return std::optional<std::string>("the netting account holds a " + row->text(0) + " of " + std::string(broker_symbol)
        + "; a " + lower_side(side) + " would close it");
}

// The first refusal that applies to this destination ends its preparation.
Result<PreparedEntryCommand, std::string> prepare(sqlite::Connection& db, BrokerMappings& mappings,
    std::string_view signal_id, const RoutableSignal& signal, const UsableDestination& destination, TimePoint now)
{
    auto mapping = mappings.find(destination.destination_id);
    if (!mapping)
        return std::unexpected(persistence_failure(mapping.error().text()).message);
    if (!*mapping)
        return std::unexpected("no broker symbol mapping exists for this signal");
    auto volume = size_volume(destination.volume, **mapping);
    if (!volume)
        return std::unexpected(std::move(volume.error().message));
    auto action = build_entry_command(signal_id, signal, destination, (*mapping)->broker_symbol, *volume, now);
    if (!action)
        return std::unexpected(std::move(action.error().message));
    if (auto refusal = destination_capability_refusal(destination.capabilities, *action))
        return std::unexpected(std::move(*refusal));
    auto netting = netting_refusal(db, destination, (*mapping)->broker_symbol, signal.side);
    if (!netting)
        return std::unexpected(std::move(netting.error().message));
    if (*netting)
        return std::unexpected(std::move(**netting));
    return PreparedEntryCommand {std::move(*action), &destination, (*mapping)->broker_symbol, *volume};
}

// A destination that queued a command in this run keeps its QUEUED row and that command: the
// refusal of another of its trades only tells, as the row's reason, why that trade got nothing.
Result<void, TextError> record_refusals(sqlite::Connection& db, std::string_view signal_id,
    const std::vector<DestinationRefusal>& refusals, const std::set<std::string, std::less<>>& queued_at, TimePoint now)
{
    for (const auto& refusal : refusals) {
        if (queued_at.contains(refusal.destination_id)) {
            TRY(persisted(sqlite::execute(db,
                "UPDATE signal_destination_routing SET reason = COALESCE(reason, ?) "
                "WHERE signal_id = ? AND destination_id = ?",
                refusal.reason, signal_id, refusal.destination_id)));
            continue;
        }
        TRY(record_destination_outcome(db, signal_id, refusal.destination_id, "REJECTED", refusal.reason, std::nullopt, now));
    }
    return {};
}

// The reason a run that sent nothing answers.
std::string first_refusal_text(const std::vector<DestinationRefusal>& refusals)
{
    return refusal_text(refusals.empty() ? std::nullopt : std::optional<std::string_view>(refusals.front().reason));
}

Result<bool, TextError> write_routed(sqlite::Connection& db, std::string_view signal_id,
    const std::vector<PreparedEntryCommand>& prepared, std::vector<DestinationRefusal> refusals, TimePoint now)
{
    TRY_ASSIGN(auto transaction, persisted(sqlite::Transaction::begin(db)));
    TRY_ASSIGN(bool claimed, claim_signal(db, signal_id));
    if (!claimed)
        return false;
    // A signal whose message is gone opens no ledger rows.
    TRY_ASSIGN(auto trade_source, read_entry_trade_source(db, signal_id));
    RoutingTally tally {.refusals = std::move(refusals)};
    for (const auto& command : prepared) {
        const auto& destination = *command.destination;
        auto command_id = command.action.context().command_id.to_string();
        // The trade and its link come before the command, so that a command the intake turns
        // down cancels its trade on the way.
        if (trade_source) {
            TRY(record_entry_trade(db, *trade_source, signal_id, destination.destination_id, command_id,
                command.broker_symbol, command.volume, now));
        }
        TRY(signals::link_command_to_trade(db, command_id, signal_id, destination.destination_id, std::nullopt, "OPEN", now));
        TRY(take_in_routed_command(db, signal_id, destination, command.action, tally, now));
    }
    return finish_routing(transaction, signal_id, tally, now);
}

}

TimePoint posted_at(const RoutableSignal& signal)
{
    // Compared without adding to the creation time: one centuries old must not overflow.
    if (signal.source_created_at && *signal.source_created_at < signal.received_at - signal.clock_lead)
        return *signal.source_created_at + signal.clock_lead;
    return signal.received_at;
}

bool exceeds_freshness_window(TimePoint posted, TimePoint now, std::int64_t max_age_seconds)
{
    // Compared without subtracting the two times: a creation time centuries old must not overflow.
    constexpr std::int64_t longest_window = 100LL * 365 * 86400;
    return posted < now - std::chrono::seconds(std::clamp<std::int64_t>(max_age_seconds, 0, longest_window));
}

RoutingAnswer route_entry_signal(sqlite::Connection& db, std::string_view signal_id, const RoutableSignal& signal,
    const LocalRoutingSettings& settings, const support::Clock& clock)
{
    const TimePoint now = clock.now();
    if (exceeds_freshness_window(posted_at(signal), now, settings.max_signal_age_seconds))
        return refuse({std::string(stale_signal_refusal)});
    if (settings.require_stop_loss && !signal.stop_loss)
        return refuse({"signal has no stop loss"});

    // The prepared commands point into the selection, which lives until the end.
    DestinationSelection selection;
    std::vector<DestinationRefusal> refusals;
    std::vector<PreparedEntryCommand> prepared;
    {
        // Selection and preparation read one snapshot; the writes below take the write lock anew.
        auto reading = persisted(sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Deferred));
        if (!reading)
            return refuse(std::move(reading.error()));
        auto selected = select_destinations(db, settings, signal.received_at, now);
        if (!selected)
            return refuse(std::move(selected.error()));
        selection = std::move(*selected);
        refusals = std::move(selection.refused);
        BrokerMappings mappings(db, signal.symbol);
        for (const auto& destination : selection.usable) {
            auto command = prepare(db, mappings, signal_id, signal, destination, now);
            if (command)
                prepared.push_back(std::move(*command));
            else
                refusals.push_back({destination.destination_id, std::move(command.error())});
        }
        if (auto ended = persisted(reading->commit()); !ended)
            return refuse(std::move(ended.error()));
    }

    if (prepared.empty()) {
        std::string reason = first_refusal_text(refusals);
        auto recorded = [&]() -> Result<void, TextError> {
            TRY_ASSIGN(auto transaction, persisted(sqlite::Transaction::begin(db)));
            TRY(record_refusals(db, signal_id, refusals, {}, now));
            return persisted(transaction.commit());
        }();
        if (!recorded)
            return refuse(std::move(recorded.error()));
        return refuse({std::move(reason)});
    }

    auto routed = write_routed(db, signal_id, prepared, std::move(refusals), now);
    if (!routed)
        return refuse(std::move(routed.error()));
    return *routed;
}

Result<bool, TextError> claim_signal(sqlite::Connection& db, std::string_view signal_id)
{
    TRY_ASSIGN(auto changed,
        persisted(sqlite::execute(db,
            "UPDATE normalized_signals SET routing_status = 'ROUTING' WHERE signal_id = ? AND routing_status = 'REVIEW_ONLY'",
            signal_id)));
    return changed > 0;
}

Result<void, TextError> record_destination_outcome(sqlite::Connection& db, std::string_view signal_id,
    std::string_view destination_id, std::string_view status, std::optional<std::string_view> reason,
    std::optional<std::string_view> command_id, TimePoint created_at)
{
    TRY(persisted(sqlite::execute(db,
               "INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, command_id, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (signal_id, destination_id) DO UPDATE SET "
               "status = excluded.status, reason = excluded.reason, command_id = excluded.command_id",
               signal_id, destination_id, status, reason, command_id, support::format_sql_time(created_at))));
    return {};
}

std::string refusal_text(std::optional<std::string_view> first_reason)
{
    return first_reason ? std::string(*first_reason) : std::string("no destination could take this signal");
}

Result<void, TextError> take_in_routed_command(sqlite::Connection& db, std::string_view signal_id,
    const UsableDestination& destination, const protocol::TradeAction& action, RoutingTally& tally, TimePoint now)
{
    const auto& destination_id = destination.destination_id;
    TRY_ASSIGN(auto outcome, execution::store_and_accept_command(db, action, now, [&](std::string_view stored_as) {
        return insert_command(db, destination, action.kind_name(), action, now, stored_as);
    }));
    // Nothing goes to a terminal for a command the intake turned down: the destination refused.
    if (auto reason = execution::refusal_reason(outcome)) {
        tally.refusals.push_back({std::string(destination_id), std::move(*reason)});
        return {};
    }
    auto command_id = action.context().command_id.to_string();
    TRY(record_destination_outcome(db, signal_id, destination_id, "QUEUED", std::nullopt, command_id, now));
    tally.queued_at.insert(destination_id);
    if (!tally.first_queued)
        tally.first_queued = std::move(command_id);
    return {};
}

Result<bool, TextError> finish_routing(
    sqlite::Transaction& transaction, std::string_view signal_id, const RoutingTally& tally, TimePoint now)
{
    auto& db = transaction.connection();
    TRY(record_refusals(db, signal_id, tally.refusals, tally.queued_at, now));
    if (!tally.first_queued && !tally.note) {
        // The signal goes back for the caller to block, as when every destination refused; the
        // turned-down commands and their results stay.
        TRY(persisted(sqlite::execute(db,
            "UPDATE normalized_signals SET routing_status = 'REVIEW_ONLY' WHERE signal_id = ? AND routing_status = 'ROUTING'",
            signal_id)));
        TRY(persisted(transaction.commit()));
        return std::unexpected(TextError {first_refusal_text(tally.refusals)});
    }
    TRY(record_routed_signal(db, signal_id, !tally.refusals.empty(), tally.first_queued, tally.note, now));
    TRY(persisted(transaction.commit()));
    return true;
}

Result<void, TextError> record_routed_signal(sqlite::Connection& db, std::string_view signal_id, bool partially,
    std::optional<std::string_view> first_command_id, std::optional<std::string_view> note, TimePoint now)
{
    TRY(persisted(sqlite::execute(db,
        "UPDATE normalized_signals SET routing_status = ?, routed_command_id = ?, routed_at = ?, "
        "routing_reason = COALESCE(?, routing_reason) WHERE signal_id = ?",
        partially ? "PARTIALLY_ROUTED" : "QUEUED", first_command_id, support::format_sql_time(now), note, signal_id)));
    return signals::queue_signal_sync_for_signal(db, signal_id);
}

}
