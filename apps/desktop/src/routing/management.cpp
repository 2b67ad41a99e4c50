#include "routing/management.hpp"

#include "execution.hpp"
#include "routing/entry.hpp"
#include "routing/in_flight.hpp"
#include "routing/insert.hpp"
#include "routing/instruments.hpp"
#include "routing/rows.hpp"
#include "support/sqlite.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <cmath>
#include <vector>

namespace tessarine::routing {

namespace sqlite = support::sqlite;
using protocol::ManageIntent;
using signals::OpenSignalTrade;
using support::TimePoint;

namespace {

inline constexpr std::string_view offline_reason = "destination is offline or no longer enabled";
inline constexpr std::string_view cannot_apply_refusal = "this instruction cannot be applied to the matched trades";

RoutingAnswer refuse(std::string text)
{
    return std::unexpected(RoutingRefusal {std::move(text)});
}

struct ManagedMessage {
    std::string account_id;
    std::string channel_id;
    std::optional<std::string> reply_to_message_id;
    std::string symbol;
    bool fallback_recent = false;
    // The stored message's own id.
    std::string stored_id;
};

Result<bool, TextError> channel_may_manage(sqlite::Connection& db, const RoutableSignal& signal)
{
    TRY_ASSIGN(auto row, read_first_row(db, persistence_failed_prefix,
        "SELECT manage_enabled FROM source_monitored_channels WHERE account_id = ? AND channel_id = ?", signal.account_id,
        signal.channel_id));
    return row && row->int64(0) != 0;
}

Result<std::optional<ManagedMessage>, TextError> read_message(sqlite::Connection& db, std::string_view signal_id)
{
    TRY_ASSIGN(auto row, read_first_row(db, "could not read the management message: ",
        "SELECT m.account_id, m.channel_id, m.reply_to_message_id, s.symbol, COALESCE(c.manage_fallback_recent, 0), m.id "
        "FROM normalized_signals s JOIN source_messages m ON m.id = s.source_message_id "
        "LEFT JOIN source_monitored_channels c ON c.account_id = m.account_id AND c.channel_id = m.channel_id "
        "WHERE s.signal_id = ?",
        signal_id));
    if (!row)
        return std::optional<ManagedMessage> {};
    return ManagedMessage {row->text(0), row->text(1), row->optional_text(2), row->text(3), row->int64(4) != 0, row->text(5)};
}

struct ChainLink {
    std::string id;
    std::optional<std::string> reply_to_message_id;
};

Result<std::optional<ChainLink>, TextError> find_replied_message(
    sqlite::Connection& db, const ManagedMessage& message, const std::string& message_id)
{
    TRY_ASSIGN(auto row, read_first_row(db, "could not follow the reply chain: ",
        "SELECT id, reply_to_message_id FROM source_messages WHERE account_id = ? AND channel_id = ? AND message_id = ?",
        message.account_id, message.channel_id, message_id));
    if (!row)
        return std::optional<ChainLink> {};
    return ChainLink {row->text(0), row->optional_text(1)};
}

// The channel's open trades of the instrument `symbol` names: under that name or the name the
// trader's mappings give it, or under another name channels use alike for it ("close gold" for an
// XAUUSD entry, mapped or not). Every trade of a signal that has one such trade, in the ledger's order.
Result<std::vector<OpenSignalTrade>, TextError> trades_of_instrument(
    sqlite::Connection& db, std::string_view account_id, std::string_view channel_id, std::string_view symbol)
{
    TRY_ASSIGN(auto named, signals::open_trades_for_channel(db, account_id, channel_id, std::nullopt, symbol));
    TRY_ASSIGN(auto open, signals::open_trades_for_channel(db, account_id, channel_id, std::nullopt, std::nullopt));
    std::set<std::string, std::less<>> signals_named;
    for (const auto& trade : named)
        signals_named.insert(trade.signal_id);
    for (const auto& trade : open) {
        if (same_instrument(trade.provider_symbol, symbol)
            || same_instrument(trade.broker_symbol, symbol))
            signals_named.insert(trade.signal_id);
    }
    std::erase_if(open, [&](const OpenSignalTrade& trade) { return !signals_named.contains(trade.signal_id); });
    return open;
}

// Whether some destination would trade an entry of `entry_symbol` under a broker symbol that
// `symbol` names, by the rule by which an instruction finds the trades of its instrument.
Result<bool, TextError> mapped_to_same_instrument(sqlite::Connection& db, std::string_view entry_symbol, std::string_view symbol)
{
    TRY_ASSIGN(auto row, read_first_row(db, "could not read the symbol mappings: ",
        "SELECT 1 FROM (SELECT r.destination_id, ?1 AS provider_symbol, " + signals::broker_symbol_sql("r.destination_id", "?1")
            + " AS broker_symbol FROM routing_destinations r) e WHERE " + signals::names_trade_instrument_sql("e", "?2") + " LIMIT 1",
        entry_symbol, symbol));
    return row.has_value();
}

// Whether `symbol` names the instrument of an entry of `entry_symbol`: a common name of it or of a
// broker symbol the trader's mappings trade it under, as trades_of_instrument finds its trades, or
// a name the mappings give it.
Result<bool, TextError> names_entry_instrument(sqlite::Connection& db, std::string_view symbol, std::string_view entry_symbol)
{
    if (same_instrument(symbol, entry_symbol))
        return true;
    TRY_ASSIGN(bool mapped, mapped_to_same_instrument(db, entry_symbol, symbol));
    if (mapped)
        return true;
    constexpr std::string_view prefix = "could not read the symbol mappings: ";
    TRY_ASSIGN(auto row, read_first_row(db, prefix,
        "SELECT DISTINCT " + signals::broker_symbol_sql("r.destination_id", "?1") + " FROM routing_destinations r", entry_symbol));
    while (row) {
        if (auto broker = row->optional_text(0); broker && same_instrument(*broker, symbol))
            return true;
        TRY(step_row(row, prefix));
    }
    return false;
}

// Leaves out the trades whose entry came after the instruction: its message arrived later than the
// instruction or its last edit, which is what the trader asks now (the trade's opening when the
// entry's message is gone). An instruction routed late, at the next start after
// an error, would otherwise act on trades opened since it was posted: take one for the channel's
// newest, or close it with the others of its instrument or the channel. A reply names its entry.
Result<void, TextError> drop_trades_of_later_entries(
    sqlite::Connection& db, const ManagedMessage& message, std::vector<OpenSignalTrade>& trades)
{
    if (trades.empty())
        return {};
    constexpr std::string_view prefix = "could not read the order of the channel's messages: ";
    TRY_ASSIGN(auto row, read_first_row(db, prefix,
        "SELECT t.signal_id FROM signal_trades t LEFT JOIN source_messages e ON e.id = t.source_message_id "
        "JOIN source_messages i ON i.id = ? WHERE t.account_id = ? AND t.channel_id = ? "
        "AND t.state IN ('REQUESTED', 'OPEN', 'PENDING') AND COALESCE(e.received_at, t.opened_at) > max(i.received_at, COALESCE(i.edited_at, i.received_at))",
        message.stored_id, message.account_id, message.channel_id));
    std::set<std::string, std::less<>> later;
    while (row) {
        later.insert(row->text(0));
        TRY(step_row(row, prefix));
    }
    std::erase_if(trades, [&](const OpenSignalTrade& trade) { return later.contains(trade.signal_id); });
    return {};
}

// The channel's open trades of the instrument the message names, as trades_of_instrument finds
// them, whose entry came before the instruction.
Result<std::vector<OpenSignalTrade>, TextError> instrument_trades_before(sqlite::Connection& db, const ManagedMessage& message)
{
    TRY_ASSIGN(auto found, trades_of_instrument(db, message.account_id, message.channel_id, message.symbol));
    TRY(drop_trades_of_later_entries(db, message, found));
    return found;
}

// All of the channel's open trades whose entry came before the instruction, newest first.
Result<std::vector<OpenSignalTrade>, TextError> channel_trades_before(sqlite::Connection& db, const ManagedMessage& message)
{
    TRY_ASSIGN(auto found, signals::open_trades_for_channel(db, message.account_id, message.channel_id, std::nullopt, std::nullopt));
    TRY(drop_trades_of_later_entries(db, message, found));
    return found;
}

// Of the open trades `found` of the entry the message answers (stored as `entry`), those `symbol`
// names.
Result<std::vector<OpenSignalTrade>, TextError> answered_trades_named(sqlite::Connection& db, const ManagedMessage& message,
    std::string_view entry, const std::vector<OpenSignalTrade>& found, std::string_view symbol)
{
    TRY_ASSIGN(auto named, signals::open_trades_for_channel(db, message.account_id, message.channel_id, entry, symbol));
    // "Close gold" answering the XAUUSD entry names its instrument, mapped or not; so does a common
    // name of the symbol its broker trades it under, as without a reply.
    if (named.empty() && std::ranges::any_of(found, [&](const OpenSignalTrade& trade) {
            return same_instrument(trade.provider_symbol, symbol)
                || same_instrument(trade.broker_symbol, symbol);
        }))
        return found;
    return named;
}

// Reply chain first, then the symbol, then (where the channel allows it and the message names no
// instrument) its newest trade.
Result<std::vector<OpenSignalTrade>, TextError> match_trades(sqlite::Connection& db, const ManagedMessage& message)
{
    auto current = message.reply_to_message_id;
    for (int step = 0; step < max_reply_chain_steps && current; ++step) {
        TRY_ASSIGN(auto link, find_replied_message(db, message, *current));
        if (!link) {
            // A message the user removed may have been an entry whose trade has ended, or the link
            // to one: what it answered cannot be told any more, and the instrument's or the
            // channel's newest trade may be another signal's.
            TRY_ASSIGN(auto removed, read_first_row(db, "could not follow the reply chain: ",
                "SELECT 1 FROM removed_source_messages WHERE account_id = ? AND channel_id = ? AND message_id = ?",
                message.account_id, message.channel_id, *current));
            if (removed)
                return std::unexpected(TextError {std::string(reply_target_removed_refusal)});
            break;
        }
        TRY_ASSIGN(auto found,
            signals::open_trades_for_channel(db, message.account_id, message.channel_id, link->id, std::nullopt));
        if (!found.empty()) {
            // A message that names an instrument acts on that instrument only, here as without a
            // reply: "close EURUSD" answering a gold entry would close gold. Whether the reply or
            // the name is the slip cannot be told, so neither trade is touched.
            if (!names_instrument(message.symbol))
                return found;
            TRY_ASSIGN(auto named, answered_trades_named(db, message, link->id, found, message.symbol));
            if (named.empty())
                return std::unexpected(TextError {std::string(reply_names_another_instrument_refusal)});
            return named;
        }
        // The reply names an entry that has no open trade (it ended, or never opened): another
        // trade of the symbol or the channel must not take its instruction.
        TRY_ASSIGN(auto entry, read_first_row(db, "could not follow the reply chain: ", reply_target_entry_sql,
            link->id, message.account_id, message.channel_id));
        if (entry)
            return std::unexpected(TextError {std::string(reply_target_ended_refusal)});
        current = link->reply_to_message_id;
    }
    if (!message.symbol.empty()) {
        TRY_ASSIGN(auto found, instrument_trades_before(db, message));
        // A message that names an instrument acts on that instrument only: when no trade of it is
        // open, the channel's newest trade of another symbol is not what it asked for.
        if (!found.empty() || names_instrument(message.symbol))
            return found;
    }
    if (message.fallback_recent) {
        // The newest signal opened one trade per destination; keep them all, so "close" reaches
        // every destination that signal went to.
        TRY_ASSIGN(auto found, channel_trades_before(db, message));
        if (!found.empty()) {
            std::string newest = found.front().signal_id;
            std::erase_if(found, [&](const OpenSignalTrade& trade) { return trade.signal_id != newest; });
        }
        return found;
    }
    return std::vector<OpenSignalTrade> {};
}

// Whether decimal message id a is newer than b: the longer one is the larger.
bool newer_message(std::string_view a, std::string_view b)
{
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Where the instruction's reply chain, as match_trades follows it, ends for the entry message entry_id.
enum class ChainEnd {
    // At the entry; also at a link not stored that is newer than the entry, which may be a message
    // still to come that answers it.
    AtEntry,
    // At another entry's message: the instruction acts on that entry's trades or is refused.
    AtAnotherEntry,
    // Nowhere: the instruction goes by its instrument, or by the channel's newest trade.
    Open,
};

Result<ChainEnd, TextError> follow_reply_chain(sqlite::Connection& db, const ManagedMessage& message, std::string_view entry_id)
{
    auto current = message.reply_to_message_id;
    for (int step = 0; step < max_reply_chain_steps && current; ++step) {
        if (*current == entry_id)
            return ChainEnd::AtEntry;
        TRY_ASSIGN(auto link, find_replied_message(db, message, *current));
        if (!link)
            return newer_message(*current, entry_id) ? ChainEnd::AtEntry : ChainEnd::Open;
        TRY_ASSIGN(auto entry, read_first_row(db, "could not follow the reply chain: ", reply_target_entry_sql, link->id,
            message.account_id, message.channel_id));
        if (entry)
            return ChainEnd::AtAnotherEntry;
        current = link->reply_to_message_id;
    }
    return ChainEnd::Open;
}

// Whether the instruction closes all of the channel's trades; an instruction no longer readable
// counts as one.
Result<bool, TextError> closes_all_trades(sqlite::Connection& db, std::string_view signal_id)
{
    TRY_ASSIGN(auto row, read_first_row(db, "could not read the management message: ",
        "SELECT manage_json FROM normalized_signals WHERE signal_id = ?", signal_id));
    auto stored = row ? row->optional_text(0) : std::nullopt;
    auto intents = stored ? protocol::read_manage_intents(*stored) : protocol::ManageIntentList {};
    return !intents || std::ranges::any_of(*intents, [](const ManageIntent& intent) {
        return std::holds_alternative<ManageIntent::CloseAll>(intent.value);
    });
}

protocol::CommandContext new_context(const UsableDestination& destination, TimePoint now)
{
    return {support::Uuid::v4(), destination.account_uuid, destination.terminal_uuid, now, now + routed_command_lifetime};
}

// A close that reached a trade whose entry has not been filled.
struct ReachedEntry {
    ManageIntent intent;
    OpenSignalTrade trade;
    std::optional<double> fraction;
    bool pending_order_only = false;
};

// The share a partial close takes; nothing for any other instruction.
std::optional<double> close_share(const ManageIntent& intent, const LocalRoutingSettings& settings)
{
    const auto* close = std::get_if<ManageIntent::Close>(&intent.value);
    if (!close || std::holds_alternative<protocol::ClosePortion::Full>(close->portion.value))
        return std::nullopt;
    if (const auto* share = std::get_if<protocol::ClosePortion::Fraction>(&close->portion.value))
        return share->value;
    return settings.partial_close_fraction;
}

// Whether the instruction closes lots of a trade whose netting position also holds the other side.
bool closes_opposed_position(const ManageIntent& intent, const OpenSignalTrade& trade, const LocalRoutingSettings& settings)
{
    return trade.position_opposed && (closes_whole_trade(intent) || close_share(intent, settings));
}

// The trades of the netting position that `trade` holds, in the order of `matched`, when the
// instruction closes each of them whole: then the position goes whole, whichever way it runs, and
// none of its lots is another's. Nothing when the position holds a trade `matched` lacks; a trade
// under its ticket on another terminal of the account counts as one, and is closed on its own.
Result<std::optional<std::vector<OpenSignalTrade>>, TextError> whole_position_closed(sqlite::Connection& db,
    const ManageIntent& intent, const OpenSignalTrade& trade, const std::vector<OpenSignalTrade>& matched)
{
    using Members = std::optional<std::vector<OpenSignalTrade>>;
    if (!closes_whole_trade(intent) || !trade.position_ticket)
        return Members {};
    constexpr std::string_view prefix = "could not read the trades of the position: ";
    TRY_ASSIGN(auto row, read_first_row(db, prefix,
        "SELECT o.signal_id, o.destination_id FROM signal_trades o WHERE o.position_ticket = ?2 AND o.state = 'OPEN' "
        "AND (o.destination_id = ?1 OR o.destination_id IN (SELECT d.destination_id FROM routing_destinations d "
        "JOIN terminal_instances t ON t.id = d.terminal_id JOIN routing_destinations own ON own.destination_id = ?1 "
        "JOIN terminal_instances ot ON ot.id = own.terminal_id WHERE t.account_login = ot.account_login))",
        trade.destination_id, *trade.position_ticket));
    std::set<std::string, std::less<>> held;
    while (row) {
        if (row->text(1) != trade.destination_id)
            return Members {};
        held.insert(row->text(0));
        TRY(step_row(row, prefix));
    }
    std::vector<OpenSignalTrade> members;
    for (const auto& other : matched) {
        if (other.destination_id == trade.destination_id && other.position_ticket == trade.position_ticket
            && held.erase(other.signal_id) > 0)
            members.push_back(other);
    }
    return held.empty() ? Members {std::move(members)} : Members {};
}

// How an instruction reaches an entry still in flight, or nothing when it does not: closes (the
// whole or a share) and the cancel of a pending order do.
std::optional<ReachedEntry> reaching(const ManageIntent& intent, const OpenSignalTrade& trade, const LocalRoutingSettings& settings)
{
    if (std::holds_alternative<ManageIntent::CloseAll>(intent.value))
        return ReachedEntry {intent, trade, std::nullopt, false};
    if (std::holds_alternative<ManageIntent::CancelPending>(intent.value))
        return ReachedEntry {intent, trade, std::nullopt, true};
    if (!std::holds_alternative<ManageIntent::Close>(intent.value))
        return std::nullopt;
    return ReachedEntry {intent, trade, close_share(intent, settings), false};
}

// The command an instruction makes for a trade. A whole close withdraws a pending order that has
// not triggered, as it does while the order is on its way: left in place it could still open.
std::optional<ManagementCommand> plan_for(const ManageIntent& intent, const OpenSignalTrade& trade,
    const UsableDestination& destination, const LocalRoutingSettings& settings, TimePoint now, double step)
{
    if (closes_whole_trade(intent))
        return build_close_command(trade, destination, settings, now);
    return build_management_command(intent, trade, destination, settings, now, step);
}

// The lot step a share of the trade is rounded onto; any step for an instruction that takes no share.
Result<double, TextError> share_step(sqlite::Connection& db, const ManageIntent& intent, const OpenSignalTrade& trade,
    const LocalRoutingSettings& settings)
{
    if (!close_share(intent, settings))
        return 0.01;
    return lot_step(db, trade);
}

// What the trade keeps once the closes already on their way to the terminal are done: its volume
// less the shares not yet answered, nothing when a whole close is on its way. The ledger's volume
// drops only when a result comes back, so a share of it alone would close again what an earlier
// share still in flight closes. A close that ended without closing anything no longer counts.
Result<double, TextError> volume_left_after_closes(sqlite::Connection& db, const OpenSignalTrade& trade)
{
    constexpr std::string_view prefix = "could not read the trade's closes on their way: ";
    TRY_ASSIGN(auto row, read_first_row(db, prefix,
        "SELECT l.intent, c.status, json_extract(c.payload_json, '$.payload.volume') FROM signal_trade_commands l "
        "JOIN commands c ON c.command_id = l.command_id "
        "WHERE l.trade_signal_id = ? AND l.destination_id = ? AND l.intent IN ('CLOSE', 'PARTIAL_CLOSE')",
        trade.signal_id, trade.destination_id));
    double left = trade.volume;
    while (row) {
        auto& closes = *row;
        if (!execution::is_final_status(closes.text(1))) {
            if (closes.text(0) == "CLOSE")
                return 0.0;
            // Rounded to eight places at each step, as the ledger lowers it when the result comes
            // back: to hundredths, a rest of thousandths came out larger than it is, or as nothing.
            if (auto volume = closes.optional_real(2); volume && *volume > 0)
                left = std::max(std::round((left - *volume) * 1e8) / 1e8, 0.0);
        }
        TRY(step_row(row, prefix));
    }
    return left;
}

// Whether the command takes the whole of its trade: its position's close or its order's cancel.
bool takes_whole_trade(const ManagementCommand& command)
{
    return command.intent == "CLOSE" || command.intent == "CANCEL_PENDING";
}

// Whether the close or cancel that `command` is need not go: one on its way takes the whole of the
// trade already, and the terminal would turn down the second for a position or an order it no
// longer holds. A whole close's cancel, which also closes a fill that beats it, stands for a
// "cancel" and a whole close alike; a "cancel"'s stands for another "cancel" only.
Result<bool, TextError> whole_trade_on_its_way(
    sqlite::Connection& db, const ManagementCommand& command, const OpenSignalTrade& trade)
{
    if (!takes_whole_trade(command))
        return false;
    constexpr std::string_view prefix = "could not read the trade's closes on their way: ";
    TRY_ASSIGN(auto row, read_first_row(db, prefix,
        "SELECT c.status, l.manage_signal_id IS t.close_on_fill_signal_id FROM signal_trade_commands l "
        "JOIN commands c ON c.command_id = l.command_id "
        "JOIN signal_trades t ON t.signal_id = l.trade_signal_id AND t.destination_id = l.destination_id "
        "WHERE l.trade_signal_id = ? AND l.destination_id = ? AND l.intent = ?",
        trade.signal_id, trade.destination_id, command.intent));
    while (row) {
        if (!execution::is_final_status(row->text(0)) && (row->int64(1) != 0 || !command.closes_if_filled))
            return true;
        TRY(step_row(row, prefix));
    }
    return false;
}

// Why an instruction that planned no command for a trade without a position is refused on its
// destination, or nothing when it is not: a stop or target change, and a share, need a position.
// Passed over in silence, the entry would fill there with the risk or the size the provider has
// since changed, while the other destinations take the instruction.
std::optional<std::string_view> unfilled_refusal(
    const ManageIntent& intent, const OpenSignalTrade& trade, const LocalRoutingSettings& settings)
{
    if (trade.position_ticket)
        return std::nullopt;
    if (std::holds_alternative<ManageIntent::BreakEven>(intent.value)
        || std::holds_alternative<ManageIntent::SetStop>(intent.value)
        || std::holds_alternative<ManageIntent::SetTarget>(intent.value))
        return unfilled_entry_refusal;
    // An order is cancelled whole or not at all.
    if (close_share(intent, settings))
        return pending_share_refusal;
    return std::nullopt;
}

struct Plan {
    std::vector<ManagementCommand> commands;
    std::vector<ReachedEntry> reached;
    std::vector<std::string> offline;
    // Destinations that take no command for the instruction, with why: their trade has no position
    // for it, is already being closed or cancelled, or the share is below its lot step.
    std::vector<DestinationRefusal> refused;
};

// The close or cancel of the same trade that the plan already holds, if `command` is one: a message
// that both cancels an order and closes its trade, or closes a position twice, would send two, and
// the terminal turns down the second.
ManagementCommand* planned_whole_trade(Plan& plan, const ManagementCommand& command)
{
    if (!takes_whole_trade(command))
        return nullptr;
    auto found = std::ranges::find_if(plan.commands, [&](const ManagementCommand& planned) {
        return planned.intent == command.intent && planned.trade_signal_id == command.trade_signal_id
            && planned.destination.destination_id == command.destination.destination_id;
    });
    return found == plan.commands.end() ? nullptr : &*found;
}

// Why the trade's terminal may not take a command for it, or nothing: it is logged in to another
// account than the one that holds the trade. The tickets of two accounts run apart and may be
// equal, so the command would close or change the other account's position or order. A trade or
// a terminal whose account is not known goes as before.
Result<std::optional<std::string>, TextError> other_account_refusal(sqlite::Connection& db, const OpenSignalTrade& trade)
{
    static const std::string statement =
        "SELECT t.account_login, t.account_broker, i.account_login, i.broker FROM signal_trades t "
        "JOIN routing_destinations d ON d.destination_id = t.destination_id JOIN terminal_instances i ON i.id = d.terminal_id "
        "WHERE t.signal_id = ? AND t.destination_id = ? AND i.account_login IS NOT NULL AND NOT "
        + signals::on_terminal_account_sql("t");
    TRY_ASSIGN(auto row, read_first_row(db, "could not read the account of the trade: ", statement, trade.signal_id,
        trade.destination_id));
    if (!row)
        return std::optional<std::string> {};
    // The same login at another broker is another account too, told apart by its broker.
    auto account = [&](int login, int broker) {
        auto text = row->text(login);
        if (row->text(0) == row->text(2))
            text += " at " + row->optional_text(broker).value_or("no broker");
        return text;
    };
    return std::optional<std::string>(std::string(other_account_refusal_start) + " (login " + account(2, 3) + "); log in to "
        + account(0, 1) + " to manage this trade");
}

// Plans the command the instruction makes for a trade past its entry, or why its destination
// takes none.
Result<void, TextError> plan_trade(sqlite::Connection& db, const ManageIntent& intent, const OpenSignalTrade& trade,
    const UsableDestination& destination, const LocalRoutingSettings& settings, TimePoint now, double step, Plan& plan)
{
    if (closes_opposed_position(intent, trade, settings)) {
        plan.refused.push_back({trade.destination_id, std::string(opposed_position_refusal)});
        return {};
    }
    if (auto command = plan_for(intent, trade, destination, settings, now, step)) {
        TRY_ASSIGN(auto other_account, other_account_refusal(db, trade));
        if (other_account) {
            plan.refused.push_back({trade.destination_id, std::move(*other_account)});
            return {};
        }
        // One goes; a cancel closes a fill that beats it when either instruction was a whole close.
        if (auto* planned = planned_whole_trade(plan, *command)) {
            planned->closes_if_filled = planned->closes_if_filled || command->closes_if_filled;
            return {};
        }
        TRY_ASSIGN(bool on_its_way, whole_trade_on_its_way(db, *command, trade));
        if (on_its_way)
            plan.refused.push_back({trade.destination_id,
                std::string(command->intent == "CLOSE" ? already_closing_refusal : already_cancelling_refusal)});
        else
            plan.commands.push_back(std::move(*command));
    } else if (auto refusal = unfilled_refusal(intent, trade, settings)) {
        plan.refused.push_back({trade.destination_id, std::string(*refusal)});
    }
    return {};
}

// Whether the signal still waits for its routing. Routed already, it would find its own closes
// and cancels on their way, and is answered as written before, not refused.
Result<bool, TextError> awaits_routing(sqlite::Connection& db, std::string_view signal_id)
{
    TRY_ASSIGN(auto row, read_first_row(db, "could not read the management message: ",
        "SELECT 1 FROM normalized_signals WHERE signal_id = ? AND routing_status = 'REVIEW_ONLY'", signal_id));
    return row.has_value();
}

Result<bool, TextError> write_planned(sqlite::Connection& db, std::string_view signal_id, Plan plan,
    const std::function<const UsableDestination*(const std::string&)>& usable, const LocalRoutingSettings& settings,
    TimePoint now)
{
    auto begun = sqlite::Transaction::begin(db);
    if (!begun)
        return std::unexpected(persistence_failure(begun.error().text()));
    TRY_ASSIGN(bool claimed, claim_signal(db, signal_id));
    if (!claimed)
        return false;
    RoutingTally tally;
    // Entries in flight first, so that a command for the same destination has the last word in
    // its outcome row.
    for (const auto& reached : plan.reached) {
        TRY_ASSIGN(auto settled, settle_in_flight_close(db, signal_id,
            InFlightClose {reached.trade.signal_id, reached.trade.destination_id, reached.fraction, reached.pending_order_only},
            now));
        std::string_view note;
        switch (settled.outcome) {
        case InFlightOutcome::Withdrawn:
            note = entry_withdrawn_note;
            if (!tally.note)
                tally.note = std::string(note);
            break;
        case InFlightOutcome::Marked:
            note = close_follows_fill_note;
            tally.note = std::string(note);
            break;
        case InFlightOutcome::Opened:
            // Filled since the trades were read: it takes the command an open trade takes.
            if (const auto* destination = usable(settled.trade.destination_id)) {
                TRY_ASSIGN(double step, share_step(db, reached.intent, settled.trade, settings));
                if (close_share(reached.intent, settings)) {
                    TRY_ASSIGN(settled.trade.volume, volume_left_after_closes(db, settled.trade));
                }
                TRY(plan_trade(db, reached.intent, settled.trade, *destination, settings, now, step, plan));
            } else {
                plan.offline.push_back(settled.trade.destination_id);
            }
            continue;
        case InFlightOutcome::ShareWaiting:
            tally.refusals.push_back({reached.trade.destination_id, std::string(share_waits_refusal)});
            continue;
        case InFlightOutcome::WholeCloseWaiting:
            tally.refusals.push_back({reached.trade.destination_id, std::string(whole_close_waits_refusal)});
            continue;
        case InFlightOutcome::CancelWaiting:
            tally.refusals.push_back({reached.trade.destination_id, std::string(cancel_waits_refusal)});
            continue;
        case InFlightOutcome::Untouched:
            continue;
        }
        TRY(record_destination_outcome(db, signal_id, reached.trade.destination_id, "QUEUED", note, std::nullopt, now));
    }
    for (const auto& command : plan.commands) {
        const auto& destination_id = command.destination.destination_id;
        auto command_id = command.action.context().command_id.to_string();
        if (command.trade_signal_id) {
            TRY(signals::link_command_to_trade(db, command_id, *command.trade_signal_id, destination_id, signal_id,
                command.intent, now));
        }
        auto refused_before = tally.refusals.size();
        TRY(take_in_routed_command(db, signal_id, command.destination, command.action, tally, now));
        if (command.closes_if_filled && command.trade_signal_id && tally.refusals.size() == refused_before) {
            TRY(mark_close_if_order_fills(db, signal_id, *command.trade_signal_id, destination_id, now));
        }
    }
    // After the intake's refusals, so that a run that sent nothing answers the intake's reason.
    for (const auto& destination_id : plan.offline)
        tally.refusals.push_back({destination_id, std::string(offline_reason)});
    std::ranges::move(plan.refused, std::back_inserter(tally.refusals));
    // Every entry it reached ended meanwhile: as if nothing had matched, and nothing is written.
    if (!tally.first_queued && !tally.note && tally.refusals.empty())
        return std::unexpected(TextError {std::string(cannot_apply_refusal)});
    return finish_routing(*begun, signal_id, tally, now);
}

}

Result<bool, TextError> could_manage_entry(
    sqlite::Connection& db, std::string_view instruction_signal_id, std::string_view entry_message_id, std::string_view entry_symbol)
{
    TRY_ASSIGN(auto message, read_message(db, instruction_signal_id));
    if (!message)
        return true;
    bool sure_instrument = names_instrument(message->symbol);
    TRY_ASSIGN(bool closes_all, closes_all_trades(db, instruction_signal_id));
    if (closes_all) {
        // "Close all" goes by no reply: every trade of the channel, or of the instrument it names.
        if (!sure_instrument)
            return true;
    } else {
        // A reply to the entry may be its close under a slip of the instrument's name; one that stops
        // at another entry acts on that entry's trades alone.
        TRY_ASSIGN(auto stop, follow_reply_chain(db, *message, entry_message_id));
        if (stop != ChainEnd::Open)
            return stop == ChainEnd::AtEntry;
        // Nothing named: the newest trade, where the channel allows that, or no trade at all.
        if (message->symbol.empty())
            return message->fallback_recent;
        if (!sure_instrument && message->fallback_recent)
            return true;
    }
    return names_entry_instrument(db, message->symbol, entry_symbol);
}

bool closes_whole_trade(const ManageIntent& intent)
{
    if (std::holds_alternative<ManageIntent::CloseAll>(intent.value))
        return true;
    const auto* close = std::get_if<ManageIntent::Close>(&intent.value);
    return close && std::holds_alternative<protocol::ClosePortion::Full>(close->portion.value);
}

std::optional<ManagementCommand> build_close_command(
    const OpenSignalTrade& trade, const UsableDestination& destination, const LocalRoutingSettings& settings, TimePoint now)
{
    // "Close all" closes what this channel opened and nothing else: one close per open position,
    // one cancel per pending order, each on the destination that holds it. A by-magic close on
    // the terminal would also take positions that other channels opened.
    if (trade.position_ticket)
        return build_management_command(ManageIntent {ManageIntent::Close {protocol::ClosePortion::full()}}, trade,
            destination, settings, now);
    auto cancel = build_management_command(ManageIntent {ManageIntent::CancelPending {}}, trade, destination, settings, now);
    if (cancel)
        cancel->closes_if_filled = true;
    return cancel;
}

double partial_close_volume(double fraction, double trade_volume)
{
    // Onto the grid as an entry's volume is, so that the error of the product never costs a
    // hundredth: 70% of 0.1 lots closes 0.07.
    return round_down_onto_grid(fraction * trade_volume, 0, 0.01);
}

bool share_below_step(double fraction, double trade_volume, double step)
{
    return partial_close_volume(fraction, trade_volume) + 1e-9 < step;
}

Result<double, TextError> lot_step(sqlite::Connection& db, const OpenSignalTrade& trade)
{
    auto mapping = find_broker_mapping(db, trade.destination_id, trade.provider_symbol);
    if (!mapping)
        return std::unexpected(persistence_failure(mapping.error().text()));
    if (*mapping && (*mapping)->volume_step > 0.01)
        return (*mapping)->volume_step;
    return 0.01;
}

std::optional<ManagementCommand> build_management_command(const ManageIntent& intent, const OpenSignalTrade& trade,
    const UsableDestination& destination, const LocalRoutingSettings& settings, TimePoint now, double step)
{
    auto make = [&](protocol::TradeAction action, std::string_view text) {
        return ManagementCommand {std::move(action), std::string(text), destination, trade.signal_id};
    };
    const auto& symbol = trade.broker_symbol;
    auto position = trade.position_ticket.transform([](std::int64_t t) { return static_cast<std::uint64_t>(t); });

    return std::visit(
        [&](const auto& kind) -> std::optional<ManagementCommand> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ManageIntent::Close>) {
                if (!position)
                    return std::nullopt;
                if (std::holds_alternative<protocol::ClosePortion::Full>(kind.portion.value)) {
                    // Closing the shared position would also close the lots of the other trades in it.
                    if (trade.position_shared)
                        return make(protocol::PartialCloseCommand {new_context(destination, now), *position, symbol,
                                        trade.volume, routed_slippage_points},
                            "CLOSE");
                    return make(protocol::PositionCommand {new_context(destination, now), *position, symbol,
                                    routed_slippage_points},
                        "CLOSE");
                }
                double fraction = settings.partial_close_fraction;
                if (const auto* share = std::get_if<protocol::ClosePortion::Fraction>(&kind.portion.value))
                    fraction = share->value;
                double volume = partial_close_volume(fraction, trade.volume);
                // Already on hundredths; a coarser step of the symbol rounds it down further.
                if (step > 0.01)
                    volume = round_down_onto_grid(volume, 0, step);
                // Never widened into a full close, and nothing when the share rounds away.
                if (!(volume > 0 && volume < trade.volume))
                    return std::nullopt;
                return make(protocol::PartialCloseCommand {new_context(destination, now), *position, symbol, volume,
                                routed_slippage_points},
                    "PARTIAL_CLOSE");
            } else if constexpr (std::is_same_v<Kind, ManageIntent::BreakEven>) {
                if (!position)
                    return std::nullopt;
                return make(protocol::BreakEvenCommand {new_context(destination, now), *position, symbol, kind.offset_points},
                    "BREAK_EVEN");
            } else if constexpr (std::is_same_v<Kind, ManageIntent::SetStop>) {
                if (!position)
                    return std::nullopt;
                return make(protocol::ModifyPositionCommand {new_context(destination, now), *position, symbol, kind.price,
                                std::nullopt},
                    "SET_STOP");
            } else if constexpr (std::is_same_v<Kind, ManageIntent::SetTarget>) {
                if (!position)
                    return std::nullopt;
                return make(protocol::ModifyPositionCommand {new_context(destination, now), *position, symbol,
                                std::nullopt, kind.price},
                    "SET_TARGET");
            } else if constexpr (std::is_same_v<Kind, ManageIntent::CancelPending>) {
                if (!trade.order_ticket)
                    return std::nullopt;
                return make(protocol::CancelPendingOrderCommand {new_context(destination, now),
                                static_cast<std::uint64_t>(*trade.order_ticket), symbol},
                    "CANCEL_PENDING");
            } else {
                return std::nullopt;
            }
        },
        intent.value);
}

RoutingAnswer route_management_signal(sqlite::Connection& db, std::string_view signal_id,
    const RoutableSignal& signal, const LocalRoutingSettings& settings, const support::Clock& clock)
{
    const TimePoint now = clock.now();
    if (exceeds_freshness_window(posted_at(signal), now, settings.max_signal_age_seconds))
        return refuse(std::string(stale_signal_refusal));

    auto may_manage = channel_may_manage(db, signal);
    if (!may_manage)
        return refuse(std::move(may_manage.error().message));
    if (!*may_manage)
        return refuse(std::string(manage_not_allowed_refusal));

    auto selection = select_destinations(db, settings, signal.received_at, now);
    if (!selection)
        return refuse(std::move(selection.error().message));
    const auto& usable = selection->usable;
    auto usable_destination = [&](const std::string& destination_id) -> const UsableDestination* {
        auto found = std::ranges::find(usable, destination_id, &UsableDestination::destination_id);
        return found == usable.end() ? nullptr : &*found;
    };

    auto is_close_all = [](const ManageIntent& intent) { return std::holds_alternative<ManageIntent::CloseAll>(intent.value); };
    bool closes_all = std::ranges::any_of(signal.manage, is_close_all);

    auto message = read_message(db, signal_id);
    if (!message)
        return refuse(std::move(message.error().message));
    if (!*message)
        return refuse("management message is no longer in the inbox");
    std::vector<OpenSignalTrade> matched;
    if (closes_all) {
        // "Close all EURUSD" closes the channel's EURUSD trades, not its others.
        bool named = !(*message)->symbol.empty() && names_instrument((*message)->symbol);
        auto trades = named ? instrument_trades_before(db, **message) : channel_trades_before(db, **message);
        if (!trades)
            return refuse(std::move(trades.error().message));
        if (trades->empty())
            return refuse("no open trade from this channel matches this message");
        matched = std::move(*trades);
    } else {
        auto trades = match_trades(db, **message);
        if (!trades)
            return refuse(std::move(trades.error().message));
        if (trades->empty())
            return refuse("no open trade from this channel matches this message");
        matched = std::move(*trades);
    }

    Plan plan;
    // With "close all" among the instructions, the others would only act on trades about to close,
    // and a repeated "close all" would close the same positions twice: one close per trade.
    std::vector<ManageIntent> intents = signal.manage;
    if (closes_all)
        intents = {ManageIntent {ManageIntent::CloseAll {}}};
    for (const auto& intent : intents) {
        for (const auto& matched_trade : matched) {
            OpenSignalTrade trade = matched_trade;
            if (closes_opposed_position(intent, trade, settings)) {
                auto members = whole_position_closed(db, intent, trade, matched);
                if (!members)
                    return refuse(std::move(members.error().message));
                if (!*members) {
                    plan.refused.push_back({trade.destination_id, std::string(opposed_position_refusal)});
                    continue;
                }
                // The position's first trade carries its one close, which ends them all when it fills.
                if ((*members)->front().signal_id != trade.signal_id)
                    continue;
                bool closing = false;
                for (const auto& member : **members) {
                    auto left = volume_left_after_closes(db, member);
                    if (!left)
                        return refuse(std::move(left.error().message));
                    closing = closing || !(*left > 0);
                }
                if (closing) {
                    plan.refused.push_back({trade.destination_id, std::string(already_closing_refusal)});
                    continue;
                }
                trade.position_shared = false;
                trade.position_opposed = false;
            }
            auto share = close_share(intent, settings);
            // A share, and the whole of a trade whose position others share, are taken of what the
            // closes on their way leave: the same lots are never closed twice, nor the others' lots.
            if (share || (trade.position_shared && closes_whole_trade(intent))) {
                auto left = volume_left_after_closes(db, trade);
                if (!left)
                    return refuse(std::move(left.error().message));
                if (!(*left > 0)) {
                    plan.refused.push_back({trade.destination_id, std::string(already_closing_refusal)});
                    continue;
                }
                trade.volume = *left;
            }
            double step = 0.01;
            if (share) {
                // A share that the broker cannot trade says so, rather than look like an unfilled entry.
                auto found = lot_step(db, trade);
                if (!found)
                    return refuse(std::move(found.error().message));
                step = *found;
                if (share_below_step(*share, trade.volume, step)) {
                    plan.refused.push_back({trade.destination_id, std::string(below_lot_step_refusal)});
                    continue;
                }
            }
            // An entry still on its way is withdrawn or closed once filled, wherever it is going.
            if (trade.state == "REQUESTED") {
                if (auto reached = reaching(intent, trade, settings)) {
                    if (!share || partial_close_volume(*share, trade.volume) < trade.volume)
                        plan.reached.push_back(std::move(*reached));
                    continue;
                }
            }
            const auto* destination = usable_destination(trade.destination_id);
            if (!destination) {
                plan.offline.push_back(trade.destination_id);
                continue;
            }
            if (auto planned = plan_trade(db, intent, trade, *destination, settings, now, step, plan); !planned)
                return refuse(std::move(planned.error().message));
        }
    }
    if (plan.commands.empty() && plan.reached.empty()) {
        auto waiting = awaits_routing(db, signal_id);
        if (!waiting)
            return refuse(std::move(waiting.error().message));
        if (!*waiting)
            return false;
        if (!plan.offline.empty())
            return refuse("the destination holding this trade is offline");
        auto other_account = std::ranges::find_if(plan.refused,
            [](const DestinationRefusal& refused) { return refused.reason.starts_with(other_account_refusal_start); });
        if (other_account != plan.refused.end())
            return refuse(other_account->reason);
        // Where nothing goes, the reason that tells most; a stop change or a share without a
        // position says only that the instruction cannot be applied.
        for (auto reason :
            {already_closing_refusal, already_cancelling_refusal, below_lot_step_refusal, opposed_position_refusal}) {
            if (std::ranges::find(plan.refused, reason, &DestinationRefusal::reason) != plan.refused.end())
                return refuse(std::string(reason));
        }
        return refuse(std::string(cannot_apply_refusal));
    }

    auto written = write_planned(db, signal_id, std::move(plan), usable_destination, settings, now);
    if (!written)
        return refuse(std::move(written.error().message));
    return *written;
}

}
