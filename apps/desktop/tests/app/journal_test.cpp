/*
 * Tests two commands that touch the database but not the network: add_journal_note, which queues a
 * note in outbound_events, and get_symbol_mapping_sync_status, which reads a time from
 * agent_settings. Both are called through the dispatcher and judged by their reply text and, for
 * notes, by the queued row.
 */
#include "app/commands_fixture.hpp"

#include <fmt/format.h>

namespace tessarine::testing {
namespace {

class JournalTest : public CommandsTest {
protected:
    // The writer escapes the body, so notes with line breaks still reach the command as valid
    // JSON.
    std::string note(std::string body)
    {
        std::string request;
        support::json::Writer(request).begin_object().member_string("body", body).end_object();
        return run("add_journal_note", request);
    }
};

TEST_F(JournalTest, NotesAreTrimmedCountedInCharactersAndQueuedAsOutboxEvents)
{
    const std::string refused = failure("journal note must contain 1 to 10000 characters");
    std::string accented;
    for (int i = 0; i < 10000; ++i)
        accented += "é";
    // Trimming comes before counting: 10000 letters with two spaces and a line break around them
    // pass. Characters count, not bytes: 10000 accented letters take 20000 bytes in UTF-8 and are
    // accepted. Unicode spaces are trimmed too.
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> stored; // the payload's body, when accepted
    } cases[] = {
        {"blanks and line breaks around", " \t\n first line\nsecond line \u3000\r\n", "first line\nsecond line"},
        {"only white space", " \u00a0\u2003\n\t", std::nullopt},
        {"empty", "", std::nullopt},
        {"10000 ASCII", "  " + std::string(10000, 'x') + "\n", std::string(10000, 'x')},
        {"10001 ASCII", std::string(10001, 'x'), std::nullopt},
        {"10000 accented letters", accented, accented},
        {"10001 accented letters", accented + "é", std::nullopt},
    };
    for (const auto& c : cases) {
        // Leaves at most this case's row, so the query below needs no condition.
        exec_sql(*lease(), "DELETE FROM outbound_events");
        auto reply = note(c.body);
        if (!c.stored) {
            EXPECT_EQ(reply, refused) << c.name;
            EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events"), 0) << c.name;
            continue;
        }
        std::string payload;
        support::json::Writer(payload).begin_object().member_string("body", *c.stored).end_object();
        // The id comes first, in quotes, to match the JSON string the command answers. The
        // coalesce calls are needed because || with a NULL makes the whole text NULL.
        auto row = text("SELECT '\"' || id || '\"' || ' ' || event_type || ' ' || coalesce(account_id, 'NULL') || ' ' || "
                        "(created_at = next_attempt_at) || ' ' || attempt_count || ' ' || coalesce(sent_at, 'NULL') || ' ' || payload_json FROM outbound_events");
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ("answer " + row->substr(0, row->find(' ')), reply) << c.name;
        // The 1 says that the first attempt is due at the creation time; 0 attempts and no sent
        // time follow.
        EXPECT_EQ(row->substr(row->find(' ') + 1), "JOURNAL_NOTE NULL 1 0 NULL " + payload) << c.name;
    }
    EXPECT_EQ(run("add_journal_note", R"({"text":"x"})"),
        failure("invalid args `request` for command `add_journal_note`: missing field `body`"));
}

TEST_F(JournalTest, AFailedInsertCarriesThePrefixAndWritesNothing)
{
    exec_sql(*lease(), "CREATE TRIGGER refuse BEFORE INSERT ON outbound_events BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_EQ(note("hello"), failure("cloud persistence failed: error returned from database: (code: 1811) full"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events"), 0);
}

TEST_F(JournalTest, TheMappingSyncTimeReadsAsUtcOrAsNeverSynced)
{
    // Without a stored row the answer is null, not a failure.
    EXPECT_EQ(run("get_symbol_mapping_sync_status"), answer(R"({"lastSyncedAt":null})"));
    struct Case {
        std::string value_json;
        std::string answered;
    } cases[] = {
        {R"("2026-03-01T11:30:00.250+02:00")", R"("2026-03-01T09:30:00.250Z")"},
        {R"( "2026-03-01T09:30:00Z" )", R"("2026-03-01T09:30:00Z")"},
        {"1772357400", "null"},
        {R"("2026-03-01T09:30:00Z" x)", "null"},
        {R"("last tuesday")", "null"},
        {"{", "null"},
    };
    // The row must exist beforehand, since an UPDATE that matches nothing also succeeds.
    exec_sql(*lease(), "INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('symbol_mappings_last_synced_at', '0', 'x')");
    for (const auto& c : cases) {
        ASSERT_TRUE(support::sqlite::execute(*lease(), "UPDATE agent_settings SET value_json = ? WHERE key = 'symbol_mappings_last_synced_at'", c.value_json));
        EXPECT_EQ(run("get_symbol_mapping_sync_status"), answer(R"({"lastSyncedAt":)" + c.answered + "}")) << c.value_json;
    }
    // A query that fails is an error, unlike a value that does not read. Only the start is
    // compared, as the rest is the database's own wording.
    exec_sql(*lease(), "ALTER TABLE agent_settings RENAME TO agent_settings_gone");
    auto reply = call("get_symbol_mapping_sync_status");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("could not load symbol-mapping sync state: error returned from database:")) << reply.error();
}

}
}
