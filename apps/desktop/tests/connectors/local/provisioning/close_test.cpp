// Closing a running terminal through its X11 windows, under a private Xvfb: a stand-in window whose
// process is named terminal64.exe and runs as a Wine program of a fake prefix.
#include "connectors/local/provisioning/fake_wine.hpp"
#include "connectors/local/provisioning/install_fixture.hpp"
#include "connectors/local/provisioning/xvfb.hpp"

#include "connectors/local/autosetup/autosetup.hpp"
#include "platform/window_close.hpp"

namespace tessarine::testing::close_test {
namespace {

using namespace connectors::local;
using namespace connectors::local::autosetup;
using std::chrono::milliseconds;

class CloseTest : public DatabaseTest {
protected:
    // The base class sets up first. A failed assertion here keeps the test body from running, so
    // no test goes on without a display.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb could not be started";
    }

    // The stand-in window copied into the prefix as the given terminal; started as Wine shows it.
    std::unique_ptr<StandInProcess> start_window(const std::string& folder, bool ignore_close)
    {
        // The copy keeps the name terminal64.exe, and each folder gets its own, so two terminals
        // can run side by side and be told apart by path.
        auto exe = prefix.c("Program Files/" + folder + "/terminal64.exe");
        fs::create_directories(exe.parent_path());
        fs::copy_file(STAND_IN_X11_WINDOW, exe, fs::copy_options::overwrite_existing);
        auto ready = exe.parent_path() / "ready";
        std::vector<std::string> arguments {"--ready", ready.string()};
        if (ignore_close)
            arguments.emplace_back("--ignore-close");
        auto process = std::make_unique<StandInProcess>(exe, "C:\\Program Files\\" + folder + "\\terminal64.exe", prefix.root(),
            arguments, std::vector<std::string> {"DISPLAY=" + xvfb.display()});
        // Waits at most 1000 times 10 ms, about ten seconds.
        for (int i = 0; i < 1000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(fs::exists(ready)) << "the stand-in window did not come up";
        return process;
    }

    // prefix is built from home, so home must stay declared before it.
    FakeHome home;
    FakePrefix prefix = home.prefix(".wine");
    Xvfb xvfb;
};

TEST_F(CloseTest, ATerminalThatHonoursTheRequestClosesAndOthersStayOpen)
{
    auto terminal = start_window("Broker MT5", false);
    auto other = start_window("Other MT5", false);
    auto exe = prefix.c("Program Files/Broker MT5/terminal64.exe");
    ASSERT_TRUE(is_terminal_running(exe));
    // The path's letter case does not matter.
    ASSERT_TRUE(is_terminal_running(prefix.c("PROGRAM FILES/broker mt5/TERMINAL64.EXE")));

    // The first value is the longest time to wait for the terminal to go.
    ASSERT_OK(close_terminal_windows(exe, {std::chrono::seconds(20), milliseconds(50)}));
    EXPECT_TRUE(terminal->exits_within(std::chrono::seconds(10)));
    EXPECT_FALSE(is_terminal_running(exe));
    EXPECT_FALSE(other->exited());
    EXPECT_TRUE(is_terminal_running(prefix.c("Program Files/Other MT5/terminal64.exe")));
}

TEST_F(CloseTest, ATerminalThatIgnoresTheRequestTimesOutAndIsNotKilled)
{
    auto terminal = start_window("Stubborn MT5", true);
    auto exe = prefix.c("Program Files/Stubborn MT5/terminal64.exe");
    auto closed = close_terminal_windows(exe, {std::chrono::seconds(1), milliseconds(50)});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().text(), "MetaTrader did not close within 1 seconds; close it manually and try again");
    // Giving up must leave the process alone: it is still there and still reported as running.
    EXPECT_FALSE(terminal->exited());
    EXPECT_TRUE(is_terminal_running(exe));
}

TEST_F(CloseTest, WithoutADisplayNothingIsSentAndTheCloseTimesOut)
{
    auto terminal = start_window("Headless MT5", false);
    auto exe = prefix.c("Program Files/Headless MT5/terminal64.exe");
    ::unsetenv("DISPLAY");
    auto closed = close_terminal_windows(exe, {std::chrono::seconds(1), milliseconds(50)});
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    // DISPLAY is put back before this check, because a failing ASSERT leaves the test at once and
    // would otherwise leave the variable unset.
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), AutoSetupError::Kind::CloseTimedOut);
    EXPECT_FALSE(terminal->exited());
    std::vector<int> ids {terminal->pid()};
    ::setenv("DISPLAY", ":none", 1);
    // request_close returns how many windows it asked to close. An unusable display gives 0, and
    // the same process id gives 1 on the real one, so the 0 came from the display and not from the
    // id.
    EXPECT_EQ(::tessarine::platform::window_close::request_close(ids), 0u);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    EXPECT_EQ(::tessarine::platform::window_close::request_close(ids), 1u);
}

// The whole command: the running terminal is closed once every file is written, then started.
TEST_F(CloseTest, AutoConnectRestartsARunningTerminal)
{
    {
        // The inner block gives the leased connection back before the command under test draws on
        // the same pool.
        auto db = lease();
        insert_device(*db);
    }
    TempDir resource_dir;
    auto resources = copy_resources(resource_dir.path());
    auto terminal = start_window("Live MT5", false);
    auto exe = prefix.c("Program Files/Live MT5/terminal64.exe");
    fs::create_directories(exe.parent_path() / "MQL5");
    AutoConnectRequest request {exe.string(), exe.parent_path().string(), "Live", true, true, true, std::nullopt, std::nullopt};
    // Has to exist before the command runs, since it records the start that follows the close.
    FakeWineProgram wine;

    ASSERT_OK_AND_ASSIGN(auto result, auto_connect_blocking(pool(), request, resources, 17850, {std::chrono::seconds(20), milliseconds(50)}));
    EXPECT_TRUE(result.restarted);
    EXPECT_TRUE(result.launched);
    EXPECT_TRUE(terminal->exits_within(std::chrono::seconds(10)));
    // The start-up file is passed as a Windows path on drive C:, not as its place in the prefix on
    // disk, and the portable switch follows it.
    EXPECT_THAT(wine.wait_for_record(), ::testing::HasSubstr("[/config:C:\\Program Files\\Live MT5\\config\\mirelock-startup.ini]\n[/portable]\n"));
}

}
}
