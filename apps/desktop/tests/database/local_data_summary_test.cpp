/*
 * Checks the summary of locally kept history: ten tables counted in a fixed order, their total,
 * and the outbound events still unsent. Each test writes through a leased connection, then asks
 * for the summary through the pool, once also through a connection. The JSON is compared as whole
 * text, so table order and key names are part of the contract.
 */
#include "maintenance.hpp"
#include "support/database_fixture.hpp"

namespace tessarine::testing {
namespace {

class LocalDataSummary : public DatabaseTest { };

TEST_F(LocalDataSummary, AFreshDatabaseHasTenEmptyTables)
{
    ASSERT_OK_AND_ASSIGN(auto summary, maintenance::local_data_summary(pool()));
    EXPECT_EQ(maintenance::to_json(summary),
        R"({"counts":[{"table":"execution_results","rows":0},{"table":"command_events","rows":0},)"
        R"({"table":"ea_command_deliveries","rows":0},{"table":"ea_request_receipts","rows":0},)"
        R"({"table":"commands","rows":0},{"table":"normalized_signals","rows":0},{"table":"source_messages","rows":0},)"
        R"({"table":"outbound_events","rows":0},{"table":"cloud_inbox","rows":0},{"table":"application_logs","rows":0}],)"
        R"("totalRows":0,"unsentEvents":0})");
}

TEST_F(LocalDataSummary, CountsHistoryOnlyAndUnsentEventsOnce)
{
    {
        // The inner scope gives the lease back before the pool is asked for the summary.
        auto db = lease();
        exec_sql(*db, R"sql(
INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at, sent_at)
VALUES ('e1', 'SIGNAL', '{}', 't', 't', NULL), ('e2', 'SIGNAL', '{}', 't', 't', NULL), ('e3', 'SIGNAL', '{}', 't', 't', 't');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('c1', 2, 'a', 't', 'CLOSE_ALL', 'RECEIVED', '{}', 't');
INSERT INTO application_logs (level, message, created_at) VALUES ('INFO', 'x', 't');
INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('k', '1', 't');
INSERT INTO devices (id, public_key, created_at) VALUES ('d', 'k', 't');
INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at)
VALUES ('telegram:default', '/s', 'READY', 't', 't');
)sql");
    }
    ASSERT_OK_AND_ASSIGN(auto summary, maintenance::local_data_summary(pool()));
    ASSERT_EQ(summary.counts.size(), 10u);
    EXPECT_EQ(summary.counts[4], (maintenance::TableRowCount {"commands", 1}));
    EXPECT_EQ(summary.counts[7], (maintenance::TableRowCount {"outbound_events", 3}));
    EXPECT_EQ(summary.counts[9], (maintenance::TableRowCount {"application_logs", 1}));
    // Three events, one command and one log line make 5; the rows in agent_settings, devices and
    // source_accounts are left out.
    EXPECT_EQ(summary.total_rows, 5);
    // Only e1 and e2 have a NULL sent_at. They are already among the three events, so the total
    // does not add them again.
    EXPECT_EQ(summary.unsent_events, 2);

    auto db = lease();
    ASSERT_OK_AND_ASSIGN(auto same, maintenance::local_data_summary(*db));
    EXPECT_EQ(maintenance::to_json(same), maintenance::to_json(summary));
}

TEST_F(LocalDataSummary, AFailingCountIsTheLocalDatabaseErrorWithNoPartialAnswer)
{
    {
        auto db = lease();
        // This table stands ninth in the summary, so counts of tables before it must not leak out
        // as a shorter answer.
        exec_sql(*db, "DROP TABLE cloud_inbox");
    }
    auto summary = maintenance::local_data_summary(pool());
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().text(), "local database error: error returned from database: (code: 1) no such table: cloud_inbox");
}

}
}
