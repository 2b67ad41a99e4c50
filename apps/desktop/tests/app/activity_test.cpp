/*
 * Checks the activity listing against a real database: rows go in, get_activity is called, and
 * both the JSON answer and the tables are compared. The listing also writes, since it first ends
 * queued commands whose expiry has passed, recording an event and, for a valid command ID, an
 * outbox row. The cases therefore look at the counts of written rows as closely as at the answer,
 * and cover ordering, failures and concurrent callers.
 */
#include "app/activity.hpp"
#include "connectors/local/bridge/routes.hpp"

#include "app/commands_fixture.hpp"

#include <fmt/format.h>

#include <barrier>
#include <thread>

namespace tessarine::testing {
namespace {

// Expiries on either side of the real clock, which get_activity works with. Cases that need an
// exact instant call expire_and_load_activity with their own time instead.
constexpr std::string_view past = "2020-01-01T00:00:00Z";
constexpr std::string_view future = "2099-01-01T00:00:00Z";

// Adds to the command fixture a way to insert trade commands and to sum up what an expiry wrote.
// Account acc-1 and terminal t1 are fixed, so the expected answers can name them.
class ActivityTest : public CommandsTest {
protected:
    // One trade command; the payload carries the expiry and the symbol when given.
    void command(std::string_view id, std::string_view status, std::string_view received_at, std::optional<std::string_view> expires_at,
        std::optional<std::string_view> symbol = "XAUUSD", std::optional<std::string_view> completed_at = std::nullopt)
    {
        // The optional members each end in a comma and the volume closes the object, so the text
        // is valid JSON whichever are present. With only a symbol it reads
        // {"payload":{"symbol":"XAUUSD","volume":0.1}}.
        std::string payload = R"({"payload":{)";
        if (expires_at)
            payload += fmt::format(R"("expires_at":"{}",)", *expires_at);
        if (symbol)
            payload += fmt::format(R"("symbol":"{}",)", *symbol);
        payload += R"("volume":0.1}})";
        auto db = lease();
        auto done = support::sqlite::execute(*db,
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at, completed_at) "
            "VALUES (?, 2, 'acc-1', 't1', 'OPEN_POSITION', ?, ?, ?, ?)",
            id, status, payload, received_at, completed_at ? std::optional<std::string>(*completed_at) : std::nullopt);
        // A failed assertion here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(done) << done.error().text();
    }
    // The tables the expiry writes, as one text.
    std::string written()
    {
        // One string for three counts lets a single comparison show which table differs. An expiry
        // with a valid ID gives "events 1 outbox 1 expired 1".
        return fmt::format("events {} outbox {} expired {}", *count("SELECT COUNT(*) FROM command_events"),
            *count("SELECT COUNT(*) FROM outbound_events"), *count("SELECT COUNT(*) FROM commands WHERE status = 'EXPIRED'"));
    }
    // A stored time as the answer writes it.
    static std::string answer_time(std::string_view stored) { return support::format_json_time(*support::parse_time(stored)); }
};

// Pads the number to twelve digits, which keeps the text a well-formed UUID: id_of(1) ends in
// 000000000001. An ID that does not parse takes a different path when its command expires.
std::string id_of(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

TEST_F(ActivityTest, AnEmptyDatabaseAnswersAnEmptyListAndWritesNothing)
{
    EXPECT_EQ(run("get_activity"), answer("[]"));
    EXPECT_EQ(written(), "events 0 outbox 0 expired 0");
}

TEST_F(ActivityTest, ListsTheTwoHundredNewestCommandsNewestFirst)
{
    // Inserts 201 rows one second apart, the last at 09:03:20 (200 / 60 = 3, 200 % 60 = 20). The
    // zero padding makes text order equal time order. With a limit of 200 the row for i = 0 drops
    // out, so the last entry is id_of(1).
    for (int i = 0; i <= 200; ++i)
        command(id_of(i), "FILLED", fmt::format("2026-03-01T09:{:02}:{:02}+00:00", i / 60, i % 60), future);
    auto reply = call("get_activity");
    ASSERT_TRUE(reply) << reply.error();
    auto list = support::json::parse(*reply);
    ASSERT_TRUE(list && list->is_array());
    ASSERT_EQ(list->as_array().size(), 200u);
    auto id_at = [&](std::size_t i) { return std::string(list->as_array()[i].find("commandId")->as_string()); };
    EXPECT_EQ(id_at(0), id_of(200));
    EXPECT_EQ(id_at(199), id_of(1));
}

TEST_F(ActivityTest, AnOverdueQueuedCommandExpiresOnceWithItsEventAndOutboxRow)
{
    // Only the first command meets both conditions, queued and overdue. The second is queued but
    // not yet due, the third is overdue but already delivered, and the fourth has no expiry, so it
    // stays queued. The first also lacks a symbol, which must show as null.
    command(id_of(1), "QUEUED_FOR_EA", "2026-03-01T09:00:00+00:00", past, std::nullopt);
    command(id_of(2), "QUEUED_FOR_EA", "2026-03-01T09:00:01+00:00", future);
    command(id_of(3), "DELIVERED_TO_EA", "2026-03-01T09:00:02+00:00", past);
    command(id_of(4), "QUEUED_FOR_EA", "2026-03-01T09:00:03+00:00", std::nullopt);

    auto reply = call("get_activity");
    // The expiry stamps the row with the current time, so the expected answer has to take that
    // value from the database.
    auto completed = text("SELECT completed_at FROM commands WHERE command_id = '" + id_of(1) + "'");
    ASSERT_TRUE(completed);
    EXPECT_EQ(shown(reply),
        answer(fmt::format(R"([{{"commandId":"{}","action":"OPEN_POSITION","status":"QUEUED_FOR_EA","symbol":"XAUUSD","terminalId":"t1","receivedAt":"2026-03-01T09:00:03Z","completedAt":null,"detail":null}},)"
                           R"({{"commandId":"{}","action":"OPEN_POSITION","status":"DELIVERED_TO_EA","symbol":"XAUUSD","terminalId":"t1","receivedAt":"2026-03-01T09:00:02Z","completedAt":null,"detail":null}},)"
                           R"({{"commandId":"{}","action":"OPEN_POSITION","status":"QUEUED_FOR_EA","symbol":"XAUUSD","terminalId":"t1","receivedAt":"2026-03-01T09:00:01Z","completedAt":null,"detail":null}},)"
                           R"({{"commandId":"{}","action":"OPEN_POSITION","status":"EXPIRED","symbol":null,"terminalId":"t1","receivedAt":"2026-03-01T09:00:00Z","completedAt":"{}","detail":"command expired while waiting for EA"}}])",
            id_of(4), id_of(3), id_of(2), id_of(1), answer_time(*completed))));
    EXPECT_EQ(written(), "events 1 outbox 1 expired 1");
    // The comparison inside the SQL yields 1 when the event carries exactly the completion time of
    // the command.
    EXPECT_EQ(text("SELECT status || ' ' || metadata_json || ' ' || (occurred_at = '" + *completed + "') FROM command_events"),
        R"(EXPIRED {"reason":"command expired while waiting for EA"} 1)");
    // The two trailing ones say that the outbox row is due for sending as soon as it is created,
    // and that it shares its instant with the command's completion.
    EXPECT_EQ(text("SELECT account_id || ' ' || event_type || ' ' || payload_json || ' ' || (created_at = next_attempt_at) || ' ' || "
                   "(created_at = '" + *completed + "') FROM outbound_events"),
        fmt::format(R"(acc-1 COMMAND_RESULT {{"commandId":"{}","reason":"command expired while waiting for EA","status":"EXPIRED"}} 1 1)", id_of(1)));

    // Nothing is overdue any more: the second call writes nothing.
    auto again = call("get_activity");
    EXPECT_EQ(shown(again), shown(reply));
    EXPECT_EQ(written(), "events 1 outbox 1 expired 1");
}

TEST_F(ActivityTest, TheExpiryComparesTheStoredTextWithTheBoundText)
{
    // The stored expiry ends in "Z", the bound instant in "+00:00" with a fraction only when it
    // has one; "Z" sorts after the full stop and the plus sign.
    struct Case {
        // The comparison goes character by character. At 10:00:00.5 the stored "10:00:00Z" meets
        // "10:00:00.", and "Z" is the greater, so the command stays queued although its expiry has
        // passed. At 10:00:01 the seconds digit differs first and it expires. "10:00:00.5Z"
        // against "10:00:00.501" is decided by "Z" over "0", so it stays too.
        std::string_view expires_at;
        std::int64_t now_ms;
        bool expires;
    } cases[] = {
        {"2026-03-01T10:00:00Z", 1'772'359'200'500, false}, // 10:00:00.5+00:00
        {"2026-03-01T10:00:00Z", 1'772'359'201'000, true},  // 10:00:01+00:00
        {"2026-03-01T10:00:00Z", 1'772'359'200'000, false}, // 10:00:00+00:00
        {"2026-03-01T10:00:00.5Z", 1'772'359'200'501, false},
        {"2026-03-01T09:59:59Z", 1'772'359'200'000, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto id = id_of(++n);
        command(id, "QUEUED_FOR_EA", "2026-03-01T09:00:00+00:00", c.expires_at);
        auto db = lease();
        auto done = app::activity::expire_and_load_activity(*db, support::TimePoint(std::chrono::milliseconds(c.now_ms)));
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(query_text(*db, "SELECT status FROM commands WHERE command_id = '" + id + "'"), c.expires ? "EXPIRED" : "QUEUED_FOR_EA")
            << c.expires_at << " at " << c.now_ms;
        // Takes the rows out of the queue so that the next case has just its own command waiting;
        // the first case's command would otherwise expire during the second.
        exec_sql(*db, "UPDATE commands SET status = 'CANCELLED'");
    }
}

TEST_F(ActivityTest, TheDetailIsTheResultReasonWithItsCategoryElseTheNewestEventReason)
{
    // The detail is given as JSON text, so a string includes its quotes and a missing detail is
    // the bare word null. A category alone is not enough and falls back to the events. There an
    // event without metadata is skipped, giving "newer", but the newest event with metadata
    // decides even when it has no reason: {"note":1} gives null, not "older".
    struct Case {
        std::string name;
        std::optional<std::string> result_json;
        std::vector<std::pair<std::string, std::optional<std::string>>> events; // occurred_at, metadata
        std::string detail;
    } cases[] = {
        {"reason and category", R"({"reason":"market closed","errorCategory":"MARKET"})", {{"2026-03-01T09:00:09+00:00", R"({"reason":"late"})"}}, R"("market closed [MARKET]")"},
        {"reason alone", R"({"reason":"done"})", {}, R"("done")"},
        {"category without reason falls back", R"({"errorCategory":"MARKET"})",
            {{"2026-03-01T09:00:01+00:00", R"({"reason":"older"})"}, {"2026-03-01T09:00:02+00:00", R"({"reason":"newer"})"},
                {"2026-03-01T09:00:03+00:00", std::nullopt}},
            R"("newer")"},
        {"newest event with metadata has no reason", std::nullopt,
            {{"2026-03-01T09:00:01+00:00", R"({"reason":"older"})"}, {"2026-03-01T09:00:02+00:00", R"({"note":1})"}}, "null"},
        {"nothing", std::nullopt, {{"2026-03-01T09:00:01+00:00", std::nullopt}}, "null"},
    };
    for (const auto& c : cases) {
        // The terminal row survives the deletes, hence OR IGNORE from the second case on. The
        // result rows inserted below refer to it.
        exec_sql(*lease(), "DELETE FROM execution_results; DELETE FROM command_events; DELETE FROM commands; "
                           "INSERT OR IGNORE INTO terminal_instances (id, destination_type, display_name) VALUES ('t1', 'MT5_LOCAL', 'One')");
        command(id_of(1), "FAILED", "2026-03-01T09:00:00+00:00", future, "EURUSD", "2026-03-01T09:00:05.123+00:00");
        auto db = lease();
        if (c.result_json) {
            ASSERT_TRUE(support::sqlite::execute(*db, "INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) VALUES (?, 't1', ?, 'x')",
                id_of(1), *c.result_json));
        }
        // Event IDs can start again at e1 because the table was emptied for this case.
        int e = 0;
        for (const auto& [at, metadata] : c.events)
            ASSERT_TRUE(support::sqlite::execute(*db, "INSERT INTO command_events (id, command_id, status, occurred_at, metadata_json) VALUES (?, ?, 'FAILED', ?, ?)",
                fmt::format("e{}", ++e), id_of(1), at, metadata));
        EXPECT_EQ(run("get_activity"),
            answer(fmt::format(R"([{{"commandId":"{}","action":"OPEN_POSITION","status":"FAILED","symbol":"EURUSD","terminalId":"t1","receivedAt":"2026-03-01T09:00:00Z","completedAt":"2026-03-01T09:00:05.123Z","detail":{}}}])",
                id_of(1), c.detail)))
            << c.name;
    }
}

TEST_F(ActivityTest, FailuresCarryTheirPrefixAndLeaveEveryTableAsItWas)
{
    command(id_of(1), "QUEUED_FOR_EA", "2026-03-01T09:00:00+00:00", past);
    // The trigger makes the last of the expiry's writes fail. The event and the status change must
    // then be rolled back with it, which the zero counts confirm. Code 1811 is SQLite's extended
    // code for a constraint raised by a trigger.
    exec_sql(*lease(), "CREATE TRIGGER refuse_results BEFORE INSERT ON outbound_events "
                       "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
    EXPECT_EQ(run("get_activity"), failure("execution persistence failed: error returned from database: (code: 1811) outbox refused"));
    EXPECT_EQ(written(), "events 0 outbox 0 expired 0");
    // In SQL, joining text with NULL gives NULL, so coalesce turns an unset completion time into a
    // visible dash.
    EXPECT_EQ(text("SELECT status || coalesce(completed_at, '-') FROM commands"), "QUEUED_FOR_EA-");
    exec_sql(*lease(), "DROP TRIGGER refuse_results");

    // An overdue row whose id is no UUID fails no listing: it ends, and the list shows why.
    exec_sql(*lease(), "UPDATE commands SET status = 'FILLED'");
    command("not-a-uuid", "QUEUED_FOR_EA", "2026-03-01T09:00:01+00:00", past);
    auto reply = call("get_activity");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->find(R"("commandId":"not-a-uuid","action":"OPEN_POSITION","status":"EXPIRED")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"("detail":"stored command ID is invalid: )"), std::string::npos) << *reply;
    // The event is written but no outbox row: a command whose ID does not parse ends locally
    // without a result to send.
    EXPECT_EQ(written(), "events 1 outbox 0 expired 1");
    exec_sql(*lease(), "DELETE FROM command_events");
    exec_sql(*lease(), "DELETE FROM commands WHERE command_id = 'not-a-uuid'");

    // A stored time that does not read fails the list.
    command(id_of(2), "FILLED", "yesterday", future);
    // One undecodable time fails the whole listing, even though the other row reads well. The
    // message names the column and the value.
    EXPECT_EQ(run("get_activity"),
        failure(R"(could not load activity: error occurred while decoding column "received_at": "yesterday" is not a valid time)"));
}

TEST_F(ActivityTest, TwoListingsAndTheBridgeRouteExpireAnOverdueCommandExactlyOnce)
{
    namespace bridge = connectors::local::bridge;
    // A race may not show in a single run, so the round is repeated with emptied tables, which
    // also restarts the counts.
    for (int round = 0; round < 20; ++round) {
        exec_sql(*lease(), "DELETE FROM command_events; DELETE FROM outbound_events; DELETE FROM commands");
        command(id_of(round), "QUEUED_FOR_EA", "2026-03-01T09:00:00+00:00", past);
        bridge::BridgeState state(pool());
        bridge::Session session {*support::Uuid::parse("11111111-1111-4111-8111-111111111111"), support::utc_now() + std::chrono::hours(1)};
        // Three parties: two listing threads and this one, which calls the bridge route. None
        // passes before all have arrived, so the calls overlap as closely as possible.
        std::barrier start(3);
        std::vector<Reply> replies(2);
        std::optional<bridge::ApiResult<bridge::NextCommandResponse>> route;
        // Each thread writes its own element of a vector that is not resized, so no lock is
        // needed; the results are read after the joins.
        std::thread first([&] { start.arrive_and_wait(); replies[0] = call("get_activity"); });
        std::thread second([&] { start.arrive_and_wait(); replies[1] = call("get_activity"); });
        start.arrive_and_wait();
        route = bridge::commands_next(state, session, {*support::Uuid::parse("22222222-2222-4222-8222-222222222222")});
        // Both joins must come before the first ASSERT. A failed one returns from the test, and
        // destroying a thread that is still joinable terminates the process.
        first.join();
        second.join();
        ASSERT_TRUE(replies[0]) << replies[0].error();
        ASSERT_TRUE(replies[1]) << replies[1].error();
        ASSERT_TRUE(*route) << route->error().message;
        ASSERT_EQ(written(), "events 1 outbox 1 expired 1") << "round " << round;
        EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"), 1);
    }
}

}
}
