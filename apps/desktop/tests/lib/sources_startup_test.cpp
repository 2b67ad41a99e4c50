#include "lib/agent_fixture.hpp"

#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

namespace tessarine::lib::testing_support {
namespace {

using namespace std::chrono_literals;

class SourcesStartupTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        for (const char* name : {"TELEGRAM_API_ID", "TELEGRAM_API_HASH", "TELEGRAM_ACCOUNT_ID", "TDLIB_LIBRARY_PATH", "FAKE_TDJSON_LOG", "FAKE_TDJSON_INBOX"})
            unsetenv(name);
        testing::write_file(dir / "script.json",
            R"({"rules":[{"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}}]})");
        setenv("FAKE_TDJSON_SCRIPT", (dir / "script.json").c_str(), 1);
    }

    void enable_telegram(const std::string& library = FAKE_TDJSON_LIBRARY)
    {
        setenv("TELEGRAM_API_ID", "12345", 1);
        setenv("TELEGRAM_API_HASH", "0123456789abcdef", 1);
        setenv("TDLIB_LIBRARY_PATH", library.c_str(), 1);
    }

    std::optional<std::string> account(std::string_view column)
    {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        if (!db)
            return std::nullopt;
        return testing::query_text(*db, "SELECT " + std::string(column) + " FROM source_accounts WHERE id = 'telegram:default'");
    }

    static std::optional<sources::SourceRuntimeStatus> telegram_status(HeadlessApp& app)
    {
        auto state = app.state<const AppState>();
        if (!state)
            return std::nullopt;
        auto source = state->sources.find(sources::SourceType::Telegram);
        if (!source)
            return std::nullopt;
        return (*source)->runtime_status();
    }

    // The agent's database as an older build left it, the repair that is due slow, and any more
    // SQL run on it.
    void due_slow_repair(std::int64_t steps, std::string_view more = {})
    {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        ASSERT_TRUE(db);
        testing::leave_ledger_repair_due(*db, steps);
        if (!more.empty())
            testing::exec_sql(*db, more);
    }

    std::optional<std::string> ledger()
    {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        if (!db)
            return std::nullopt;
        return testing::query_text(*db, "SELECT group_concat(signal_id || ':' || position_ticket) FROM signal_trades");
    }

    // Waits in the script until the account row shows the status.
    bool wait_for_status(std::string_view status)
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (account("authorization_status") != status) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(SourcesStartupTest, ASecondStartKeepsTheAccountRowAndFollowsTheSourcesState)
{
    enable_telegram();
    bool ready = false;
    std::optional<sources::SourceRuntimeStatus> status;
    auto first = run_headless({}, [&](HeadlessApp& app) {
        ready = wait_for_status("READY");
        status = telegram_status(app);
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(first.code, 0) << first.errors;
    EXPECT_TRUE(ready);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->enabled && status->initialized && status->receive_loop_running);
    auto created = account("created_at");
    auto connected = account("last_connected_at");
    ASSERT_TRUE(created && connected);
    EXPECT_EQ(account("session_directory"), (data_dir() / "telegram" / "default" / "tdlib").string());

    std::this_thread::sleep_for(5ms);
    auto second = run_headless({}, [&](HeadlessApp& app) {
        ready = wait_for_status("READY") && account("last_connected_at") != connected;
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(second.code, 0) << second.errors;
    EXPECT_TRUE(ready);
    EXPECT_EQ(account("created_at"), created);
    EXPECT_EQ(account("authorization_status"), "READY");
}

// At start Telegram asks for a phone number. An account that was signed in when the agent last ran
// had its session ended while the agent was away (terminated from another device), and the window
// must not read it as a source that was never signed in; a sign-in that the trader ended, or never
// had, is no such fault.
TEST_F(SourcesStartupTest, AnAccountSignedInLastRunThatAsksForSignInAtStartHadItsSessionEnded)
{
    enable_telegram();
    auto first = run_headless({}, [&](HeadlessApp& app) {
        EXPECT_TRUE(wait_for_status("READY"));
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(first.code, 0) << first.errors;

    // TDLib's own walk for a folder whose session is gone: parameters first, then a phone number.
    testing::write_file(dir / "script.json", R"({"rules":[
        {"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitTdlibParameters"}},
        {"on":{"@type":"setTdlibParameters"},"reply":{"@type":"ok"},
         "updates":[{"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateWaitPhoneNumber"}}]}]})");
    struct Case {
        std::string_view left_as;
        bool ended;
    };
    for (const auto& [left_as, ended] : {Case {"READY", true}, Case {"WAITING_FOR_PHONE_NUMBER", false}, Case {"UNINITIALIZED", false}}) {
        SCOPED_TRACE(std::string(left_as));
        {
            auto db = database::open_connection((data_dir() / "agent.db").string());
            ASSERT_TRUE(db);
            testing::exec_sql(*db, "UPDATE source_accounts SET authorization_status = '" + std::string(left_as) + "'");
        }
        std::optional<sources::SourceRuntimeStatus> status;
        auto run = run_headless({}, [&](HeadlessApp& app) {
            if (auto state = app.state<const AppState>()) {
                if (auto source = state->sources.find(sources::SourceType::Telegram)) {
                    auto watch = (*source)->watch_authorization();
                    auto asks = [&] { return watch.borrow().kind == sources::AuthorizationKind::WaitingForPhoneNumber; };
                    for (auto deadline = std::chrono::steady_clock::now() + 10s; !asks() && std::chrono::steady_clock::now() < deadline;)
                        std::this_thread::sleep_for(10ms);
                    if (asks())
                        status = (*source)->runtime_status();
                }
            }
            app.choose_tray_item("quit");
        });
        ASSERT_EQ(run.code, 0) << run.errors;
        ASSERT_TRUE(status) << "Telegram never asked for a phone number";
        EXPECT_EQ(status->session_ended, ended);
    }
}

TEST_F(SourcesStartupTest, ASavedSelectionThatCannotBeRestoredBecomesTheDiagnostic)
{
    auto first = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    ASSERT_EQ(first.code, 0) << first.errors;
    {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        ASSERT_TRUE(db);
        testing::exec_sql(*db, "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
                               "VALUES ('telegram:default', 'abc', 'Gold', 'GROUP', '2026-01-01T00:00:00+00:00')");
    }
    std::optional<sources::SourceRuntimeStatus> status;
    auto second = run_headless({}, [&](HeadlessApp& app) {
        status = telegram_status(app);
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(second.code, 0) << second.errors;
    ASSERT_TRUE(status);
    EXPECT_EQ(status->diagnostic, "the saved channel selection could not be restored: invalid authorization input: channel id is invalid");
    EXPECT_FALSE(status->initialized);
}

TEST_F(SourcesStartupTest, ADisabledSourceIsNotStartedAndAMissingLibraryOnlyWarns)
{
    testing::LogCapture logs;
    std::optional<sources::SourceRuntimeStatus> status;
    auto disabled = run_headless({}, [&](HeadlessApp& app) {
        status = telegram_status(app);
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(disabled.code, 0) << disabled.errors;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (sources::SourceRuntimeStatus {sources::SourceType::Telegram, false, false, false, false, std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "telegram"));
    EXPECT_EQ(account("authorization_status"), "UNINITIALIZED");
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("messaging source"), std::string::npos) << line;
        EXPECT_EQ(line.find("tessarine_desktop_lib::sources"), std::string::npos) << line;
    }

    auto missing = (dir / "nowhere" / "libtdjson.so").string();
    enable_telegram(missing);
    auto enabled = run_headless({}, [&](HeadlessApp& app) {
        status = telegram_status(app);
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(enabled.code, 0) << enabled.errors;
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->diagnostic);
    EXPECT_TRUE(status->diagnostic->starts_with("native library could not be loaded: " + missing + ": dlopen failed: ")) << *status->diagnostic;
    EXPECT_FALSE(status->initialized);
    int warnings = 0;
    for (const auto& line : logs.lines())
        warnings += line.find("a messaging source could not be initialized") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// The first start after an upgrade repairs the trade ledger past set-up: the window is served at
// once, and no source starts before the repair has committed, since a message it brought in
// meanwhile could not be stored.
TEST_F(SourcesStartupTest, TheSourcesStartOnceTheRepairOfTheLedgerHasCommittedAndSetUpDoesNotWaitForIt)
{
    enable_telegram();
    auto first = run_headless({}, [&](HeadlessApp& app) {
        EXPECT_TRUE(wait_for_status("READY"));
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(first.code, 0) << first.errors;
    due_slow_repair(20'000'000);

    std::optional<sources::SourceRuntimeStatus> during;
    bool repaired = false;
    bool ready = false;
    auto second = run_headless({}, [&](HeadlessApp& app) {
        during = telegram_status(app);
        if (auto state = app.state<const AppState>())
            repaired = state->db.repaired().has_value();
        ready = wait_for_status("READY");
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(second.code, 0) << second.errors;
    ASSERT_TRUE(during);
    EXPECT_FALSE(during->initialized || during->receive_loop_running) << "a source started before the repair committed";
    EXPECT_TRUE(repaired);
    EXPECT_TRUE(ready);
    EXPECT_EQ(ledger(), "s1:12345");
}

// A repair that fails is the start failure it was while set-up waited for it: no source has
// started, and the agent ends with the framework's set-up failure.
TEST_F(SourcesStartupTest, AFailedRepairOfTheLedgerEndsTheAgentAsAFailedStartWithNoSourceStarted)
{
    enable_telegram();
    auto first = run_headless({}, [&](HeadlessApp& app) {
        EXPECT_TRUE(wait_for_status("READY"));
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(first.code, 0) << first.errors;
    due_slow_repair(2'000'000, "CREATE TRIGGER stop_links BEFORE INSERT ON signal_trade_commands "
                               "BEGIN SELECT RAISE(ABORT, 'the disk gave up'); END;");

    std::optional<sources::SourceRuntimeStatus> after;
    std::string failure;
    auto second = run_headless({}, [&](HeadlessApp& app) {
        if (auto state = app.state<const AppState>()) {
            auto repaired = state->db.repaired();
            failure = repaired ? "repaired" : repaired.error().text();
        }
        after = telegram_status(app);
    });
    EXPECT_EQ(second.code, window::setup_failure_exit_code);
    EXPECT_THAT(failure, ::testing::HasSubstr("the disk gave up"));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->initialized || after->receive_loop_running);
    EXPECT_EQ(ledger(), std::nullopt);
}

// A quit during the repair stops it instead of waiting for it; the next start repairs the ledger.
TEST_F(SourcesStartupTest, AQuitDuringTheRepairOfTheLedgerStopsItAndTheNextStartRepairsIt)
{
    auto first = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    ASSERT_EQ(first.code, 0) << first.errors;
    // Far longer than any test may run.
    due_slow_repair(std::int64_t {1} << 40);
    auto quit = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    ASSERT_EQ(quit.code, 0) << quit.errors;
    EXPECT_EQ(ledger(), std::nullopt);

    {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        ASSERT_TRUE(db);
        testing::exec_sql(*db, "DROP TRIGGER slow_repair");
    }
    auto next = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    ASSERT_EQ(next.code, 0) << next.errors;
    EXPECT_EQ(ledger(), "s1:12345");
}

}
}
