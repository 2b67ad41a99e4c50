#include "lib.hpp"
#include "platform/instance_lock.hpp"
#include "window/headless.hpp"

#include "lib/agent_fixture.hpp"

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <csignal>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace tessarine::lib {
namespace {

using namespace testing_support;
using platform::instance_lock::InstanceLock;
using platform::instance_lock::LockError;

unsigned mode_of(const std::filesystem::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xffff;
}

// Counts the show requests a lock holder receives.
struct ShowRequests {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

    void listen(InstanceLock& lock)
    {
        lock.listen([this] {
            std::lock_guard guard(mutex);
            ++count;
            arrived.notify_all();
        });
    }
    bool wait_for(int expected)
    {
        std::unique_lock guard(mutex);
        return arrived.wait_for(guard, std::chrono::seconds(30), [&] { return count >= expected; });
    }
};

constexpr int gave_up_code = -3;

// Re-posts `until` on the main thread until it answers true, then quits; past a generous deadline
// it ends the run with gave_up_code.
void then_until(HeadlessApp& app, std::function<bool()> until, std::chrono::steady_clock::time_point deadline)
{
    app.post([&app, until = std::move(until), deadline]() mutable {
        if (until())
            app.choose_tray_item("quit");
        else if (std::chrono::steady_clock::now() > deadline)
            app.exit(gave_up_code);
        else
            then_until(app, std::move(until), deadline);
    });
}

// Runs the agent on the headless framework with a script that ends the run itself.
Result<int, window::FrameworkError> run_script(std::function<void(HeadlessApp&)> script)
{
    auto base = window::headless::framework({}, nullptr);
    window::Framework framework = [&](window::Builder builder, window::AppContext built)
        -> Result<std::unique_ptr<window::Application>, window::FrameworkError> {
        TRY_ASSIGN(auto application, base(std::move(builder), std::move(built)));
        auto* headless = static_cast<HeadlessApplication*>(application.get());
        headless->app().post([headless, &script] { script(headless->app()); });
        return application;
    };
    return run(RunOptions {framework, test_context, nullptr});
}

TEST_F(LibTest, ASecondStartOnTheSameDataFolderStopsAtOnceAndTheFirstComesToTheFront)
{
    std::filesystem::create_directories(data_dir());
    auto acquired = InstanceLock::acquire(data_dir());
    ASSERT_TRUE(acquired.has_value()) << acquired.error().text();
    std::optional<InstanceLock> first(std::move(*acquired));
    ShowRequests requests;
    requests.listen(*first);

    bool script_ran = false;
    auto code = run_script([&](HeadlessApp& app) {
        script_ran = true;
        app.exit(0);
    });
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().text(), platform::instance_lock::already_running_text);
    EXPECT_FALSE(script_ran);
    EXPECT_TRUE(requests.wait_for(1));
    // Nothing of the first agent's folder was opened or made.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "agent.db"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "device-identity.bin"));

    // Once the first lets go, a start goes through.
    first.reset();
    auto outcome = run_headless({}, [](HeadlessApp& app) { app.choose_tray_item("quit"); });
    EXPECT_EQ(outcome.code, 0);
}

TEST_F(LibTest, ARunningAgentHoldsItsFolderAndShowsItsWindowWhenAnotherStartAsks)
{
    std::optional<LockError::Kind> second;
    bool shown = false;
    auto code = run_script([&](HeadlessApp& app) {
        auto taken = InstanceLock::acquire(data_dir());
        second = taken ? std::nullopt : std::optional(taken.error().kind);
        (void)app.window("main")->hide();
        EXPECT_TRUE(platform::instance_lock::request_show(data_dir()));
        then_until(app, [&] { return shown = app.window("main")->visible() && app.window("main")->focused(); },
            std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    EXPECT_EQ(code.value_or(-1), 0);
    EXPECT_EQ(second, LockError::Kind::AlreadyRunning);
    EXPECT_TRUE(shown);
    // The lock ends with the run, and nobody is left to ask.
    EXPECT_TRUE(InstanceLock::acquire(data_dir()).has_value());
    EXPECT_FALSE(platform::instance_lock::request_show(data_dir()));
}

// The trader quits and starts the agent again at once: the new start finds the folder still held
// by the agent that is stopping, waits for it to end, and then starts as any start does.
TEST_F(LibTest, AStartThatFindsTheAgentOnItsFolderStoppingWaitsForItToEndAndThenStarts)
{
    std::filesystem::create_directories(data_dir());
    auto acquired = InstanceLock::acquire(data_dir());
    ASSERT_TRUE(acquired.has_value()) << acquired.error().text();
    // It holds the folder and no longer listens: its stop is under way.
    std::optional<InstanceLock> stopping(std::move(*acquired));
    testing::LogCapture captured;
    auto logged = [&](std::string_view message) {
        return std::ranges::any_of(captured.lines(), [&](const std::string& line) { return line.find(message) != std::string::npos; });
    };
    std::atomic<bool> returned = false;
    bool database_made_while_held = false;
    std::thread stop_ends([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!returned && !logged("the agent holding this data folder is stopping or still starting; this start waits for it")
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        database_made_while_held = std::filesystem::exists(data_dir() / "agent.db");
        stopping.reset();
    });
    bool started = false;
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        started = true;
        app.choose_tray_item("quit");
    });
    returned = true;
    stop_ends.join();
    EXPECT_EQ(outcome.code, 0) << outcome.errors;
    EXPECT_TRUE(started);
    EXPECT_FALSE(database_made_while_held);
    auto lines = captured.lines();
    auto at = [&](std::string_view message) {
        return std::ranges::find_if(lines, [&](const std::string& line) { return line.find(message) != std::string::npos; }) - lines.begin();
    };
    EXPECT_LT(at("this start waits for it"), at("the agent that held this data folder has ended; this start goes on"));
    EXPECT_LT(at("the agent that held this data folder has ended; this start goes on"), at("starting trading agent core"));
    EXPECT_LT(at("starting trading agent core"), std::ptrdiff_t(lines.size()));
}

// Once the agent's stop has begun, a later start is no longer told that it runs: it waits, and
// gives up only after its wait with a text that says why.
TEST_F(LibTest, AnAgentWhoseStopHasBegunLetsALaterStartWaitInsteadOfAskingForItsWindow)
{
    std::optional<Result<InstanceLock, LockError>> later;
    auto code = run_script([&](HeadlessApp& app) {
        app.choose_tray_item("quit");
        later = InstanceLock::acquire_or_show(data_dir(), std::chrono::milliseconds(300));
    });
    EXPECT_EQ(code.value_or(-1), 0);
    ASSERT_TRUE(later.has_value());
    ASSERT_FALSE(later->has_value());
    EXPECT_EQ(later->error().kind, LockError::Kind::AlreadyRunning);
    EXPECT_EQ(later->error().text(), platform::instance_lock::still_stopping_text);
    // The stop ended: the folder is free for the next start.
    EXPECT_TRUE(InstanceLock::acquire_or_show(data_dir(), std::chrono::milliseconds(300)).has_value());
}

TEST_F(LibTest, DataFolderAndDatabaseFilesAreTheOwnersOnlyWhateverTheUmask)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> narrowed;
    } cases[] = {
        {"a fresh folder", [] {}, {}},
        {"a folder an earlier version left open to others",
            [&] {
                std::filesystem::create_directories(data_dir());
                ::chmod(data_dir().c_str(), 0755);
                testing::write_file(data_dir() / "agent.db", "");
                ::chmod((data_dir() / "agent.db").c_str(), 0644);
                testing::write_file(data_dir() / "agent.db-wal", "");
                ::chmod((data_dir() / "agent.db-wal").c_str(), 0664);
            },
            {"com.mirelock.agent\",\"previous_mode\":\"0755\"", "agent.db\",\"previous_mode\":\"0644\"",
                "agent.db-wal\",\"previous_mode\":\"0664\""}},
    };
    mode_t old_umask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir());
        c.arrange();
        testing::LogCapture captured;
        std::map<std::string, unsigned> modes;
        auto outcome = run_headless({}, [&](HeadlessApp& app) {
            // The journal files exist while the database is open.
            for (const char* name : {"", "agent.db", "agent.db-wal", "agent.db-shm"})
                modes[name] = mode_of(data_dir() / name);
            app.choose_tray_item("quit");
        });
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(modes[""], 0700u);
        for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm"})
            EXPECT_EQ(modes[name], 0600u) << name;
        std::vector<std::string> narrowed;
        for (const auto& line : captured.lines())
            if (line.find("narrowed the access of a data file to its owner") != std::string::npos)
                narrowed.push_back(line);
        ASSERT_EQ(narrowed.size(), c.narrowed.size());
        for (std::size_t i = 0; i < narrowed.size(); ++i) {
            EXPECT_NE(narrowed[i].find(R"("level":"INFO")"), std::string::npos) << narrowed[i];
            EXPECT_NE(narrowed[i].find(c.narrowed[i]), std::string::npos) << narrowed[i];
        }
    }
    ::umask(old_umask);
}

// SIGTERM and another start right behind it (a script's "kill; start"): the start's show request
// comes while the window's loop is still busy and has not begun the stop. The stopping agent does
// not take it, so the start waits for the stop to end and then starts.
TEST_F(LibTest, AStartRightAfterSigtermWaitsForTheStopInsteadOfBeingShownTheStoppingAgent)
{
    std::optional<Result<InstanceLock, LockError>> second;
    std::thread starting;
    auto code = run_script([&](HeadlessApp& app) {
        ::kill(::getpid(), SIGTERM);
        // The signal is handled off this loop, which stays busy meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        starting = std::thread([&] { second = InstanceLock::acquire_or_show(data_dir(), std::chrono::seconds(30)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        then_until(app, [] { return false; }, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    starting.join();
    EXPECT_EQ(code.value_or(-1), 0);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->has_value()) << second->error().text();
}

TEST_F(LibTest, SigtermStopsTheAgentAsTheTraysQuitDoes)
{
    testing::LogCapture captured;
    // Nothing but the signal ends this run with 0.
    auto code = run_script([&](HeadlessApp& app) {
        ::kill(::getpid(), SIGTERM);
        then_until(app, [] { return false; }, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    auto lines = captured.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find(R"("message":"stopping the agent")") != std::string::npos;
    }));
}

}
}
