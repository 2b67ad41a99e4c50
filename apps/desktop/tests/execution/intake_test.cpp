/*
 * Runs accept_command against a database and checks what it stores. Most tests build a command,
 * and insert_and_accept stores it as RECEIVED and takes it in within one transaction. The tests
 * then read the commands, command_events and outbound_events tables back as text. Between them
 * they cover a queued, a rejected and an expired command, an intake that is refused, and one whose
 * outbox write fails. They share one fixed instant, so stored times can be compared exactly.
 */
#include "execution.hpp"

#include "execution/queries.hpp"
#include "protocol/trade_action.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

namespace tessarine::execution::intake_test {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::text_of;
namespace p = protocol;
namespace sqlite = support::sqlite;

const TimePoint now = support::parse_time("2026-03-01T12:00:00.125Z").value();

// A command that intake queues as it stands; tests change a field or two to get another verdict.
// New ids on each call keep commands apart. The side keeps its default, which the rejected payload
// further down shows as BUY.
p::OpenPositionCommand open_position()
{
    p::OpenPositionCommand c;
    c.command_id = support::Uuid::v4();
    c.signal_id = support::Uuid::v4();
    c.account_id = support::Uuid::v4();
    c.terminal_id = support::Uuid::v4();
    c.symbol = "XAUUSD";
    c.volume = 0.01;
    c.magic_number = 260719;
    c.issued_at = now;
    // Still ahead at `now`, so the command is live. The limit is inclusive: a test that sets
    // expires_at to `now` itself gets EXPIRED.
    c.expires_at = now + 30s;
    return c;
}

class Intake : public testing::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // One lease is held for the whole test, so db() is the same connection for the
        // transaction, the intake and the checks. db() must not be used before this, as m_lease is
        // still empty.
        m_lease.emplace(lease());
    }

    // Inserts the command as routing does and takes it in on the same transaction.
    std::string insert_and_accept(const p::TradeAction& action)
    {
        auto context = action.context();
        auto id = context.command_id.to_string();
        auto transaction = sqlite::Transaction::begin(db());
        EXPECT_TRUE(transaction.has_value());
        // Intake needs this row to exist with status RECEIVED; without it, or once the status has
        // moved on, accept_command returns an error.
        EXPECT_TRUE(sqlite::execute(db(),
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, "
            "payload_json, received_at) VALUES (?, 2, ?, ?, ?, 'RECEIVED', ?, ?)",
            id, context.account_id.to_string(), context.terminal_id.to_string(), action.kind_name(), action.to_json(),
            support::format_sql_time(now))
                        .has_value());
        auto accepted = accept_command(db(), action, now);
        // Success here means only that intake ran. A rejected or expired command also returns a
        // value, and its verdict is read from the stored row.
        EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().text());
        EXPECT_TRUE(transaction->commit().has_value());
        return id;
    }

    // Gives "status|completed_at". In SQL, joining text with NULL yields NULL, so coalesce keeps
    // the status visible while completed_at is unset, as in "QUEUED_FOR_EA|NULL".
    std::string row(const std::string& id)
    {
        return text_of(db(), "SELECT status || '|' || coalesce(completed_at, 'NULL') FROM commands WHERE command_id = '" + id + "'");
    }

    std::string events(const std::string& id)
    {
        // The events of one intake share a single occurred_at, so rowid settles their order.
        return text_of(db(),
            "SELECT group_concat(status || ' ' || occurred_at || ' ' || coalesce(metadata_json, 'NULL'), '; ') FROM "
            "(SELECT * FROM command_events WHERE command_id = '"
                + id + "' ORDER BY occurred_at, rowid)");
    }

    sqlite::Connection& db() { return m_lease->connection(); }
    const std::string at = support::format_sql_time(now);

private:
    std::optional<database::Lease> m_lease;
};

// A queued command has no completion time and no result to report yet, hence the empty outbox.
TEST_F(Intake, ValidCommandIsQueuedWithThreeEventsAndNoOutboxRow)
{
    auto id = insert_and_accept(open_position());
    EXPECT_EQ(row(id), "QUEUED_FOR_EA|NULL");
    EXPECT_EQ(events(id), "RECEIVED " + at + " NULL; VALIDATING " + at + " NULL; QUEUED_FOR_EA " + at + " NULL");
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM outbound_events"), 0);
}

TEST_F(Intake, RejectedCommandEndsWithItsReasonAndAResultRow)
{
    auto command = open_position();
    // One byte over the limit of 128.
    command.comment = std::string(129, 'c');
    command.volume = 1;
    auto id = insert_and_accept(command);
    EXPECT_EQ(row(id), "REJECTED|" + at);
    EXPECT_EQ(events(id),
        "RECEIVED " + at + " NULL; VALIDATING " + at + " NULL; REJECTED " + at
            + " {\"reason\":\"comment exceeds 128 bytes\"}");
    // The outbox row starts with its next attempt at its creation time, no attempts counted and
    // nothing sent.
    EXPECT_EQ(text_of(db(), "SELECT account_id || ' ' || event_type || ' ' || created_at || ' ' || next_attempt_at "
                               "|| ' ' || attempt_count || ' ' || coalesce(sent_at, 'NULL') FROM outbound_events"),
        command.account_id.to_string() + " COMMAND_RESULT " + at + " " + at + " 0 NULL");
    // Comparing the whole string also pins the alphabetical key order, the mixed spelling of
    // account_id and commandId, and the whole volume 1 written as 1.0.
    EXPECT_EQ(text_of(db(), "SELECT payload_json FROM outbound_events"),
        "{\"account_id\":\"" + command.account_id.to_string() + "\",\"commandId\":\"" + id
            + "\",\"reason\":\"comment exceeds 128 bytes\",\"side\":\"BUY\",\"status\":\"REJECTED\","
              "\"symbol\":\"XAUUSD\",\"volume\":1.0}");
}

TEST_F(Intake, ExpiredCommandEndsExpiredEvenWhenItsTimesAreReversed)
{
    auto command = open_position();
    // Issued ten seconds after it expires. The expiry verdict comes ahead of any complaint about
    // the reversed times.
    command.issued_at = now + 10s;
    command.expires_at = now;
    auto id = insert_and_accept(command);
    EXPECT_EQ(row(id), "EXPIRED|" + at);
    EXPECT_EQ(text_of(db(), "SELECT metadata_json FROM command_events WHERE status = 'EXPIRED'"),
        "{\"reason\":\"command expired before execution\"}");
    EXPECT_EQ(text_of(db(), "SELECT payload_json ->> '$.status' || ' ' || (payload_json ->> '$.reason') FROM outbound_events"),
        "EXPIRED command expired before execution");
}

TEST_F(Intake, CloseAllWithoutSymbolReportsNulls)
{
    p::CloseAllCommand command { { support::Uuid::v4(), support::Uuid::v4(), support::Uuid::v4(), now, now + 30s },
        "", std::nullopt, std::nullopt };
    auto id = insert_and_accept(p::TradeAction(command));
    EXPECT_EQ(row(id), "REJECTED|" + at);
    EXPECT_EQ(text_of(db(), "SELECT json_extract(payload_json, '$.symbol') FROM outbound_events"), "");

    // A new id makes this a second command. The first one's REJECTED result is still in the
    // outbox, so the query below selects by status.
    command.context.command_id = support::Uuid::v4();
    command.context.expires_at = now;
    command.symbol.reset();
    insert_and_accept(p::TradeAction(command));
    // Side, symbol and volume stay in the payload as null instead of being left out.
    EXPECT_EQ(text_of(db(), "SELECT payload_json FROM outbound_events WHERE payload_json ->> '$.status' = 'EXPIRED'"),
        "{\"account_id\":\"" + command.context.account_id.to_string() + "\",\"commandId\":\""
            + command.context.command_id.to_string()
            + "\",\"reason\":\"command expired before execution\",\"side\":null,\"status\":\"EXPIRED\",\"symbol\":null,"
              "\"volume\":null}");
}

// A command is taken in once: a repeated intake is refused and writes nothing.
TEST_F(Intake, SecondIntakeIsRefusedWithoutWrites)
{
    auto command = open_position();
    auto id = insert_and_accept(command);
    auto before = events(id);
    // One second later is well within the 30-second lifetime, so the refusal comes from the status
    // and not from expiry.
    auto again = accept_command(db(), p::TradeAction(command), now + 1s);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "command " + id + " is not awaiting intake");
    EXPECT_EQ(row(id), "QUEUED_FOR_EA|NULL");
    EXPECT_EQ(events(id), before);
}

TEST_F(Intake, CommandWithoutRowIsRefused)
{
    auto result = accept_command(db(), p::TradeAction(open_position()), now);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM command_events"), 0);
}

TEST_F(Intake, FailedOutboxInsertAbandonsTheCallersTransaction)
{
    // ABORT undoes only the failing insert and leaves the transaction open, so earlier writes stay
    // pending until the caller rolls back.
    ASSERT_OK(db().exec("CREATE TRIGGER no_outbox BEFORE INSERT ON outbound_events BEGIN SELECT RAISE(ABORT, 'outbox is "
                        "closed'); END"));
    auto command = open_position();
    // A zero volume is rejected, which makes intake write an outbox row and so fire the trigger.
    command.volume = 0;
    auto context = p::TradeAction(command).context();
    ASSERT_OK_AND_ASSIGN(auto transaction, sqlite::Transaction::begin(db()));
    ASSERT_OK(sqlite::execute(db(),
        "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
        "received_at) VALUES (?, 2, 'a', 't', 'OPEN_POSITION', 'RECEIVED', '{}', 'x')",
        context.command_id.to_string()));
    auto result = accept_command(db(), p::TradeAction(command), now);
    ASSERT_FALSE(result.has_value());
    // 1811 is SQLite's extended code for a constraint raised by a trigger: 19 + 7 * 256.
    EXPECT_EQ(result.error().text(),
        "execution persistence failed: error returned from database: (code: 1811) outbox is closed");
    // Ending the transaction is left to the caller; this rollback removes the command row along
    // with any events intake had written.
    ASSERT_OK(transaction.rollback());
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM commands"), 0);
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM command_events"), 0);
}

}
}
