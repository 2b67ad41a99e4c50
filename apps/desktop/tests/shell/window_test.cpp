#include "support/test_support.hpp"
#include "tray_watcher.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

extern char** environ;

namespace tessarine {
namespace {

struct Finished {
    int code = -1;
    std::string out;
    std::string err;
};

// Starts a program with extra environment settings and waits for it to end.
Finished run_program(const testing::TempDir& dir, const std::map<std::string, std::string>& settings,
    std::vector<std::string> arguments = {TESSARINE_DESKTOP_PROGRAM}, std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto name = std::string(text.substr(0, text.find('=')));
        if (!settings.contains(name))
            environment.emplace_back(text);
    }
    for (const auto& [name, value] : settings)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto out_path = dir / "stdout.txt";
    auto err_path = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};

    Finished finished;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.out = testing::read_file(out_path);
    finished.err = testing::read_file(err_path);
    return finished;
}

// Whether a file's bytes hold the text anywhere (a program's strings among them); empty when it
// cannot be read.
std::optional<bool> file_holds(const char* path, std::string_view text)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    void* bytes = fstat(fd, &status) == 0 && status.st_size > 0
        ? mmap(nullptr, std::size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
        : MAP_FAILED;
    close(fd);
    if (bytes == MAP_FAILED)
        return std::nullopt;
    bool found = memmem(bytes, std::size_t(status.st_size), text.data(), text.size()) != nullptr;
    munmap(bytes, std::size_t(status.st_size));
    return found;
}

std::map<std::string, std::string> read_report(const std::filesystem::path& path)
{
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto split = line.find('=');
        report[line.substr(0, split)] = split == std::string::npos ? "" : line.substr(split + 1);
    }
    return report;
}

struct ProbeRun {
    Finished finished;
    std::map<std::string, std::string> report;
    std::filesystem::path out;
};

// Starts the agent built with the window tests' probe: it loads the page, calls commands through
// the bridge, receives a pushed event, takes a snapshot, asks to close, then uses the tray. Unless
// the settings name a session bus, the probe runs without one.
ProbeRun run_probe(const testing::TempDir& dir, std::map<std::string, std::string> settings)
{
    ProbeRun run;
    run.out = dir / "probe";
    std::filesystem::create_directories(run.out);
    settings.insert({
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_RUNTIME_DIR", dir.path().string()},
        {"LOCAL_API_PORT", std::to_string(testing::free_port())},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
    });
    run.finished = run_program(dir, settings, {TESSARINE_WINDOW_PROBE_PROGRAM, run.out.string()});
    run.report = read_report(run.out / "report.txt");
    return run;
}

TEST(DesktopWindow, ShowsThePageAnswersCommandsAndReceivesEvents)
{
    testing::TempDir dir;
    auto run = run_probe(dir, {});
    auto& report = run.report;
    ASSERT_EQ(run.finished.code, 0) << run.finished.err;
    EXPECT_NE(run.finished.out.find("\"starting trading agent core\""), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data/com.mirelock.agent/agent.db"));
    // The device identity is protected under a key kept in the configuration folder, not the data folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data/com.mirelock.agent/device-identity.bin"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "config/com.mirelock.agent/secure-storage.key"));

    EXPECT_EQ(report["title"], "Tessarine");
    EXPECT_EQ(report["visible"], "1");
    // The front end rendered its frame under the page's security policy, and the bridge answered
    // the probe's echo with its arguments and a command nobody knows with a plain error text.
    // Events sent before the page listened for them reached its listener in order once it did.
    EXPECT_EQ(report["page"],
        R"({"title":"Tessarine","navigation":"Primary navigation","echo":{"request":{"text":"café \"quoted\" </script>"}},)"
        R"("unknown":"no window command is named no_such_command","unknownIsText":true,"early":[{"n":1},{"n":2}]})");
    // The pushed event arrived whole, its text never read as markup or script.
    EXPECT_EQ(report["event"],
        "[{\"id\":\"self-test\",\"level\":\"INFO\",\"title\":\"Self test\",\"message\":\"<b>not markup</b> \\\" \\\\ \u2028\","
        "\"actionRoute\":null,\"actionLabel\":null,\"occurredAt\":\"2026-01-01T00:00:00Z\"}]");

    // The snapshot is kept in the build folder for a look at it.
    ASSERT_EQ(report["snapshot"], (run.out / "window.png").string());
    auto png = testing::read_file(run.out / "window.png");
    EXPECT_GT(png.size(), 5000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::filesystem::copy_file(run.out / "window.png", testing::binary_dir() / "desktop-window.png",
        std::filesystem::copy_options::overwrite_existing);

    // No tray host on this display: the close request minimises, so the window stays reachable.
    EXPECT_EQ(report["tray_host"], "0");
    EXPECT_EQ(report["after_close_exists"], "1");
    EXPECT_EQ(report["after_close_visible"], "1");
    EXPECT_EQ(report["after_show_visible"], "1");
    EXPECT_TRUE(report.contains("quit"));
}

// The window does not wait for the agent's set-up: the probe holds the set-up until the page has
// loaded and sent a command, which the window keeps and hands on once the agent runs.
TEST(DesktopWindow, ShowsItsPageBeforeTheAgentRunsAndHoldsThePagesCommandsUntilThen)
{
    testing::TempDir dir;
    auto run = run_probe(dir, {{"TESSARINE_PROBE_HOLD_SETUP", "1"}});
    ASSERT_EQ(run.finished.code, 0) << run.finished.err;
    EXPECT_EQ(testing::read_file(run.out / "hold.txt"), "setup_released_by_page=1\n");
    // The command sent while the agent was starting got the agent's answer, not a refusal.
    EXPECT_NE(run.report["early"].find(R"("databaseReady":true)"), std::string::npos) << run.report["early"];
    EXPECT_TRUE(run.report.contains("quit"));
}

// A stop that arrives while the set-up runs waits for it (the set-up needs the main thread for the
// tray), then stops the agent as usual.
TEST(DesktopWindow, AStopWhileTheAgentStartsEndsTheRunNormally)
{
    testing::TempDir dir;
    auto run = run_probe(dir, {{"TESSARINE_PROBE_HOLD_SETUP", "stop"}});
    EXPECT_EQ(run.finished.code, 0) << run.finished.err;
    EXPECT_EQ(testing::read_file(run.out / "hold.txt"), "setup_released_by_page=1\n");
    EXPECT_NE(run.finished.out.find(R"("message":"stopping the agent")"), std::string::npos) << run.finished.out;
}

TEST(DesktopWindow, WithATrayHostCloseHidesTheWindowAndTheTrayBringsItBack)
{
    testing::TempDir dir;
    testing::TrayWatcher watcher(dir.path());
    ASSERT_TRUE(watcher.ready());
    auto run = run_probe(dir, {{"DBUS_SESSION_BUS_ADDRESS", watcher.bus_address()}});
    auto& report = run.report;
    ASSERT_EQ(run.finished.code, 0) << run.finished.err;
    EXPECT_EQ(report["tray_host"], "1");
    EXPECT_EQ(report["after_close_exists"], "1");
    EXPECT_EQ(report["after_close_visible"], "0");
    EXPECT_EQ(report["after_show_visible"], "1");
    EXPECT_TRUE(report.contains("quit"));
    // The tray icon registered itself with the desktop's tray host before the program quit.
    EXPECT_EQ(report["tray_registered"], "1") << run.finished.err;
    EXPECT_EQ(watcher.registered_items(1, std::chrono::seconds(10)).size(), 1u);
}

// The probe's command and its check of the window live in the test build only: the program users
// get carries no trace of them (the probe, built from the same parts, shows the search finds them).
TEST(DesktopWindow, TheShippedProgramHasNoTestSurface)
{
    struct Trace {
        std::string_view text;
        bool in_probe;
    };
    for (auto [text, in_probe] : {Trace {"selftest_echo", true}, Trace {"__probeEvents", true},
             Trace {"window_shown_at_ns", true}, Trace {"WINDOW_SELF_TEST", false}, Trace {"__selfTestEvents", false}}) {
        EXPECT_EQ(file_holds(TESSARINE_DESKTOP_PROGRAM, text), false) << text;
        if (in_probe) {
            EXPECT_EQ(file_holds(TESSARINE_WINDOW_PROBE_PROGRAM, text), true) << text;
        }
    }
}

TEST(DesktopWindow, PortZeroStopsStartUpWithCode101BeforeTheDatabaseIsOpened)
{
    testing::TempDir dir;
    auto finished = run_program(dir, {
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_RUNTIME_DIR", dir.path().string()},
        {"LOCAL_API_PORT", "0"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
    });
    EXPECT_EQ(finished.code, 101);
    EXPECT_NE(finished.err.find("Failed to setup app: error encountered during setup hook: LOCAL_API_PORT must not be zero\n"),
        std::string::npos) << finished.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/com.mirelock.agent"));
    EXPECT_FALSE(std::filesystem::exists(dir / "data/com.mirelock.agent/agent.db"));
}

}
}
