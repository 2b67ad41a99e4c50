/*
 * Tests the life of a source message: stored from an event, parsed, turned into a signal with an
 * outbound event, and later purged or removed. Account, channel and message id together identify a
 * message; a first arrival is parsed, and a repeat is only counted. Processing time and expiry
 * come from the manual clock, so tests move it between storing and purging. Signal and event are
 * written together or not at all, while the message row outlives a failure in that step.
 */
#include "signals/ingestion.hpp"
#include "signals/store.hpp"
#include "signals/sync.hpp"
#include "signals/intake_fixture.hpp"
#include "support/json.hpp"

namespace tessarine::signals {
namespace {

using namespace testing;

class MessageStoreTest : public IntakeTest { };

TEST_F(MessageStoreTest, EachParseOutcomeIsRecordedWithOneSignalEvent)
{
    struct Case {
        std::string_view text;
        std::string status;
        std::string reason;   // rejection_reason, "NULL" when none
        std::string intent;   // "" when no signal row
        std::string symbol;
        std::string side;
    };
    // The four texts cover an entry, a management instruction, plain chat and an incomplete entry.
    // The last two leave no signal, but each of the four must queue an event.
    const Case cases[] = {
        {entry_text, "PARSED", "NULL", "ENTRY", "EURUSD", "BUY"},
        {manage_text, "PARSED", "NULL", "MANAGE", "", ""},
        {ignored_text, "IGNORED", "no trading instruction", "", "", ""},
        {rejected_text, "REJECTED", "entry signal has no stop loss or take profit", "", "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // A fresh message id for each case; with a shared one, later texts would count as repeats
        // and not be parsed.
        std::string id = std::to_string(++n);
        auto events_before = count("outbound_events");
        ASSERT_OK(store_source_message(pool(), message(id, c.text, m_clock.now()), m_clock));

        std::string message_row = "source_messages WHERE message_id = '" + id + "'";
        EXPECT_EQ(query("SELECT status FROM " + message_row), c.status);
        EXPECT_EQ(query("SELECT rejection_reason FROM " + message_row), c.reason);
        EXPECT_EQ(query("SELECT source_type FROM " + message_row), "TELEGRAM");
        EXPECT_EQ(count("outbound_events"), events_before + 1);

        std::string signal_row = "normalized_signals WHERE source_message_id = (SELECT id FROM " + message_row + ")";
        if (c.intent.empty()) {
            EXPECT_EQ(count(signal_row), 0);
            continue;
        }
        EXPECT_EQ(query("SELECT intent FROM " + signal_row), c.intent);
        // An empty answer could also mean that no row exists, but the intent check above has
        // already shown that there is one.
        EXPECT_EQ(query("SELECT symbol FROM " + signal_row), c.symbol);
        EXPECT_EQ(query("SELECT side FROM " + signal_row), c.side);
        EXPECT_EQ(query("SELECT parser_version FROM " + signal_row), "2");
        EXPECT_EQ(query("SELECT routing_status FROM " + signal_row), "REVIEW_ONLY");
        EXPECT_EQ(query("SELECT order_type FROM " + signal_row), "MARKET");
        // Signal and message carry the same instant, not two separate readings of the time.
        EXPECT_EQ(query("SELECT created_at FROM " + signal_row), query("SELECT processed_at FROM " + message_row));
    }
    // Break-even without a distance is stored with offset 0, inside a list even when there is a
    // single intent.
    EXPECT_EQ(query("SELECT manage_json FROM normalized_signals WHERE intent = 'MANAGE'"),
        R"([{"kind":"BREAK_EVEN","offset_points":0}])");
    // Prices are stored as numbers, so the trailing zeros of 1.0850, 1.0820 and 1.0900 are gone.
    EXPECT_EQ(query("SELECT entry_price || ' ' || stop_loss || ' ' || take_profit FROM normalized_signals WHERE intent = 'ENTRY'"),
        "1.085 1.082 1.09");
}

TEST_F(MessageStoreTest, StoreTimeSetsProcessingAndSevenDayExpiry)
{
    // Receipt at 09:29:59 and storing at 09:30:00.125 differ, so each column shows which time it
    // took. Expiry counts from processing, with the fraction kept, while the event is dated by
    // receipt.
    m_clock.set(at("2026-03-01T09:30:00.125+00:00"));
    ASSERT_OK(store_source_message(pool(), message("1", entry_text, at("2026-03-01T09:29:59+00:00")), m_clock));
    EXPECT_EQ(query("SELECT processed_at FROM source_messages"), "2026-03-01T09:30:00.125+00:00");
    EXPECT_EQ(query("SELECT expires_at FROM source_messages"), "2026-03-08T09:30:00.125+00:00");
    EXPECT_EQ(query("SELECT received_at FROM source_messages"), "2026-03-01T09:29:59+00:00");
    EXPECT_EQ(query("SELECT created_at FROM outbound_events"), "2026-03-01T09:29:59+00:00");
}

TEST_F(MessageStoreTest, RepeatOnlyRaisesTheDuplicateCount)
{
    auto first = message("1", entry_text, m_clock.now());
    ASSERT_OK(store_source_message(pool(), first, m_clock));
    // Moves the clock to 09:30:05, which must appear as the time of the duplicate.
    m_clock.advance(5s);
    auto repeat = first;
    // The changed text shows that a repeat is not read again: parsed anew, it would turn the
    // status to IGNORED.
    repeat.text = ignored_text;
    ASSERT_OK(store_source_message(pool(), repeat, m_clock));

    EXPECT_EQ(count("source_messages"), 1);
    EXPECT_EQ(query("SELECT duplicate_count FROM source_messages"), "1");
    EXPECT_EQ(query("SELECT last_duplicate_at FROM source_messages"), "2026-03-01T09:30:05+00:00");
    EXPECT_EQ(query("SELECT raw_text FROM source_messages"), entry_text);
    EXPECT_EQ(query("SELECT status FROM source_messages"), "PARSED");
    EXPECT_EQ(count("normalized_signals"), 1);
    EXPECT_EQ(count("outbound_events"), 1);

    // The same message id elsewhere is another message.
    auto other_channel = first;
    other_channel.channel_id = "-100300";
    auto other_account = first;
    other_account.account_id = "discord:default";
    other_account.source = sources::SourceType::Discord;
    ASSERT_OK(store_source_message(pool(), other_channel, m_clock));
    ASSERT_OK(store_source_message(pool(), other_account, m_clock));
    EXPECT_EQ(count("source_messages"), 3);
    EXPECT_EQ(count("normalized_signals"), 3);
    EXPECT_EQ(query("SELECT source_type FROM source_messages WHERE account_id = 'discord:default'"), "DISCORD");
}

TEST_F(MessageStoreTest, LongTextIsCutOnACharacterBoundary)
{
    struct Case {
        std::string text;
        std::size_t stored_bytes;
    };
    // The limit is 8192 bytes, and a character that would cross it is dropped whole. With 8189
    // letters, a 4-byte character would end at 8193, so 8189 bytes stay; with 8190 letters, a
    // 2-byte one ends at 8192 and is kept. The final "b" is a separate string because a hex escape
    // would otherwise read it as another digit.
    const Case cases[] = {
        {std::string(8192, 'a'), 8192},
        {std::string(8193, 'a'), 8192},
        {std::string(8191, 'a') + "\xC3\xA9", 8191},           // é would end at byte 8193
        {std::string(8190, 'a') + "\xE2\x82\xAC", 8190},       // € would end at byte 8193
        {std::string(8189, 'a') + "\xF0\x9F\x93\x88" + "b", 8189}, // a 4-byte character across the limit
        {std::string(8190, 'a') + "\xC3\xA9" + "b", 8192},     // ends exactly on the limit
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = std::to_string(++n);
        ASSERT_OK(store_source_message(pool(), message(id, c.text, m_clock.now()), m_clock));
        // The cast to BLOB makes length() count bytes; on text it counts characters.
        EXPECT_EQ(query("SELECT length(CAST(raw_text AS BLOB)) FROM source_messages WHERE message_id = ?", id),
            std::to_string(c.stored_bytes))
            << "case " << n;
        EXPECT_EQ(query("SELECT raw_text FROM source_messages WHERE message_id = ?", id), c.text.substr(0, c.stored_bytes));
    }
}

// The parser never reads a number the cut split: "Move SL to 2345" cut to "Move SL to 234" moved the
// stop to 234. A cut that falls between words keeps the last word whole.
TEST_F(MessageStoreTest, ACutThatSplitsAWordLeavesItUnread)
{
    const std::string move = "Move SL to 2345";
    // Pads with blanks so that the limit falls right after the first kept_of_move bytes of the
    // instruction. Keeping 14 of its 15 bytes takes 8192 - 4 - 14 = 8174 blanks, and the final 5
    // of 2345 becomes byte 8193.
    auto long_post = [&](std::size_t kept_of_move, std::string_view after) {
        std::string head = "GOLD";
        return head + std::string(8192 - head.size() - kept_of_move, ' ') + move.substr(0, kept_of_move)
            + std::string(move.substr(kept_of_move)) + std::string(after);
    };
    // Cut inside the level: its part is not read as a price.
    ASSERT_OK(store_source_message(pool(), message("split", long_post(move.size() - 1, " now"), m_clock.now()), m_clock));
    // The stored text still ends in the split number; only the parser leaves it out. The offset is
    // 8192 - 14 = 8178.
    EXPECT_EQ(query("SELECT raw_text FROM source_messages WHERE message_id = 'split'").substr(8192 - (move.size() - 1)),
        "Move SL to 234");
    // No signal at all is made, since the instruction has lost its price.
    EXPECT_EQ(count("normalized_signals s JOIN source_messages m ON m.id = s.source_message_id WHERE m.message_id = 'split'"), 0);
    // Cut right after the level, before a blank: the move is read whole.
    ASSERT_OK(store_source_message(pool(), message("whole", long_post(move.size(), " now"), m_clock.now()), m_clock));
    EXPECT_EQ(query("SELECT status FROM source_messages WHERE message_id = 'whole'"), "PARSED");
    EXPECT_EQ(count("normalized_signals s JOIN source_messages m ON m.id = s.source_message_id WHERE m.message_id = 'whole'"), 1);
}

TEST_F(MessageStoreTest, PurgeRemovesExpiredMessagesButNeverAnOpenTrade)
{
    // Five signals stored at the same time, each given a trade in another state.
    const char* states[] = {"REQUESTED", "OPEN", "PENDING", "CLOSED", "CANCELLED"};
    for (int i = 0; i < 5; ++i)
        ASSERT_OK(store_source_message(pool(), message("trade" + std::to_string(i), entry_text, m_clock.now()), m_clock));
    ASSERT_OK(store_source_message(pool(), message("plain", ignored_text, m_clock.now()), m_clock));
    for (int i = 0; i < 5; ++i) {
        std::string message_id = "trade" + std::to_string(i);
        // Taking the ids from the stored rows ties each trade to its real message and signal.
        exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
             "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, "
             "updated_at) SELECT s.signal_id, 'dest-1', m.account_id, m.channel_id, m.id, m.message_id, ?, 'EURUSD', "
             "'EURUSD.r', 'BUY', 0.1, ?, '2026-03-01T09:30:00+00:00', '2026-03-01T09:30:00+00:00' "
             "FROM normalized_signals s JOIN source_messages m ON m.id = s.source_message_id WHERE m.message_id = ?",
            "cmd-" + message_id, std::string(states[i]), message_id);
    }
    // An INSERT from a SELECT that finds no row succeeds silently, so the count is checked before
    // going on.
    ASSERT_EQ(count("signal_trades"), 5);

    // One second before the expiry nothing goes; at the expiry instant the messages without an open trade go.
    m_clock.set(at("2026-03-08T09:29:59+00:00"));
    ASSERT_OK_AND_ASSIGN(auto deleted, purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(deleted, 0);
    // The messages were stored at 09:30:00 seven days before, so this is their exact expiry, and
    // the limit itself already counts as expired.
    m_clock.set(at("2026-03-08T09:30:00+00:00"));
    ASSERT_OK_AND_ASSIGN(deleted, purge_expired_source_messages(pool(), m_clock));
    // Of six messages, the plain one and those with the CLOSED and CANCELLED trades go.
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(count("source_messages"), 3);
    EXPECT_EQ(count("signal_trades WHERE state IN ('REQUESTED', 'OPEN', 'PENDING')"), 3);
    // Down from five: the rows of the ended trades went together with their messages.
    EXPECT_EQ(count("signal_trades"), 3);

    // An open trade eight days on still has its message, signal and ledger row; once it ends it goes.
    m_clock.set(at("2026-03-09T09:30:00+00:00"));
    ASSERT_OK_AND_ASSIGN(deleted, purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(count("normalized_signals"), 3);
    // Ending the one OPEN trade frees its message, long past expiry, for the next purge. The
    // REQUESTED and PENDING trades remain, which gives the final count of 2.
    exec("UPDATE signal_trades SET state = 'CLOSED' WHERE state = 'OPEN'");
    ASSERT_OK_AND_ASSIGN(deleted, purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(count("signal_trades"), 2);
}

TEST_F(MessageStoreTest, RepeatAfterPurgeIsStoredAndParsedAgain)
{
    auto event = message("1", entry_text, m_clock.now());
    ASSERT_OK(store_source_message(pool(), event, m_clock));
    // Exactly the lifetime of a message, so the purge below takes it.
    m_clock.advance(std::chrono::hours(24 * 7));
    ASSERT_OK(purge_expired_source_messages(pool(), m_clock));
    ASSERT_EQ(count("source_messages"), 0);
    ASSERT_OK(store_source_message(pool(), event, m_clock));
    // A purged message leaves no trace that would block it: the same event starts again with zero
    // duplicates and is parsed. The answer joins "0" and "PARSED".
    EXPECT_EQ(query("SELECT duplicate_count || status FROM source_messages"), "0PARSED");
    EXPECT_EQ(count("normalized_signals"), 1);
}

// A message the user removed is not stored again while its key is kept, for a message's lifetime;
// the purge then forgets the key and the message is stored like any other.
TEST_F(MessageStoreTest, ARemovedMessageStaysOutUntilThePurgeForgetsItsKey)
{
    ASSERT_OK(store_source_message(pool(), message("1", entry_text, m_clock.now()), m_clock));
    // The second message is never removed and serves as a comparison: its duplicate count rises
    // each time both are sent again.
    ASSERT_OK(store_source_message(pool(), message("2", entry_text, m_clock.now()), m_clock));
    {
        // The block ends the lease before the pool is used again.
        auto db = lease();
        // The condition is an SQL fragment, and its value is bound separately.
        ASSERT_OK_AND_ASSIGN(auto removed, remove_source_messages(*db, m_clock.now(), "message_id = ?", "1"));
        EXPECT_EQ(removed, 1);
    }
    // Taken after the removal, so events that the removal itself may queue do not disturb the
    // comparison.
    auto events_before = count("outbound_events");
    auto store_both_again = [&] {
        ASSERT_OK(store_source_message(pool(), message("1", entry_text, m_clock.now()), m_clock));
        ASSERT_OK(store_source_message(pool(), message("2", entry_text, m_clock.now()), m_clock));
    };

    store_both_again();
    // Message 1 is kept out without an error, while message 2 counts its first repeat.
    EXPECT_EQ(query("SELECT group_concat(message_id || ':' || duplicate_count, ' ') FROM source_messages"), "2:1");
    // Only the signal of message 2 is left; the removal took the other along with its message.
    EXPECT_EQ(count("normalized_signals"), 1);
    EXPECT_EQ(count("outbound_events"), events_before);

    // Message 2 lives on past its lifetime only so that the purge leaves it.
    exec("UPDATE source_messages SET expires_at = '2027-01-01 00:00:00'");
    // One second before the seven days since the removal are over, the purge must keep the key.
    m_clock.advance(std::chrono::hours(24 * 7) - std::chrono::seconds(1));
    ASSERT_OK(purge_expired_source_messages(pool(), m_clock));
    store_both_again();
    EXPECT_EQ(query("SELECT group_concat(message_id || ':' || duplicate_count, ' ') FROM source_messages"), "2:2");

    // At exactly seven days the key is forgotten, the same inclusive limit as for expired
    // messages.
    m_clock.advance(std::chrono::seconds(1));
    ASSERT_OK(purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(count("removed_source_messages"), 0);
    store_both_again();
    // Message 1 is back as a new message with no duplicates, and message 2 has its third repeat.
    // The inner ORDER BY fixes the order of the two.
    EXPECT_EQ(query("SELECT group_concat(message_id || ':' || duplicate_count, ' ') FROM (SELECT * FROM source_messages ORDER BY message_id)"),
        "1:0 2:3");
    EXPECT_EQ(count("normalized_signals"), 2);
}

TEST_F(MessageStoreTest, MarkingAnUnknownMessageChangesNothing)
{
    // Marking an id that matches no row succeeds, and no event may be queued for it.
    ASSERT_OK(mark_source_message(pool(), "no-such-id", "IGNORED", "promotion or link", m_clock.now()));
    EXPECT_EQ(count("outbound_events"), 0);
}

TEST_F(MessageStoreTest, FailedSignalEventRollsTheSignalBack)
{
    // Makes the insert of the event fail. In SQLite, ABORT undoes only the failing statement and
    // keeps earlier ones of the transaction, so the missing signal below depends on an explicit
    // rollback.
    exec("CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbound_events BEGIN SELECT RAISE(ABORT, 'outbox is full'); END");
    auto stored = store_source_message(pool(), message("1", entry_text, m_clock.now()), m_clock);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(),
        "could not queue signal for sync: error returned from database: (code: 1811) outbox is full");
    // The message row survives because it is stored outside the part that is rolled back; its
    // status shows that parsing was not completed.
    EXPECT_EQ(query("SELECT status FROM source_messages"), "PROCESSING");
    EXPECT_EQ(count("normalized_signals"), 0);

    // A second ingestion of a message that still has its signal fails at the insert and changes nothing.
    exec("DROP TRIGGER refuse_outbox");
    std::string id = query("SELECT id FROM source_messages");
    // With the trigger gone, the message left in PROCESSING can be ingested from its stored id.
    ASSERT_OK(ingest_source_message(pool(), id, entry_text, m_clock.now()));
    auto again = ingest_source_message(pool(), id, entry_text, m_clock.now());
    ASSERT_FALSE(again);
    // Code 2067 is SQLite's unique constraint error. Unlike a failed event, this failure carries
    // no prefix of its own.
    EXPECT_THAT(again.error().text(), ::testing::StartsWith("error returned from database: (code: 2067) UNIQUE"));
    EXPECT_EQ(count("normalized_signals"), 1);
    // The count stays at one, so the failed second attempt left no event behind.
    EXPECT_EQ(count("outbound_events"), 1);
}

TEST_F(MessageStoreTest, InsertFailureIsPrefixed)
{
    exec("DROP TABLE normalized_signals");
    exec("DROP TABLE source_messages");
    auto stored = store_source_message(pool(), message("1", entry_text, m_clock.now()), m_clock);
    ASSERT_FALSE(stored);
    // Without its table the message cannot even be stored, so this prefix differs from the one for
    // a failed event.
    EXPECT_EQ(stored.error().text(),
        "could not store source signal: error returned from database: (code: 1) no such table: source_messages");
}

}
}
