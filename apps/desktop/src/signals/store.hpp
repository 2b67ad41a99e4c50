#pragma once

// The message store: every received chat message, de-duplicated, cut to a bounded size and kept
// for seven days, with what parsing made of it.

#include "database.hpp"
#include "signals/parser.hpp"
#include "sources/event.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::signals {

// Bounds each stored row and everything the parser ever reads.
inline constexpr std::size_t max_message_text_bytes = 8192;
// How long a message stays in the inbox after it was stored.
inline constexpr std::chrono::seconds message_lifetime {604800};

// The longest prefix of at most 8192 bytes that ends on a character boundary.
std::string_view cut_message_text(std::string_view);

// What the parser reads of a message: its stored cut, without the word the cut may have split. A
// number cut short would be read as another price ("SL at 2345" cut to "SL at 234").
std::string_view text_to_parse(std::string_view);

// Stores a new message and ingests it, in one transaction; a repeat of a stored message only raises
// its duplicate count. When ingestion fails the message stays stored without its outcome.
[[nodiscard]] Result<void, TextError> store_source_message(const database::Pool&, const sources::SourceMessageEvent&,
    const support::Clock& = support::SystemClock::instance());
// The same on the caller's connection with the outcome of parsing the message's cut text, inside the
// caller's transaction when one is open.
[[nodiscard]] Result<void, TextError> store_source_message(support::sqlite::Connection&, const sources::SourceMessageEvent&,
    const parser::ParseOutcome&, support::TimePoint stored_at);

// Deletes the stored messages that condition (the text after WHERE, with its binds) selects, and
// keeps their keys with removed_at, so that a catch-up fetching one of them again stores nothing.
// Answers how many went. Runs in the caller's transaction.
template<typename... Binds>
[[nodiscard]] Result<std::int64_t, support::sqlite::Error> remove_source_messages(
    support::sqlite::Connection& connection, support::TimePoint removed_at, std::string_view condition, const Binds&... binds)
{
    std::string where(condition);
    TRY(support::sqlite::execute(connection,
        "INSERT INTO removed_source_messages (account_id, source_type, channel_id, message_id, removed_at) "
        "SELECT account_id, source_type, channel_id, message_id, ? FROM source_messages WHERE " + where
            + " ON CONFLICT (account_id, channel_id, message_id) DO UPDATE SET removed_at = excluded.removed_at",
        support::format_sql_time(removed_at), binds...));
    return support::sqlite::execute(connection, "DELETE FROM source_messages WHERE " + where, binds...);
}

// Sets IGNORED or REJECTED with the parser's reason, then queues the message's SIGNAL event; both
// in one transaction.
[[nodiscard]] Result<void, TextError> mark_source_message(const database::Pool&, std::string_view source_message_id,
    std::string_view status, std::string_view reason, support::TimePoint processed_at);
// The same on the caller's open transaction.
[[nodiscard]] Result<void, TextError> mark_source_message(support::sqlite::Connection&, std::string_view source_message_id,
    std::string_view status, std::string_view reason, support::TimePoint processed_at);

// The id of the newest message stored for one channel of one account; decimal ids (the sources'
// message ids) compare as numbers. None when the channel has nothing stored.
[[nodiscard]] Result<std::optional<std::string>, support::sqlite::Error> newest_message_id(
    support::sqlite::Connection&, std::string_view account_id, std::string_view channel_id);

// Where the channel's catch-up begins: the mark a catch-up that did not finish left (with the ids
// stored past it), else the newest stored message; with the texts of the messages posted within the
// catch-up horizon, and the time the channel was last taken up (its selected_at). A mark made
// message_lifetime or longer before now no longer counts: its gap is older than the history kept.
// Reads only, so a writer holding the database does not hold it up.
[[nodiscard]] Result<sources::CatchUpOrigin, support::sqlite::Error> catch_up_origin(
    support::sqlite::Connection&, std::string_view account_id, std::string_view channel_id, support::TimePoint now);

// Marks where the channel's catch-up began, which ends without fetching all it missed while the
// channel's live messages go on; a mark already there stays, made anew, unless it no longer counts.
[[nodiscard]] Result<void, support::sqlite::Error> mark_unfinished_catch_up(support::sqlite::Connection&, std::string_view account_id,
    std::string_view channel_id, const std::optional<std::string>& after, support::TimePoint now);

// The channel's catch-up fetched all it missed, and the last of it is stored in this transaction (or
// none was missing): the next one begins after the newest stored message. Only the mark the
// catch-up began at goes, made at marked_at: one made anew since still has a gap to fetch.
[[nodiscard]] Result<void, support::sqlite::Error> finish_catch_up(
    support::sqlite::Connection&, std::string_view account_id, std::string_view channel_id, std::string_view marked_at);

// A query of the ids of the stored messages on the reply chain of a live trade's entry, the entry
// among them, as far as a reply to one of them still reaches the entry: a channel's chatter about
// the trade ("running +30 pips") that no signal names, answered later by its "close". Removed, it
// breaks the chain, and the close falls back to another trade. Another entry ends the chain, as it
// ends routing's: a reply to it never reaches the trade.
[[nodiscard]] std::string live_reply_chain_ids_sql();

// Deletes the messages whose lifetime is over, except those whose signal still has an open trade,
// or acted on one, and those whose replies reach such a trade along the reply chain: an open
// position keeps its ledger rows, and the reply chain to it, until the trade ends. The catch-up
// marks that no longer count go too, and the keys of removed messages kept as long as a message,
// or longer while a mark of their channel counts. Answers how many messages went.
[[nodiscard]] database::Result<std::int64_t> purge_expired_source_messages(const database::Pool&,
    const support::Clock& = support::SystemClock::instance());

}
