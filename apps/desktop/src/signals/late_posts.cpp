#include "signals/late_posts.hpp"

#include "routing/management.hpp"
#include "signals/errors.hpp"
#include "signals/ledger.hpp"
#include "signals/sync.hpp"

#include <functional>
#include <set>
#include <string>

namespace tessarine::signals {

namespace sqlite = support::sqlite;

namespace {

// Where the channel's later posts begin for a post that came late: past its id, or, for an edit a
// catch-up found, at the time of the edit, since the posts taken in live meanwhile may have lower
// ids and still come after it, in order.
struct LatePost {
    std::string_view message_id;
    std::optional<support::TimePoint> edited_at;

    // An SQL condition: the message row `row` came after it, with mark() bound as `param`.
    std::string came_after(std::string_view row, std::string_view param) const
    {
        std::string r(row);
        std::string p(param);
        if (edited_at)
            return r + ".source_created_at > " + p;
        // Decimal ids compare as numbers: the longer one is the larger.
        return "(length(" + r + ".message_id) > length(" + p + ") OR (length(" + r + ".message_id) = length(" + p + ") AND "
            + r + ".message_id > " + p + "))";
    }
    std::string mark() const { return edited_at ? support::format_sql_time(*edited_at) : std::string(message_id); }
};

// Whether an instruction of the channel that came after the late post (its stored id) managed trades
// and could have acted on the trades of the entry (its message id and instrument). One refused
// because the channel may not manage trades acted on nothing.
Result<bool, TextError> managed_since(sqlite::Connection& connection, const sources::SourceMessageEvent& event,
    std::string_view stored_id, const LatePost& late, std::string_view entry_message_id, std::string_view entry_symbol)
{
    TRY_ASSIGN(auto later, as_text(connection.prepare(
        "SELECT s.signal_id FROM source_messages later JOIN normalized_signals s ON s.source_message_id = later.id "
        "WHERE later.account_id = ?1 AND later.channel_id = ?2 AND s.intent != 'ENTRY' AND later.id != ?5 "
        "AND NOT (s.routing_status = 'BLOCKED' AND s.routing_reason IS ?4) AND " + late.came_after("later", "?3"))));
    TRY(as_text(later.bind_all(event.account_id, event.channel_id, late.mark(), routing::manage_not_allowed_refusal, stored_id)));
    for (;;) {
        TRY_ASSIGN(bool row, as_text(later.step()));
        if (!row)
            return false;
        TRY_ASSIGN(bool could, routing::could_manage_entry(connection, later.text(0), entry_message_id, entry_symbol));
        if (could)
            return true;
    }
}

// Whether a close or a stop or target change that came late could reach one of the channel's open
// trades that came after it: opened by a later entry, or one a later instruction could have acted
// on, whose stop the late one would put back or whose new trade it would close.
Result<bool, TextError> acts_on_later_trades(sqlite::Connection& connection, const sources::SourceMessageEvent& event,
    std::string_view stored_id, std::string_view signal_id, const LatePost& late)
{
    TRY_ASSIGN(auto open, open_trades_for_channel(connection, event.account_id, event.channel_id, std::nullopt, std::nullopt));
    std::set<std::string, std::less<>> seen;
    for (const auto& trade : open) {
        if (!seen.insert(trade.signal_id).second)
            continue;
        TRY_ASSIGN(auto entry, as_text(connection.prepare(
            "SELECT m.message_id, s.symbol, " + late.came_after("m", "?2") + " FROM normalized_signals s "
            "JOIN source_messages m ON m.id = s.source_message_id WHERE s.signal_id = ?1")));
        TRY(as_text(entry.bind_all(trade.signal_id, late.mark())));
        TRY_ASSIGN(bool found, as_text(entry.step()));
        if (!found)
            continue;
        std::string entry_message_id = entry.text(0);
        std::string entry_symbol = entry.text(1);
        bool opened_later = entry.int64(2) != 0;
        TRY_ASSIGN(bool reaches, routing::could_manage_entry(connection, signal_id, entry_message_id, entry_symbol));
        if (!reaches)
            continue;
        if (opened_later)
            return true;
        TRY_ASSIGN(bool managed, managed_since(connection, event, stored_id, late, entry_message_id, entry_symbol));
        if (managed)
            return true;
    }
    return false;
}

}

// A catch-up that fetches the gap an earlier one left brings it after the channel's later messages,
// and so does the edit of a post that was never stored. So does an edit a catch-up found, made
// before posts the channel took in live meanwhile (edited_at).
// An entry among it is not traded once one of them managed trades and could have acted on it: its
// close or change may be among them, already spent on nothing, and the position would stay open
// unmanaged. One that could reach only another instrument's trades, and one refused because the
// channel may not manage trades, acted on nothing of the entry: it opens, as it would have in order.
// A close or change a catch-up brings so, fetched or as an edit, is not carried out where it could
// reach a trade a later entry opened, which the provider never meant, or one a later instruction
// could have managed, whose newer stop or close it would undo; with nothing newer it acts as it
// would have in order. The first edit of a post never stored comes live: what it asks now stands.
Result<void, TextError> refuse_overtaken(sqlite::Connection& connection, const sources::SourceMessageEvent& event,
    std::optional<support::TimePoint> edited_at)
{
    TRY_ASSIGN(auto signal, as_text(connection.prepare(
        "SELECT s.signal_id, s.intent = 'ENTRY', s.symbol, m.id FROM source_messages m "
        "JOIN normalized_signals s ON s.source_message_id = m.id "
        "WHERE m.account_id = ? AND m.channel_id = ? AND m.message_id = ? AND s.routing_status = 'REVIEW_ONLY'")));
    TRY(as_text(signal.bind_all(event.account_id, event.channel_id, event.message_id)));
    TRY_ASSIGN(bool found, as_text(signal.step()));
    if (!found)
        return {};
    std::string stored_id = signal.text(3);
    LatePost late {event.message_id, edited_at};
    bool entry = signal.int64(1) != 0;
    bool overtaken = false;
    if (entry) {
        TRY_ASSIGN(overtaken, managed_since(connection, event, stored_id, late, event.message_id, signal.text(2)));
    } else if (event.caught_up) {
        TRY_ASSIGN(overtaken, acts_on_later_trades(connection, event, stored_id, signal.text(0), late));
    }
    if (!overtaken)
        return {};
    TRY(as_text(sqlite::execute(connection,
        "UPDATE normalized_signals SET routing_status = 'BLOCKED', routing_reason = ? WHERE source_message_id = ?",
        entry ? overtaken_entry_refusal : overtaken_instruction_refusal, stored_id)));
    return queue_signal_sync(connection, stored_id);
}

}
