#include "lib.hpp"
#include "window/headless.hpp"

#include "lib/agent_fixture.hpp"

#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tessarine::lib {
namespace {

using window::headless::HeadlessApp;
using window::headless::HeadlessApplication;
using namespace testing_support;

// The answer of a plain HTTP GET on 127.0.0.1, or "" when nothing answers within two seconds.
std::string http_get(std::uint16_t port, const std::string& path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            (void)!write(fd, request.data(), request.size());
            std::string answer;
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                answer.append(buffer, std::size_t(n));
            close(fd);
            return answer;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// What a script saw of AppState; the state itself must not outlive the run, since it holds
// objects of the runtime's loop.
struct SeenState {
    bool present = false;
    std::filesystem::path data_dir;
    support::ResourceFolders resource_dir;
    std::string environment;
    std::string cloud_api_url;
    std::uint16_t local_api_port = 0;
    support::TimePoint started_at;
    bool has_bridge = false;
    std::int64_t applied_migrations = -1;
};

SeenState look_at_state(HeadlessApp& app)
{
    SeenState seen;
    auto state = app.state<const AppState>();
    if (!state)
        return seen;
    seen = {true, state->data_dir, state->resource_dir, state->environment, state->cloud_api_url,
        state->local_api_port, state->started_at, state->bridge != nullptr};
    if (auto lease = state->db.acquire()) {
        if (auto count = (*lease)->prepare("SELECT COUNT(*) FROM schema_migrations WHERE success = 1"); count && count->step().value_or(false))
            seen.applied_migrations = count->int64(0);
    }
    return seen;
}

TEST_F(LibTest, StartsWithStateAndTrayAndEndsWithZeroOnQuit)
{
    auto before = support::utc_now();
    std::vector<window::MenuItem> tray;
    SeenState state;
    std::string health;
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        tray = app.tray_items();
        state = look_at_state(app);
        // The terminal bridge serves on the configured port.
        health = http_get(port, "/v1/health");
        app.choose_tray_item("quit");
    });
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    EXPECT_NE(health.find(R"({"status":"ok"})"), std::string::npos) << health;
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.errors, "");
    ASSERT_EQ(tray.size(), 2u);
    EXPECT_EQ(tray[0].id, "show");
    EXPECT_EQ(tray[0].label, "Show Tessarine");
    EXPECT_EQ(tray[1].id, "quit");
    EXPECT_EQ(tray[1].label, "Quit");
    EXPECT_TRUE(tray[0].enabled && tray[1].enabled);
    ASSERT_TRUE(state.present);
    // The database was opened in the data folder with every migration applied.
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "agent.db"));
    EXPECT_EQ(state.applied_migrations, 27);
    EXPECT_TRUE(state.has_bridge);
    EXPECT_EQ(state.data_dir, data_dir());
    EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
    // The tests' program lies in the build tree: the source tree's folder is among those looked in.
    EXPECT_THAT(state.resource_dir.folders(), ::testing::Contains(testing::source_dir() / "apps/desktop/resources"));
    EXPECT_GE(state.started_at, before);
    EXPECT_LE(state.started_at, support::utc_now());
}

TEST_F(LibTest, TheFirstStartMakesTheDeviceIdentityAndAStartWithoutItsFileFails)
{
    auto count_devices = [&] {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        return db ? testing::query_int(*db, "SELECT COUNT(*) FROM devices") : std::nullopt;
    };
    auto first = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    ASSERT_EQ(first.code, 0) << first.errors;
    EXPECT_EQ(count_devices(), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "device-identity.bin"));
    // Its key is in the configuration folder given to this test, not in the real home.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "config/com.mirelock.agent/secure-storage.key"));
    auto identity = testing::read_file(data_dir() / "device-identity.bin");

    auto second = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    ASSERT_EQ(second.code, 0) << second.errors;
    EXPECT_EQ(count_devices(), 1);
    EXPECT_EQ(testing::read_file(data_dir() / "device-identity.bin"), identity);

    std::filesystem::remove(data_dir() / "device-identity.bin");
    bool script_ran = false;
    auto third = run_headless({}, [&](HeadlessApp& app) {
        script_ran = true;
        app.exit(0);
    });
    EXPECT_EQ(third.code, 101);
    EXPECT_FALSE(script_ran);
    EXPECT_TRUE(third.errors.starts_with(
        "Failed to setup app: error encountered during setup hook: device identity is missing from secure storage\n"))
        << third.errors;
    EXPECT_EQ(count_devices(), 1);
}

TEST_F(LibTest, LogsTheStartWithTheEnvironmentAndPortEvenWhenLoggingWasAlreadyInstalled)
{
    // Installing logging a second time fails; start-up goes on all the same.
    (void)log::init_logging("info");
    setenv("AGENT_ENV", "staging", 1);
    setenv("LOCAL_API_PORT", std::to_string(port).c_str(), 1);
    testing::LogCapture captured;
    SeenState state;
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        state = look_at_state(app);
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);
    ASSERT_TRUE(state.present);
    EXPECT_EQ(state.environment, "staging");
    EXPECT_EQ(state.local_api_port, port);
    EXPECT_EQ(state.cloud_api_url, "https://api.mirelock.app");
    auto lines = captured.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(R"("fields":{"message":"starting trading agent core","environment":"staging","local_api_port":)" + std::to_string(port) + R"(},"target":"tessarine_desktop_lib")"),
        std::string::npos) << lines.front();
    // The start names the SQLite the program runs on: a release older than 3.50 loses commits after
    // a crash.
    auto engine = std::ranges::find_if(lines, [](const std::string& line) { return line.find(R"("database engine")") != line.npos; });
    ASSERT_NE(engine, lines.end());
    constexpr std::string_view key = R"("sqlite_version":")";
    auto at = engine->find(key);
    ASSERT_NE(at, std::string::npos) << *engine;
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(engine->c_str() + at + key.size(), "%d.%d.", &major, &minor), 2) << *engine;
    EXPECT_GE(major * 1000 + minor, 3050) << *engine;
}

TEST_F(LibTest, CloseHidesTheWindowAndShowBringsItBackFocused)
{
    bool hidden = false, still_there = false, shown = false, focused = false;
    auto outcome = run_headless({.tray_host_present = true}, [&](HeadlessApp& app) {
        app.request_close("main");
        auto* main = app.window("main");
        still_there = main != nullptr;
        if (!main)
            return;
        hidden = !main->visible() && !main->minimized();
        app.choose_tray_item("show");
        shown = main->visible();
        focused = main->focused();
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_TRUE(still_there);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(focused);
}

TEST_F(LibTest, CloseMinimisesWhenNoTrayHostCouldShowTheWindowAgain)
{
    bool visible = false, minimized = false;
    auto outcome = run_headless({.tray_host_present = false}, [&](HeadlessApp& app) {
        app.request_close("main");
        if (auto* main = app.window("main")) {
            visible = main->visible();
            minimized = main->minimized();
        }
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_TRUE(visible);
    EXPECT_TRUE(minimized);
}

TEST_F(LibTest, OtherTrayIdsAndShowWithoutAMainWindowChangeNothing)
{
    bool visible_after = false;
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        app.choose_tray_item("settings");
        app.choose_tray_item("");
        app.choose_tray_item("Quit");
        visible_after = app.window("main")->visible();
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_TRUE(visible_after);

    auto no_windows = [] {
        auto context = test_context();
        context->windows.clear();
        return context;
    };
    outcome = run_headless({}, [](HeadlessApp& app) {
        app.choose_tray_item("show");
        app.choose_tray_item("quit");
    }, no_windows);
    EXPECT_EQ(outcome.code, 0);
}

TEST_F(LibTest, SetupFailuresStopWithCode101AndTheFrameworksMessage)
{
    auto blocker = dir.path() / "file";
    testing::write_file(blocker, "x");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        window::headless::Options options;
        std::string expected_prefix;
    } cases[] = {
        {"no data folder", [] { unsetenv("XDG_DATA_HOME"); unsetenv("HOME"); }, {},
            "Failed to setup app: error encountered during setup hook: unknown path\n"},
        {"data folder cannot be created", [&] { setenv("XDG_DATA_HOME", blocker.c_str(), 1); }, {},
            "Failed to setup app: error encountered during setup hook: Not a directory"},
        {"tray cannot be built", [] {}, {.tray_failure = "no tray for you"},
            "Failed to setup app: error encountered during setup hook: no tray for you\n"},
        {"window cannot be created", [] {}, {.window_failure = "no window"},
            "Failed to setup app: no window\n"},
        {"port zero", [] { setenv("LOCAL_API_PORT", "0", 1); }, {},
            "Failed to setup app: error encountered during setup hook: LOCAL_API_PORT must not be zero\n"},
        {"database cannot be opened", [&] { std::filesystem::create_directories(data_dir() / "agent.db" / "x"); }, {},
            "Failed to setup app: error encountered during setup hook: "},
        {"port not a number", [] { setenv("LOCAL_API_PORT", "port", 1); }, {},
            "Failed to setup app: error encountered during setup hook: LOCAL_API_PORT is not numeric: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        c.arrange();
        bool script_ran = false;
        auto outcome = run_headless(c.options, [&](HeadlessApp& app) {
            script_ran = true;
            app.exit(0);
        });
        setenv("HOME", home.c_str(), 1);
        setenv("LOCAL_API_PORT", std::to_string(port).c_str(), 1);
        EXPECT_EQ(outcome.code, 101);
        // Nothing past the failing step ran: only the tray comes after the database.
        if (c.name == "tray cannot be built") {
            EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "agent.db"));
        } else if (c.name != "database cannot be opened") {
            EXPECT_FALSE(std::filesystem::exists(data_dir() / "agent.db"));
        }
        std::filesystem::remove_all(data_dir());
        EXPECT_TRUE(outcome.errors.starts_with(c.expected_prefix)) << outcome.errors;
        EXPECT_FALSE(script_ran);
    }
}

// Standard error of this process, read back.
class CapturedStandardError {
public:
    CapturedStandardError() : m_old(std::cerr.rdbuf(m_buffer.rdbuf())) {}
    ~CapturedStandardError() { std::cerr.rdbuf(m_old); }
    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf* m_old;
};

TEST_F(LibTest, ContextThatFailsEndsWithCode101)
{
    CapturedStandardError captured;
    auto outcome = run_headless({}, [](HeadlessApp& app) { app.exit(0); },
        [] { return Result<window::AppContext, TextError>(std::unexpected(TextError {"bad table"})); });
    EXPECT_EQ(outcome.code, 101);
    EXPECT_EQ(captured.text(), "the generated application context failed during creation: bad table\n");
}

// A set-up that fails after the open began the repair of the trade ledger stops the repair with
// the rest: its failure is the one told, not the repair's stop.
TEST_F(LibTest, ASetupThatFailsDuringTheRepairOfTheLedgerTellsOnlyItsOwnFailure)
{
    ASSERT_EQ(run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); }).code, 0);
    {
        auto db = database::open_connection((data_dir() / "agent.db").string());
        ASSERT_TRUE(db);
        // Far longer than any test may run.
        testing::leave_ledger_repair_due(*db, std::int64_t {1} << 40);
    }
    CapturedStandardError captured;
    auto outcome = run_headless({.tray_failure = "no tray for you"}, [](HeadlessApp& app) { app.exit(0); });
    EXPECT_EQ(outcome.code, 101);
    EXPECT_EQ(outcome.errors, "Failed to setup app: error encountered during setup hook: no tray for you\n");
    EXPECT_EQ(captured.text(), "");
}

TEST_F(LibTest, ContextIsBuiltOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack = 0;
    auto outcome = run_headless({}, [](HeadlessApp& app) { app.exit(0); }, [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return test_context();
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_GE(stack, context_thread_stack_bytes);
}

TEST_F(LibTest, ApplicationThatCannotBeBuiltEndsWithCode1)
{
    CapturedStandardError captured;
    window::Framework refusing = [](window::Builder, window::AppContext) -> Result<std::unique_ptr<window::Application>, window::FrameworkError> {
        return std::unexpected(window::FrameworkError {"no display"});
    };
    EXPECT_EQ(app_main(RunOptions {refusing, test_context, nullptr}), 1);
    EXPECT_EQ(captured.text(), "Tessarine failed to start: no display\n");
}

TEST_F(LibTest, WindowCommandsReachTheDispatcherOnlyOnceTheStateIsStored)
{
    std::vector<Result<std::string, std::string>> answers;
    auto record = [&](Result<std::string, std::string> answer) { answers.push_back(std::move(answer)); };

    // Without the runtime and the state (before set-up) a command cannot run.
    window::headless::HeadlessApp bare;
    dispatch_window_command(bare, {"get_agent_status", "null", record});

    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        app.invoke("get_agent_status_now", "null", record);
        // The window tests' echo lives in their probe program only: the agent knows no such command.
        app.invoke("selftest_echo", R"({"request":1})", record);
        app.choose_tray_item("quit");
    });
    EXPECT_EQ(outcome.code, 0);

    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::unexpected(window::state_not_managed_text("get_agent_status", "state")));
    EXPECT_EQ(answers[1], std::unexpected(std::string("no window command is named get_agent_status_now")));
    EXPECT_EQ(answers[2], std::unexpected(std::string("no window command is named selftest_echo")));
}

}
}
