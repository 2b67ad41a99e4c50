#include "app/dispatch.hpp"
#include "lib.hpp"

#include "lib/agent_fixture.hpp"
#include "connectors/local/provisioning/fake_wine.hpp"
#include "support/database_fixture.hpp"
#include "support/json.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessarine::lib {
namespace {

using namespace testing_support;
using Reply = Result<std::string, std::string>;

// Answers of calls made from the script, which arrive later on the runtime's threads.
class Answers {
public:
    std::function<void(Reply)> slot(std::size_t index)
    {
        std::scoped_lock lock(m_mutex);
        if (m_replies.size() <= index)
            m_replies.resize(index + 1);
        return [this, index](Reply reply) {
            std::scoped_lock guard(m_mutex);
            m_replies[index] = std::move(reply);
            ++m_count;
            m_wake.notify_all();
        };
    }
    // Waits (generously: other builds share the machine) until `count` answers came.
    bool wait(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(30), [&] { return m_count >= count; });
    }
    std::size_t count()
    {
        std::scoped_lock lock(m_mutex);
        return m_count;
    }
    Reply at(std::size_t index)
    {
        std::scoped_lock lock(m_mutex);
        return m_replies.at(index).value_or(std::unexpected(std::string("(no answer)")));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::optional<Reply>> m_replies;
    std::size_t m_count = 0;
};

class DispatchTest : public LibTest {
protected:
    // Runs the calls against a freshly started agent and answers their replies in order.
    std::vector<Reply> call_all(const std::vector<std::pair<std::string, std::string>>& calls,
        std::function<void(HeadlessApp&)> before = {})
    {
        Answers answers;
        auto outcome = run_headless({}, [&](HeadlessApp& app) {
            if (before)
                before(app);
            for (std::size_t i = 0; i < calls.size(); ++i)
                app.invoke(calls[i].first, calls[i].second, answers.slot(i));
            EXPECT_TRUE(answers.wait(calls.size()));
            app.choose_tray_item("quit");
        });
        EXPECT_EQ(outcome.code, 0) << outcome.errors;
        std::vector<Reply> replies;
        for (std::size_t i = 0; i < calls.size(); ++i)
            replies.push_back(answers.at(i));
        return replies;
    }
};

Reply failure(std::string text) { return std::unexpected(std::move(text)); }

// A reply as text, so that a failed comparison shows it.
std::string shown(const Reply& reply)
{
    return reply ? "answer " + *reply : "failure \"" + reply.error() + "\"";
}

TEST(CommandTable, HoldsTheThirtyFiveNamesAndMatchesOnlyWholeExactNames)
{
    const auto& table = app::command_table();
    std::size_t with_request = 0;
    for (const auto& row : table) {
        EXPECT_EQ(app::find_command(row.name), &row) << row.name;
        EXPECT_GE(row.name.size(), app::shortest_command_name);
        EXPECT_LE(row.name.size(), app::longest_command_name);
        with_request += row.takes_request;
        // Every command reads the state, also open_terminal_target, which opens only known terminals.
        EXPECT_TRUE(row.needs_state) << row.name;
    }
    EXPECT_EQ(with_request, 21u);
    for (std::string_view name : std::initializer_list<std::string_view> {"Get_activity", "get_activity ", " get_activity", "getActivity", "GET_ACTIVITY",
             "get_activit", "", "get_symbol_mapping_sync_status_", std::string_view("get_activity\0", 13)}) {
        EXPECT_EQ(app::find_command(name), nullptr) << name;
    }
}

TEST_F(DispatchTest, NamesOutsideTheTableGetTheNotFoundTextAtOnce)
{
    std::vector<std::pair<std::string, Reply>> seen;
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        for (std::string name : {"Get_activity", "get_activity ", "getActivity", "no_such_command"}) {
            std::optional<Reply> reply;
            app.invoke(name, "null", [&](Reply r) { reply = std::move(r); });
            // Answered before invoke returned: no task was started for it.
            seen.emplace_back(name, reply ? *reply : failure("(not answered at once)"));
        }
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);
    for (auto& [name, reply] : seen)
        EXPECT_EQ(shown(reply), shown(failure("no window command is named " + name)));
}

TEST_F(DispatchTest, RequestsAreReadWithTheFrameworksTexts)
{
    const std::string import = "import_account_history";
    auto invalid = [&](const std::string& command, const std::string& complaint) {
        return failure(window::invalid_args_text(command, "request", complaint));
    };
    struct Case {
        std::string command;
        std::string args;
        Reply expected;
    };
    std::vector<Case> cases {
        {import, "null", failure("command import_account_history missing required key request")},
        {import, R"({"days":30})", failure("command import_account_history missing required key request")},
        {import, R"([{"days":30}])", failure("command import_account_history missing required key request")},
        {import, "not json", failure(window::bytes_payload_text(import, "request"))},
        {import, R"({"request":{"days":30.0}})", invalid(import, "invalid type: floating point `30.0`, expected i64")},
        {import, R"({"request":{"days":3e1}})", invalid(import, "invalid type: floating point `30.0`, expected i64")},
        {import, R"({"request":{"days":"30"}})", invalid(import, "invalid type: string \"30\", expected i64")},
        {import, R"({"request":"days"})", invalid(import, "invalid type: string \"days\", expected struct ImportHistoryRequest")},
        {import, R"({"request":[]})", invalid(import, "invalid length 0, expected struct ImportHistoryRequest with 1 element")},
        {import, R"({"request":[30,1]})", invalid(import, "invalid length 2, expected fewer elements in array")},
        {import, R"({"request":{}})", invalid(import, "missing field `days`")},
        // Read, then refused by the command: the body ran.
        {import, R"({"request":{"days":0}})", failure("history window must be between 1 and 3650 days")},
        {import, R"({"request":[3651]})", failure("history window must be between 1 and 3650 days")},
        // The last of a repeated key counts, in the arguments and inside the record.
        {import, R"({"request":{"days":"x","days":-5}})", failure("history window must be between 1 and 3650 days")},
        {import, R"({"request":{"days":5},"request":{"days":0}})", failure("history window must be between 1 and 3650 days")},
        {import, R"({"request":{"days":30},"extra":true})", failure("no MetaTrader terminal is connected to import history from")},
        {"logout_source", R"({"request":{}})", invalid("logout_source", "missing field `sourceType`")},
        {"logout_source", R"({})", failure("command logout_source missing required key request")},
        {"logout_source", R"({"request":["TELEGRAM","x"]})", invalid("logout_source", "invalid length 2, expected fewer elements in array")},
        {"clear_local_history", R"({})", failure("command clear_local_history missing required key request")},
        {"clear_local_history", R"({"request":{"discardUnsent":null}})", invalid("clear_local_history", "invalid type: null, expected a boolean")},
        {"discover_terminals", R"({"request":[null]})", invalid("discover_terminals", "invalid length 1, expected struct DiscoverRequest with 2 elements")},
        {"remove_terminal_connector", R"({"request":{"installationId":null}})", invalid("remove_terminal_connector", "invalid type: null, expected a string")},
        {"plan_terminal_connection", R"({"request":["/x","/y","n",true]})", failure("the selected path is not a valid MetaTrader installation or data folder")},
        {"plan_terminal_connection", R"({"request":["/x","/y","n"]})",
            invalid("plan_terminal_connection", "invalid length 3, expected struct TerminalActionRequest with 5 elements")},
        // Only a known terminal's folder is opened.
        {"open_terminal_target", R"({"request":["/x","/",true]})", failure("the selected path is not a valid MetaTrader installation or data folder")},
        {"remove_terminal_connector", R"({"request":{"installationId":""}})", failure("the connector installation was not found")},
        {"verify_terminal_connector", R"({"request":["nope"]})", failure("the connector installation was not found")},
        {"discover_terminals", R"({"request":{"platform":"MT6_LOCAL"}})", failure("this version of Tessarine does not support that trading platform")},
    };
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& c : cases)
        calls.emplace_back(c.command, c.args);
    auto replies = call_all(calls);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown(replies[i]), shown(cases[i].expected)) << cases[i].command << " " << cases[i].args;
}

TEST_F(DispatchTest, CommandsWithoutARequestIgnoreTheirArgumentsAndNullAnswersAreNull)
{
    auto connect_terminal = [](HeadlessApp& app) {
        auto state = app.state<const AppState>();
        ASSERT_TRUE(state);
        auto lease = state->db.acquire();
        ASSERT_TRUE(lease);
        testing::exec_sql(**lease, "INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('t1', 'MT5_LOCAL', 'One')");
        // The start-up resync runs on its own; its outbox row must be there before the first read.
        for (int i = 0; i < 1000 && testing::query_int(**lease, "SELECT COUNT(*) FROM outbound_events") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    auto replies = call_all({
        {"get_sync_health", "null"},
        {"get_sync_health", R"({"request":{"unrelated":1},"other":[]})"},
        {"get_sync_health", "raw bytes, not JSON"},
        {"import_account_history", R"({"request":{"days":7}})"},
        {"get_sync_health", "null"},
    }, connect_terminal);
    ASSERT_TRUE(replies[0].has_value()) << replies[0].error();
    auto health = support::json::parse(*replies[0]);
    ASSERT_TRUE(health && health->is_object()) << *replies[0];
    EXPECT_TRUE(health->find("pendingByType") && health->find("pendingByType")->is_array());
    EXPECT_TRUE(replies[1].has_value() && replies[2].has_value());
    // The start-up resync queued the same outbox rows for every one of these reads.
    EXPECT_EQ(shown(replies[1]), shown(replies[0]));
    EXPECT_EQ(shown(replies[2]), shown(replies[0]));
    EXPECT_EQ(shown(replies[3]), "answer null");
    EXPECT_EQ(shown(replies[4]), shown(replies[0]));
}

TEST_F(DispatchTest, ConcurrentCallsOfOneCommandEachGetTheirOwnAnswer)
{
    std::vector<std::pair<std::string, std::string>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.emplace_back("get_sync_health", "null");
        calls.emplace_back("import_account_history", R"({"request":{"days":)" + std::to_string(i) + "}}");
    }
    auto replies = call_all(calls);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_TRUE(replies[i].has_value() && replies[i]->starts_with(R"({"pending":)")) << i;
        auto expected = i == 0 ? failure("history window must be between 1 and 3650 days")
                               : failure("no MetaTrader terminal is connected to import history from");
        EXPECT_EQ(shown(replies[i + 1]), shown(expected)) << i;
    }
}

TEST_F(DispatchTest, TerminalCommandsOnAFreshDataFolder)
{
    testing::FakeHome home;
    auto replies = call_all({
        {"discover_terminals", R"({"request":{}})"},
        {"discover_terminals", R"({"request":{"customPath":"   ","platform":null}})"},
        {"discover_terminals", R"({"request":{"customPath":"/nowhere"}})"},
        {"install_terminal_connector", R"({"request":["/nowhere/terminal64.exe","/nowhere","Demo",false]})"},
        {"auto_connect_terminal", R"({"request":{"executablePath":"/x","dataPath":"/y","displayName":"n","portable":true,"consentGranted":false,)"
                                  R"("closeRunningTerminal":true,"platform":"MT6_LOCAL"}})"},
        {"auto_connect_terminal", R"({"request":{"executablePath":"/x","dataPath":"/y","displayName":"n","portable":true,"consentGranted":true,)"
                                  R"("closeRunningTerminal":false}})"},
        {"get_file_channel_status", "null"},
    });
    // Terminals that other programs on this machine are running may be found; on a fresh data
    // folder none of them has the connector.
    for (const auto& reply : {replies[0], replies[1]}) {
        ASSERT_TRUE(reply.has_value()) << shown(reply);
        auto list = support::json::parse(*reply);
        ASSERT_TRUE(list && list->is_array()) << *reply;
        for (const auto& terminal : list->as_array()) {
            EXPECT_EQ(*terminal.find("health"), support::json::Value("NOT_INSTALLED"));
            EXPECT_TRUE(terminal.find("installationId")->is_null());
        }
    }
    EXPECT_EQ(shown(replies[2]), shown(failure("the selected path is not a valid MetaTrader installation or data folder")));
    EXPECT_EQ(shown(replies[3]), shown(failure("the selected path is not a valid MetaTrader installation or data folder")));
    EXPECT_EQ(shown(replies[4]), shown(failure("automated setup needs explicit confirmation before it can change MetaTrader")));
    EXPECT_EQ(shown(replies[5]), shown(failure("the selected path is not a valid MetaTrader installation or data folder")));
    // The channel set-up started: no installation is watched and nothing was served.
    EXPECT_EQ(shown(replies[6]), R"(answer {"watchedInstallations":0,"installationsUsingFileTransport":0,"requestsServed":0,)"
                                 R"("lastActivityAt":null,"detail":null})");
}

app::Body answering_empty_error = [](app::CommandCall&) -> boost::asio::awaitable<app::Answer> {
    co_return std::unexpected(std::string());
};

TEST_F(DispatchTest, AnEmptyErrorTextIsDeliveredAsTheEmptyText)
{
    static const app::CommandRow row {"test_empty_error_command", false, true, answering_empty_error};
    Answers answers;
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        app::start_command(app, row, window::Invocation {row.name.data(), "null", answers.slot(0)});
        EXPECT_TRUE(answers.wait(1));
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(shown(answers.at(0)), shown(failure("")));
}

}
}
