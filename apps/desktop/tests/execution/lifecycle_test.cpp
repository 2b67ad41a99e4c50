#include "execution.hpp"

#include "execution/queries.hpp"
#include "support/sqlite.hpp"
#include "support/statement_steps.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tessarine::execution::lifecycle_test {
namespace {

using testing::count_of;
using testing::text_of;
namespace sqlite = support::sqlite;

class CommandLifeCycle : public testing::DatabaseTest { };
const TimePoint t0 = support::parse_time("2026-03-01T12:00:00Z").value();

class ExpirySweep : public testing::DatabaseTest {
protected:
    const support::Clock* pool_clock() const override { return &m_clock; }
    support::ManualClock m_clock {t0};
};

constexpr std::string_view all_statuses[] = {
    status::received,
    status::validating,
    status::queued_for_ea,
    status::delivered_to_ea,
    status::acknowledged_by_ea,
    status::submitted_to_mt5,
    status::submitted_to_destination,
    status::filled,
    status::partially_filled,
    status::cancelled,
    status::failed,
    status::unknown_reconciliation_required,
    status::rejected,
    status::expired,
};

constexpr std::string_view default_terminal = "ter00000-0000-4000-8000-000000000001";

// Inserts a command row in the given status whose payload expires at `expires_at` (JSON time).
std::string insert_command(sqlite::Connection& db, std::string_view status, std::string_view expires_at = "2026-03-01T12:00:30Z",
    std::string_view terminal_id = default_terminal)
{
    auto id = support::new_uuid_text();
    auto payload = "{\"action\":\"CLOSE_ALL\",\"payload\":{\"command_id\":\"" + id + "\",\"expires_at\":\""
        + std::string(expires_at) + "\"}}";
    auto inserted = sqlite::execute(db,
        "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
        "received_at) VALUES (?, 2, ?, ?, 'CLOSE_ALL', ?, ?, ?)",
        id, "acc00000-0000-4000-8000-000000000001", terminal_id, status, payload,
        support::format_sql_time(t0));
    EXPECT_TRUE(inserted.has_value());
    return id;
}

std::string status_of(sqlite::Connection& db, const std::string& id)
{
    return text_of(db, "SELECT status || '|' || coalesce(completed_at, 'NULL') FROM commands WHERE command_id = '" + id + "'");
}

std::int64_t events_of(sqlite::Connection& db, const std::string& id)
{
    return count_of(db, "SELECT count(*) FROM command_events WHERE command_id = '" + id + "'");
}

TEST(CommandStatus, FinalStatusesAreExactlyTheSeven)
{
    std::vector<std::string_view> finals;
    for (auto s : all_statuses) {
        if (is_final_status(s))
            finals.push_back(s);
    }
    EXPECT_THAT(finals,
        ::testing::UnorderedElementsAre("FILLED", "PARTIALLY_FILLED", "CANCELLED", "FAILED",
            "UNKNOWN_RECONCILIATION_REQUIRED", "REJECTED", "EXPIRED"));
    EXPECT_FALSE(is_final_status("filled"));
}

// Every pair of statuses: an allowed move happens once and writes one event; a second attempt
// finds the row moved on and changes nothing; a forbidden move is refused and changes nothing.
TEST_F(CommandLifeCycle, EveryPairOfStatusesThroughTheGuard)
{
    auto held = lease();
    auto& db = *held;
    const TimePoint now = t0 + std::chrono::seconds(5);
    int allowed = 0;
    for (auto from : all_statuses) {
        for (auto to : all_statuses) {
            auto id = insert_command(db, from);
            auto before = status_of(db, id);
            auto first = transition_command_status(db, id, from, to, std::nullopt, now);
            if (!is_allowed_transition(from, to)) {
                ASSERT_FALSE(first.has_value()) << from << " -> " << to;
                EXPECT_EQ(first.error().text(),
                    "command status cannot change from " + std::string(from) + " to " + std::string(to));
                EXPECT_EQ(status_of(db, id), before);
                EXPECT_EQ(events_of(db, id), 0);
                continue;
            }
            ++allowed;
            ASSERT_TRUE(first.has_value()) << first.error().text();
            EXPECT_TRUE(*first) << from << " -> " << to;
            auto completed = is_final_status(to) ? support::format_sql_time(now) : "NULL";
            EXPECT_EQ(status_of(db, id), std::string(to) + "|" + completed);
            EXPECT_EQ(events_of(db, id), 1);

            auto second = transition_command_status(db, id, from, to, std::nullopt, now + std::chrono::seconds(1));
            ASSERT_TRUE(second.has_value());
            EXPECT_FALSE(*second) << from << " -> " << to << " happened twice";
            EXPECT_EQ(status_of(db, id), std::string(to) + "|" + completed);
            EXPECT_EQ(events_of(db, id), 1);
        }
    }
    EXPECT_EQ(allowed, 28);
    // Nothing leaves a final status, and nothing goes back.
    for (auto from : all_statuses) {
        for (auto to : all_statuses) {
            if (is_final_status(from)) {
                EXPECT_FALSE(is_allowed_transition(from, to)) << from << " -> " << to;
            }
        }
        EXPECT_FALSE(is_allowed_transition(from, status::received));
    }
}

TEST_F(CommandLifeCycle, GuardRefusesARowInAnotherStatus)
{
    auto held = lease();
    auto& db = *held;
    auto id = insert_command(db, status::delivered_to_ea);
    auto moved = transition_command_status(db, id, status::queued_for_ea, status::expired, "late", t0);
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(*moved);
    EXPECT_EQ(status_of(db, id), "DELIVERED_TO_EA|NULL");
    EXPECT_EQ(events_of(db, id), 0);
}

// Eight connections race to take one queued command, half delivering it and half expiring it:
// exactly one wins, and only the winner's event and status are stored.
TEST_F(CommandLifeCycle, ConcurrentMovesOfOneCommandHaveOneWinner)
{
    auto held = lease();
    for (int round = 0; round < 5; ++round) {
        auto id = insert_command(*held, status::queued_for_ea);
        std::atomic<int> winners = 0;
        std::atomic<int> failures = 0;
        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                auto db = database::open_connection(path()).value();
                auto target = i % 2 == 0 ? status::delivered_to_ea : status::expired;
                while (!go.load()) { }
                auto transaction = sqlite::Transaction::begin(db);
                if (!transaction) {
                    ++failures;
                    return;
                }
                auto moved = transition_command_status(db, id, status::queued_for_ea, target, std::nullopt, t0);
                if (!moved || !transaction->commit()) {
                    ++failures;
                    return;
                }
                if (*moved)
                    ++winners;
            });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(events_of(*held, id), 1);
        auto stored = text_of(*held, "SELECT status FROM commands WHERE command_id = '" + id + "'");
        auto event = text_of(*held, "SELECT status FROM command_events WHERE command_id = '" + id + "'");
        EXPECT_EQ(stored, event);
    }
}

TEST_F(CommandLifeCycle, SetStatusWritesWhateverItIsGivenAndKeepsCompletion)
{
    auto held = lease();
    auto& db = *held;
    auto text = insert_command(db, status::acknowledged_by_ea);
    auto id = *support::Uuid::parse(text);
    ASSERT_OK(set_command_status(db, id, status::filled, std::nullopt, t0));
    EXPECT_EQ(status_of(db, text), "FILLED|" + support::format_sql_time(t0));
    // A later non-final status (or a final one spelt in lower case) keeps the completion time.
    ASSERT_OK(set_command_status(db, id, "filled", "odd", t0 + std::chrono::seconds(1)));
    EXPECT_EQ(status_of(db, text), "filled|" + support::format_sql_time(t0));
    ASSERT_OK(set_command_status(db, id, status::failed, std::nullopt, t0 + std::chrono::seconds(2)));
    EXPECT_EQ(status_of(db, text), "FAILED|" + support::format_sql_time(t0 + std::chrono::seconds(2)));
    EXPECT_EQ(text_of(db,
                  "SELECT group_concat(coalesce(metadata_json, 'NULL'), ' ') FROM (SELECT metadata_json FROM "
                  "command_events WHERE command_id = '"
                      + text + "' ORDER BY rowid)"),
        "NULL {\"reason\":\"odd\"} NULL");
}

TEST_F(CommandLifeCycle, EventForAMissingCommandIsAPersistenceFailure)
{
    auto held = lease();
    auto result = record_command_event(*held, support::Uuid::v4(), status::received, std::nullopt, t0);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().text(),
        ::testing::StartsWith("execution persistence failed: error returned from database: (code: 787)"));
}

TEST_F(ExpirySweep, ExpiresOnlyOverdueQueuedCommandsOnce)
{
    auto held = lease();
    auto& db = *held;
    auto whole_second = insert_command(db, status::queued_for_ea, "2026-03-01T12:00:00Z");
    auto later = insert_command(db, status::queued_for_ea, "2026-03-01T12:00:02.5Z");
    auto delivered = insert_command(db, status::delivered_to_ea, "2020-01-01T00:00:00Z");
    auto acknowledged = insert_command(db, status::acknowledged_by_ea, "2020-01-01T00:00:00Z");

    // Text comparison of "...00Z" with "...00.5+00:00": a whole-second expiry waits for the next second.
    ASSERT_OK(expire_overdue_commands(db, t0 + std::chrono::milliseconds(500)));
    EXPECT_EQ(status_of(db, whole_second), "QUEUED_FOR_EA|NULL");
    const auto at = t0 + std::chrono::seconds(1);
    ASSERT_OK(expire_overdue_commands(db, at));
    ASSERT_OK(expire_overdue_commands(pool(), at));
    EXPECT_EQ(status_of(db, whole_second), "EXPIRED|" + support::format_sql_time(at));
    EXPECT_EQ(status_of(db, later), "QUEUED_FOR_EA|NULL");
    EXPECT_EQ(status_of(db, delivered), "DELIVERED_TO_EA|NULL");
    EXPECT_EQ(status_of(db, acknowledged), "ACKNOWLEDGED_BY_EA|NULL");

    EXPECT_EQ(text_of(db, "SELECT metadata_json FROM command_events WHERE command_id = '" + whole_second + "'"),
        "{\"reason\":\"command expired while waiting for EA\"}");
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM command_events"), 1);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM outbound_events"), 1);
    EXPECT_EQ(text_of(db,
                  "SELECT account_id || ' ' || event_type || ' ' || payload_json || ' ' || created_at || ' ' || "
                  "next_attempt_at || ' ' || attempt_count || ' ' || coalesce(sent_at, 'NULL') FROM outbound_events"),
        "acc00000-0000-4000-8000-000000000001 COMMAND_RESULT {\"commandId\":\"" + whole_second
            + "\",\"reason\":\"command expired while waiting for EA\",\"status\":\"EXPIRED\"} "
            + support::format_sql_time(at) + " " + support::format_sql_time(at) + " 0 NULL");
}

// Sweeps from several connections at once (the bridge's fetches and the window's activity list)
// expire an overdue command once.
TEST_F(ExpirySweep, ConcurrentSweepsExpireOnce)
{
    auto held = lease();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(insert_command(*held, status::queued_for_ea, "2026-03-01T11:00:00Z"));
    std::atomic<bool> go = false;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto db = database::open_connection(path()).value();
            while (!go.load()) { }
            if (!expire_overdue_commands(db, t0))
                ++failures;
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& id : ids)
        EXPECT_EQ(status_of(*held, id), "EXPIRED|" + support::format_sql_time(t0));
    EXPECT_EQ(count_of(*held, "SELECT count(*) FROM command_events"), 3);
    EXPECT_EQ(count_of(*held, "SELECT count(*) FROM outbound_events"), 3);
}

// Which commands the sweep ends, over every status and expiries on both sides of the sweep's
// instant, in the whole-second and fraction forms. The stored expiry ends in "Z" and the instant in
// "+00:00", and they compare as text: an expiry in the sweep's own second ends only when it sorts
// before the instant's fraction.
TEST_F(ExpirySweep, EndsExactlyTheOverdueQueuedCommands)
{
    struct Case {
        std::string_view expires_at;
        std::chrono::milliseconds sweep_after_t0;
        bool overdue;
    };
    const Case cases[] = {
        {"2026-03-01T11:59:59Z", std::chrono::milliseconds(0), true},
        {"2026-03-01T11:59:59.999Z", std::chrono::milliseconds(0), true},
        {"2026-03-01T12:00:00Z", std::chrono::milliseconds(0), false},
        {"2026-03-01T12:00:00.001Z", std::chrono::milliseconds(0), false},
        {"2026-03-01T12:00:01Z", std::chrono::milliseconds(0), false},
        {"2026-03-01T12:00:00.4Z", std::chrono::milliseconds(500), true},
        {"2026-03-01T12:00:00.5Z", std::chrono::milliseconds(500), false},
        {"2026-03-01T12:00:00.6Z", std::chrono::milliseconds(500), false},
        {"2026-03-01T12:00:00Z", std::chrono::milliseconds(500), false},
        {"2026-03-01T12:00:00Z", std::chrono::milliseconds(1000), true},
        {"2026-03-01T12:00:01Z", std::chrono::milliseconds(1000), false},
        {"2026-02-28T12:00:00.250Z", std::chrono::milliseconds(0), true},
    };
    auto held = lease();
    auto& db = *held;
    for (const auto& c : cases) {
        for (auto status : all_statuses) {
            SCOPED_TRACE(std::string(status) + " " + std::string(c.expires_at) + " +"
                + std::to_string(c.sweep_after_t0.count()) + "ms");
            auto id = insert_command(db, status, c.expires_at);
            const auto at = t0 + c.sweep_after_t0;
            ASSERT_OK(expire_overdue_commands(db, at));
            bool ends = c.overdue && status == status::queued_for_ea;
            EXPECT_EQ(status_of(db, id), ends ? "EXPIRED|" + support::format_sql_time(at) : std::string(status) + "|NULL");
            EXPECT_EQ(events_of(db, id), ends ? 1 : 0);
            // Leaves the table as it was for the next case.
            ASSERT_OK(sqlite::execute(db, "DELETE FROM command_events"));
            ASSERT_OK(sqlite::execute(db, "DELETE FROM commands"));
        }
    }
}

// With a long queue for an offline terminal the sweep runs on every poll: its statement steps over
// the overdue commands, not over every queued one.
TEST_F(ExpirySweep, CostFollowsTheOverdueCommandsNotTheQueue)
{
    auto held = lease();
    auto& db = *held;
    ASSERT_OK(sqlite::execute(db, "BEGIN"));
    for (int i = 0; i < 2000; ++i)
        insert_command(db, status::queued_for_ea, "2026-03-01T13:00:00Z");
    ASSERT_OK(sqlite::execute(db, "COMMIT"));
    auto overdue = insert_command(db, status::queued_for_ea, "2026-03-01T11:00:00Z");

    // The steps of every run of the sweep's query.
    ::tessarine::testing::StatementSteps steps(db, "SELECT command_id, account_id, rowid, CASE");
    auto swept = expire_overdue_commands(db, t0);
    steps.stop();
    ASSERT_OK(swept);
    EXPECT_EQ(status_of(db, overdue), "EXPIRED|" + support::format_sql_time(t0));
    ASSERT_GE(steps.most(), 0) << "the sweep's query did not run";
    EXPECT_LT(steps.most(), 200);
}

std::int64_t queued_of(sqlite::Connection& db, std::string_view terminal_id)
{
    return count_of(db, "SELECT count(*) FROM commands WHERE status = 'QUEUED_FOR_EA' AND terminal_id = '" + std::string(terminal_id) + "'");
}

// After a busy spell thousands of commands may be overdue for a terminal that is offline, each
// ended in a transaction of its own. A terminal's own sweep ends every one of its own and nothing
// of another's; a sweep of every terminal ends a batch, the earliest first, and leaves the rest to
// the next.
TEST_F(ExpirySweep, ATerminalsSweepEndsAllItsOwnAndASweepOfEveryTerminalABatchEarliestFirst)
{
    const auto polling = support::Uuid::v4();
    const auto offline = support::new_uuid_text();
    constexpr int backlog = 250;
    constexpr int own = 130;
    auto held = lease();
    auto& db = *held;
    ASSERT_OK(sqlite::execute(db, "BEGIN"));
    // Expiries out of insertion order: the batch goes by expiry, not by row.
    for (int i = 0; i < backlog; ++i)
        insert_command(db, status::queued_for_ea, support::format_json_time(t0 - std::chrono::seconds(1 + i * 97 % backlog)), offline);
    for (int i = 0; i < own; ++i)
        insert_command(db, status::queued_for_ea, support::format_json_time(t0 - std::chrono::seconds(1 + i)), polling.to_string());
    auto live = insert_command(db, status::queued_for_ea, "2026-03-01T13:00:00Z", polling.to_string());
    ASSERT_OK(sqlite::execute(db, "COMMIT"));

    ASSERT_OK(expire_overdue_commands_of(pool(), db, polling, t0));
    EXPECT_EQ(queued_of(db, polling.to_string()), 1);
    EXPECT_EQ(status_of(db, live), "QUEUED_FOR_EA|NULL");
    EXPECT_EQ(queued_of(db, offline), backlog);

    const std::string expiry = "json_extract(payload_json, '$.payload.expires_at')";
    for (std::int64_t left = backlog; left > 0;) {
        ASSERT_OK(expire_overdue_commands(pool(), db, t0));
        left -= std::min<std::int64_t>(left, overdue_sweep_batch);
        ASSERT_EQ(queued_of(db, offline), left);
        EXPECT_EQ(count_of(db, "SELECT COALESCE((SELECT max(" + expiry + ") FROM commands WHERE terminal_id = '" + offline
                      + "' AND status = 'EXPIRED') > (SELECT min(" + expiry + ") FROM commands WHERE terminal_id = '" + offline
                      + "' AND status = 'QUEUED_FOR_EA'), 0)"),
            0)
            << "a later expiry ended before an earlier one, " << left << " left";
    }
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM outbound_events"), backlog + own);
    EXPECT_EQ(status_of(db, live), "QUEUED_FOR_EA|NULL");
}

// A command of this run that a sweep leaves for the next one keeps its commit time: the system
// time, set back an hour since, would keep it queued for that hour.
TEST_F(ExpirySweep, ACommandLeftForTheNextSweepStillEndsByTheTimeSinceItsCommit)
{
    constexpr std::int64_t queued = overdue_sweep_batch + 50;
    auto held = lease();
    auto& db = *held;
    ASSERT_OK(sqlite::execute(db, "BEGIN"));
    for (std::int64_t i = 0; i < queued; ++i)
        insert_command(db, status::queued_for_ea, "2026-03-01T12:00:30Z");
    ASSERT_OK(sqlite::execute(db, "COMMIT"));
    m_clock.advance(std::chrono::seconds(31));
    m_clock.set(m_clock.now() - std::chrono::hours(1));

    ASSERT_OK(expire_overdue_commands(pool(), db, m_clock.now()));
    EXPECT_EQ(queued_of(db, default_terminal), queued - std::int64_t(overdue_sweep_batch));
    ASSERT_OK(expire_overdue_commands(pool(), db, m_clock.now()));
    EXPECT_EQ(queued_of(db, default_terminal), 0);
}

TEST_F(ExpirySweep, NothingOverdueWritesNothing)
{
    auto held = lease();
    auto& db = *held;
    insert_command(db, status::queued_for_ea, "2026-03-01T13:00:00Z");
    ASSERT_OK(expire_overdue_commands(db, t0));
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM command_events"), 0);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM outbound_events"), 0);
}

// A row whose id is no UUID ends with that as its reason, without telling the cloud an id it never
// issued; the sweep goes on to the rows after it and does not meet it again.
TEST_F(ExpirySweep, AStoredIdThatIsNoUuidEndsWithItsFaultAndTheSweepGoesOn)
{
    auto held = lease();
    auto& db = *held;
    ASSERT_OK(sqlite::execute(db,
        "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
        "received_at) VALUES ('not-a-uuid', 2, 'a', 't', 'CLOSE_ALL', 'QUEUED_FOR_EA', "
        "'{\"payload\":{\"expires_at\":\"2020-01-01T00:00:00Z\"}}', 'x')"));
    auto later = insert_command(db, status::queued_for_ea, "2026-03-01T11:00:00Z");

    ASSERT_OK(expire_overdue_commands(db, t0));
    EXPECT_EQ(status_of(db, "not-a-uuid"), "EXPIRED|" + support::format_sql_time(t0));
    EXPECT_THAT(text_of(db, "SELECT json_extract(metadata_json, '$.reason') FROM command_events WHERE command_id = 'not-a-uuid'"),
        ::testing::StartsWith("stored command ID is invalid: "));
    EXPECT_EQ(status_of(db, later), "EXPIRED|" + support::format_sql_time(t0));
    EXPECT_EQ(text_of(db, "SELECT group_concat(json_extract(payload_json, '$.commandId')) FROM outbound_events"), later);

    ASSERT_OK(expire_overdue_commands(db, t0 + std::chrono::seconds(1)));
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM command_events"), 2);
}

}
}
