// One end-to-end case under Debian's Wine and a private Xvfb: a tiny Windows program stands in for
// the terminal. It is launched with the start-up configuration's Windows path, found running
// through /proc, and closed through its window.
#include "connectors/local/provisioning/fake_wine.hpp"
#include "connectors/local/provisioning/xvfb.hpp"

#include "connectors/local/autosetup/autosetup.hpp"

namespace tessarine::testing::wine_terminal_test {
namespace {

using namespace connectors::local;
namespace platform = connectors::local::platform;
using namespace connectors::local::autosetup;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool on_path(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a program to its end within the limit; false when it failed or took too long.
bool run_bounded(std::vector<std::string> words, seconds limit)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A Wine server started here may outlive the test: it must hold none of the runner's files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), ::environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class WineEnvironment {
public:
    WineEnvironment()
    {
        for (const char* name : {"WINEDEBUG", "WINEDLLOVERRIDES"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("WINEDEBUG", "-all", 1);
        // No Mono or Gecko installer dialogs in a fresh prefix.
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    }
    ~WineEnvironment()
    {
        for (const auto& [name, value] : m_saved)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(WineTerminal, LaunchRunningDetectionAndCloseUnderWine)
{
#ifndef STAND_IN_WINDOWS_TERMINAL
    GTEST_SKIP() << "the MinGW-w64 compiler was not found when the build was configured (scripts/setup.d/wine installs it)";
#else
    if (!on_path("wine") || !on_path("wineserver"))
        GTEST_SKIP() << "wine is not installed (scripts/setup.d/wine installs it)";
    FakeHome home;
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb could not be started";
    WineEnvironment environment;
    auto prefix = home.path() / ".wine";
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    // A fresh prefix boots in seconds on a quiet machine; a loaded one gets a generous bound.
    ASSERT_TRUE(run_bounded({"wineboot", "-i"}, seconds(240))) << "the Wine prefix could not be created";
    // The registry files appear once the prefix's server has ended.
    ASSERT_TRUE(run_bounded({"wineserver", "-w"}, seconds(60)));
    ::unsetenv("WINEPREFIX");
    struct StopServer {
        fs::path prefix;
        ~StopServer()
        {
            ::setenv("WINEPREFIX", prefix.c_str(), 1);
            if (!run_bounded({"wineserver", "-w"}, seconds(30)))
                run_bounded({"wineserver", "-k"}, seconds(30));
            ::unsetenv("WINEPREFIX");
        }
    } stop_server {prefix};

    auto folder = prefix / "drive_c/Program Files/Stand In MT5";
    fs::create_directories(folder / "MQL5");
    auto exe = folder / "terminal64.exe";
    fs::copy_file(STAND_IN_WINDOWS_TERMINAL, exe);
    auto config = startup_config_path(folder);
    ASSERT_OK(write_startup_config(platform::Mt5Platform::instance(), config, std::nullopt));

    ASSERT_OK(launch_terminal(exe, config, true));
    auto record = folder / "launch.txt";
    for (int i = 0; i < 1200 && !(fs::exists(record) && fs::file_size(record) > 0); ++i)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(fs::exists(record)) << "the stand-in terminal did not start under Wine";
    auto text = read_file(record);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    // The command line as the program sees it, then its working folder.
    EXPECT_EQ(text, "\"C:\\Program Files\\Stand In MT5\\terminal64.exe\" "
                    "\"/config:C:\\Program Files\\Stand In MT5\\config\\mirelock-startup.ini\" /portable\r\n"
                    "C:\\Program Files\\Stand In MT5\r\n");

    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
        running = is_terminal_running(exe);
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(running) << "the terminal under Wine was not found in /proc";
    // Its window must exist before it can be asked to close.
    std::this_thread::sleep_for(seconds(1));
    ASSERT_OK(close_terminal_windows(exe, {seconds(60), milliseconds(250)}));
    EXPECT_FALSE(is_terminal_running(exe));
#endif
}

}
}
