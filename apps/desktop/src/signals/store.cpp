#include "signals/store.hpp"

#include "routing/management.hpp"
#include "signals/errors.hpp"
#include "signals/ingestion.hpp"
#include "signals/ledger.hpp"
#include "signals/parser.hpp"
#include "signals/sync.hpp"
#include "sources/catch_up.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace tessarine::signals {

namespace sqlite = support::sqlite;

std::string_view cut_message_text(std::string_view text)
{
    return support::utf8::cut(text, max_message_text_bytes);
}

std::string_view text_to_parse(std::string_view text)
{
    auto cut = cut_message_text(text);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (cut.size() == text.size() || cut.empty() || blank(cut.back()) || blank(text[cut.size()]))
        return cut;
    auto last_blank = cut.find_last_of(" \t\r\n");
    return last_blank == std::string_view::npos ? std::string_view() : cut.substr(0, last_blank);
}

namespace {

// Inserts the message, or counts a repeat of it; answers whether it was new. One the user removed
// is not new: a catch-up that fetches it again must not store it, nor trade it a second time.
Result<bool, TextError> insert_or_count(sqlite::Connection& connection, const sources::SourceMessageEvent& event,
    std::string_view id, std::string_view text, support::TimePoint stored_at)
{
    std::string stored_at_text = support::format_sql_time(stored_at);
    TRY_ASSIGN(auto inserted,
        prefixed("could not store source signal: ",
            sqlite::execute(connection,
                "INSERT OR IGNORE INTO source_messages (id, account_id, source_type, channel_id, message_id, raw_text, "
                "status, reply_to_message_id, source_created_at, received_at, processed_at, expires_at, caught_up) "
                "SELECT ?1, ?2, ?3, ?4, ?5, ?6, 'PROCESSING', ?7, ?8, ?9, ?10, ?11, ?12 WHERE NOT EXISTS ("
                "SELECT 1 FROM removed_source_messages WHERE account_id = ?2 AND channel_id = ?4 AND message_id = ?5)",
                id, event.account_id, sources::to_text(event.source), event.channel_id, event.message_id, text,
                event.reply_to_message_id, support::format_sql_time(event.source_created_at),
                support::format_sql_time(event.received_at), stored_at_text,
                support::format_sql_time(stored_at + message_lifetime), event.caught_up)));
    if (inserted > 0)
        return true;
    TRY(as_text(sqlite::execute(connection,
        "UPDATE source_messages SET duplicate_count = duplicate_count + 1, last_duplicate_at = ? "
        "WHERE account_id = ? AND channel_id = ? AND message_id = ?",
        stored_at_text, event.account_id, event.channel_id, event.message_id)));
    return false;
}

}

Result<void, TextError> store_source_message(sqlite::Connection& connection, const sources::SourceMessageEvent& event,
    const parser::ParseOutcome& outcome, support::TimePoint stored_at)
{
    constexpr std::string_view store_failed = "could not store source signal: ";
    std::string text(cut_message_text(event.text));
    std::string id = support::new_uuid_text();
    TRY_ASSIGN(auto transaction, prefixed(store_failed, sqlite::Transaction::begin(connection)));
    TRY_ASSIGN(bool is_new, insert_or_count(connection, event, id, text, stored_at));
    if (!is_new)
        return as_text(transaction.commit());

    // A failed ingestion takes back only its own writes: the message stays stored.
    TRY(as_text(sqlite::execute(connection, "SAVEPOINT ingestion")));
    auto ingested = ingest_source_message(connection, id, outcome, stored_at);
    if (!ingested) {
        TRY(as_text(sqlite::execute(connection, "ROLLBACK TO ingestion")));
    }
    TRY(as_text(sqlite::execute(connection, "RELEASE ingestion")));
    TRY(as_text(transaction.commit()));
    return ingested;
}

Result<void, TextError> store_source_message(const database::Pool& pool, const sources::SourceMessageEvent& event,
    const support::Clock& clock)
{
    auto stored_at = clock.now();
    // Parsed before the write lock is taken; a repeat wastes the work, but repeats are rare.
    auto outcome = parser::parse_signal(text_to_parse(event.text));
    TRY_ASSIGN(auto connection, prefixed("could not store source signal: ", pool.acquire()));
    return store_source_message(*connection, event, outcome, stored_at);
}

Result<void, TextError> mark_source_message(sqlite::Connection& connection, std::string_view source_message_id,
    std::string_view status, std::string_view reason, support::TimePoint processed_at)
{
    TRY(as_text(sqlite::execute(connection,
        "UPDATE source_messages SET status = ?, rejection_reason = ?, processed_at = ? WHERE id = ?", status, reason,
        support::format_sql_time(processed_at), source_message_id)));
    return queue_signal_sync(connection, source_message_id);
}

Result<void, TextError> mark_source_message(const database::Pool& pool, std::string_view source_message_id,
    std::string_view status, std::string_view reason, support::TimePoint processed_at)
{
    TRY_ASSIGN(auto connection, as_text(pool.acquire()));
    TRY_ASSIGN(auto transaction, as_text(sqlite::Transaction::begin(*connection)));
    TRY(mark_source_message(*connection, source_message_id, status, reason, processed_at));
    return as_text(transaction.commit());
}

Result<std::optional<std::string>, sqlite::Error> newest_message_id(
    sqlite::Connection& connection, std::string_view account_id, std::string_view channel_id)
{
    TRY_ASSIGN(auto stmt,
        connection.prepare("SELECT message_id FROM source_messages WHERE account_id = ? AND channel_id = ? "
                           "ORDER BY length(message_id) DESC, message_id DESC LIMIT 1"));
    TRY(stmt.bind_all(account_id, channel_id));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row)
        return std::optional<std::string> {};
    return std::optional<std::string>(stmt.text(0));
}

namespace {

// A mark made at or before this time no longer counts. All its gap was posted before it was made,
// and the purge may have taken the live messages stored after it, which a catch-up from it would
// store again as missed. The age of the message it begins after is no measure: a quiet channel's
// newest message may be days old when a gap opens.
std::string outlived_marks_end(support::TimePoint now)
{
    return support::format_sql_time(now - message_lifetime);
}

}

namespace {

// The texts of the channel's messages posted since then, which a catch-up compares with what the
// history shows to find the edits made while the source was away.
Result<void, sqlite::Error> read_recent_texts(sqlite::Connection& connection, std::string_view account_id,
    std::string_view channel_id, support::TimePoint since, sources::CatchUpOrigin& origin)
{
    TRY_ASSIGN(auto recent, connection.prepare("SELECT message_id, raw_text FROM source_messages "
                                               "WHERE account_id = ? AND channel_id = ? AND source_created_at >= ?"));
    TRY(recent.bind_all(account_id, channel_id, support::format_sql_time(since)));
    for (;;) {
        TRY_ASSIGN(bool row, recent.step());
        if (!row)
            return {};
        origin.recent_texts.insert_or_assign(recent.text(0), recent.text(1));
    }
}

}

Result<sources::CatchUpOrigin, sqlite::Error> catch_up_origin(
    sqlite::Connection& connection, std::string_view account_id, std::string_view channel_id, support::TimePoint now)
{
    // One snapshot, and a reader's: a writer holding the database elsewhere holds up no catch-up.
    TRY_ASSIGN(auto transaction, sqlite::Transaction::begin(connection, sqlite::Transaction::Kind::Deferred));
    sources::CatchUpOrigin origin;
    // An edit of an older post could trade no more than the post itself.
    TRY(read_recent_texts(connection, account_id, channel_id, now - sources::catch_up_horizon, origin));
    {
        TRY_ASSIGN(auto selected,
            connection.prepare("SELECT selected_at FROM source_monitored_channels WHERE account_id = ? AND channel_id = ?"));
        TRY(selected.bind_all(account_id, channel_id));
        TRY_ASSIGN(bool found, selected.step());
        if (found)
            origin.followed_since = support::parse_time(selected.text(0));
    }
    {
        // An outlived mark is passed over here and goes with the purge: this read writes nothing.
        TRY_ASSIGN(auto mark, connection.prepare("SELECT after_message_id, marked_at FROM source_catch_up_marks "
                                                 "WHERE account_id = ? AND channel_id = ? AND marked_at > ?"));
        TRY(mark.bind_all(account_id, channel_id, outlived_marks_end(now)));
        TRY_ASSIGN(origin.marked, mark.step());
        if (origin.marked) {
            origin.after = mark.optional_text(0);
            origin.marked_at = mark.text(1);
        }
    }
    if (!origin.marked) {
        TRY_ASSIGN(origin.after, newest_message_id(connection, account_id, channel_id));
        TRY(transaction.commit());
        return origin;
    }
    // Decimal ids compare as numbers: the longer one is the larger.
    TRY_ASSIGN(auto newer,
        connection.prepare("SELECT message_id FROM source_messages WHERE account_id = ?1 AND channel_id = ?2 AND (?3 IS NULL "
                           "OR length(message_id) > length(?3) OR (length(message_id) = length(?3) AND message_id > ?3))"));
    TRY(newer.bind_all(account_id, channel_id, origin.after));
    for (;;) {
        TRY_ASSIGN(bool row, newer.step());
        if (!row)
            break;
        origin.stored.insert(newer.text(0));
    }
    TRY(transaction.commit());
    return origin;
}

Result<void, sqlite::Error> mark_unfinished_catch_up(sqlite::Connection& connection, std::string_view account_id,
    std::string_view channel_id, const std::optional<std::string>& after, support::TimePoint now)
{
    TRY_ASSIGN(auto transaction, sqlite::Transaction::begin(connection));
    std::optional<std::string> marked_at;
    {
        TRY_ASSIGN(auto mark, connection.prepare("SELECT marked_at FROM source_catch_up_marks WHERE account_id = ? AND channel_id = ?"));
        TRY(mark.bind_all(account_id, channel_id));
        TRY_ASSIGN(bool found, mark.step());
        if (found)
            marked_at = mark.text(0);
    }
    if (marked_at && *marked_at > outlived_marks_end(now)) {
        // The mark the catch-up began at stays where it is, and as old, since its age tells when the
        // live messages stored after it may be purged. Yet it is made anew, a nanosecond later: the
        // last message of its gap that a catch-up before this one handed over, still on its way to
        // be stored, then no longer takes away the mark this one ended on.
        auto made = support::parse_time(*marked_at);
        TRY(sqlite::execute(connection, "UPDATE source_catch_up_marks SET marked_at = ? WHERE account_id = ? AND channel_id = ?",
            support::format_sql_time(made ? *made + std::chrono::nanoseconds(1) : now), account_id, channel_id));
    } else {
        // None, or an outlived one, which the catch-up passed over and which gives way.
        TRY(sqlite::execute(connection,
            "INSERT INTO source_catch_up_marks (account_id, channel_id, after_message_id, marked_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (account_id, channel_id) DO UPDATE SET after_message_id = ?3, marked_at = ?4",
            account_id, channel_id, after, support::format_sql_time(now)));
    }
    return transaction.commit();
}

Result<void, sqlite::Error> finish_catch_up(
    sqlite::Connection& connection, std::string_view account_id, std::string_view channel_id, std::string_view marked_at)
{
    TRY(sqlite::execute(connection, "DELETE FROM source_catch_up_marks WHERE account_id = ? AND channel_id = ? AND marked_at = ?",
        account_id, channel_id, marked_at));
    return {};
}

std::string live_reply_chain_ids_sql()
{
    // Replies are followed by channel and id, as routing follows them back; and as there, the chain
    // ends at another entry, whose replies act on its own trade or are refused.
    return std::string(live_trade_records)
        + ", on_chain (id, account_id, channel_id, message_id, depth) AS ("
          "SELECT m.id, m.account_id, m.channel_id, m.message_id, 0 FROM live "
          "JOIN normalized_signals s ON s.signal_id = live.signal_id "
          "JOIN source_messages m ON m.id = s.source_message_id "
          "UNION SELECT r.id, r.account_id, r.channel_id, r.message_id, c.depth + 1 FROM on_chain c "
          "JOIN source_messages r ON r.account_id = c.account_id AND r.channel_id = c.channel_id "
          "AND r.reply_to_message_id = c.message_id WHERE c.depth + 1 < "
        + std::to_string(routing::max_reply_chain_steps)
        + " AND NOT EXISTS (SELECT 1 FROM normalized_signals e WHERE e.source_message_id = r.id "
          "AND (e.intent = 'ENTRY' OR EXISTS (SELECT 1 FROM signal_trades t WHERE t.signal_id = e.signal_id)))"
          ") SELECT id FROM on_chain";
}

database::Result<std::int64_t> purge_expired_source_messages(const database::Pool& pool, const support::Clock& clock)
{
    auto now = clock.now();
    TRY_ASSIGN(auto connection, pool.acquire());
    // A trade held past its messages' lifetime keeps its entry and the instructions that acted on
    // it: a later reply reaches it along the reply chain, which would break there. So do the
    // messages that answer the entry, near enough for a reply to one of them to reach it, though
    // no signal names them: a channel's chatter about the trade ("running +30 pips"), answered
    // later by its "close".
    auto deleted = sqlite::execute(*connection,
        std::string(live_trade_records)
            + "DELETE FROM source_messages WHERE expires_at <= ? AND NOT EXISTS (SELECT 1 FROM normalized_signals s "
              "JOIN kept_signals k ON k.signal_id = s.signal_id WHERE s.source_message_id = source_messages.id) "
              "AND id NOT IN ("
            + live_reply_chain_ids_sql() + ")",
        support::format_sql_time(now));
    if (!deleted)
        return std::unexpected(database::Error::from(deleted.error()));
    if (auto outlived = sqlite::execute(*connection, "DELETE FROM source_catch_up_marks WHERE marked_at <= ?", outlived_marks_end(now));
        !outlived)
        return std::unexpected(database::Error::from(outlived.error()));
    // A mark that still counts may lie below a removed message, which its catch-up would fetch and
    // store again: the channel's keys stay until its marks go.
    if (auto forgotten = sqlite::execute(*connection,
            "DELETE FROM removed_source_messages WHERE removed_at <= ?1 AND NOT EXISTS (SELECT 1 FROM source_catch_up_marks k "
            "WHERE k.account_id = removed_source_messages.account_id AND k.channel_id = removed_source_messages.channel_id "
            "AND k.marked_at > ?1)",
            outlived_marks_end(now));
        !forgotten)
        return std::unexpected(database::Error::from(forgotten.error()));
    return *deleted;
}

}
