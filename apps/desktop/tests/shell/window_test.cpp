#include "support/test_support.hpp"
#include "tray_watcher.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tessarine {
namespace {

using namespace std::chrono_literals;

struct Finished {
    int code = -1;
    std::string out;
    std::string err;
};

// The desktop program, as shipped, started with extra environment settings; its output goes to
// files in the test's folder.
class Program {
public:
    Program(const testing::TempDir& dir, const std::map<std::string, std::string>& settings)
        : m_out(dir / "stdout.txt"), m_err(dir / "stderr.txt")
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            if (!settings.contains(std::string(text.substr(0, text.find('=')))))
                environment.emplace_back(text);
        }
        for (const auto& [name, value] : settings)
            environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::string program = TESSARINE_DESKTOP_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (m_pid > 0)
            stop();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits for the program to end by itself, killing it after the limit.
    Finished wait(std::chrono::seconds limit = 60s) { return end(limit, false); }
    // Asks the program to end (SIGTERM) and waits for it.
    Finished stop() { return end(30s, true); }

private:
    Finished end(std::chrono::seconds limit, bool terminate)
    {
        Finished finished;
        if (m_pid <= 0)
            return finished;
        if (terminate)
            kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_pid = 0;
        finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        finished.out = testing::read_file(m_out);
        finished.err = testing::read_file(m_err);
        return finished;
    }

    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = 0;
};

// Waits until the condition holds or the limit passes; answers whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The display as the window manager and the user see it: the program's top-level window, its
// title and whether it is on screen, and the close request a window manager sends.
class Display {
public:
    Display() : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // Requests to the window manager (such as "iconify") are sent to the root window.
        std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
    }
    ~Display() { xcb_disconnect(m_connection); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool ready() const { return m_root != 0; }

    // The top-level window of the process, once it has one.
    std::optional<xcb_window_t> window_of(pid_t pid)
    {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr), &std::free);
        if (!tree)
            return std::nullopt;
        auto* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            auto value = property(children[i], "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (value.size() == 4 && std::memcmp(value.data(), &pid, 4) == 0)
                return children[i];
        }
        return std::nullopt;
    }

    bool viewable(xcb_window_t window)
    {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr), &std::free);
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::string title(xcb_window_t window) { return property(window, "_NET_WM_NAME", atom("UTF8_STRING")); }

    // What a window manager sends when the user closes the window.
    void request_close(xcb_window_t window)
    {
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(m_connection);
    }

    // Whether the window asked the window manager to iconify it (minimise) within the limit.
    bool iconify_requested(xcb_window_t window, std::chrono::seconds limit)
    {
        auto change_state = atom("WM_CHANGE_STATE");
        constexpr std::uint32_t iconic_state = 3;
        return eventually([&] {
            while (auto* event = xcb_poll_for_event(m_connection)) {
                std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
                if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
                    continue;
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->window == window && message->type == change_state && message->data.data32[0] == iconic_state)
                    return true;
            }
            return false;
        }, limit);
    }

private:
    xcb_atom_t atom(const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::string property(xcb_window_t window, const char* name, xcb_atom_t type)
    {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, atom(name), type, 0, 1024), nullptr),
            &std::free);
        if (!reply)
            return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
            std::size_t(xcb_get_property_value_length(reply.get())));
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
};

std::map<std::string, std::string> fresh_folders(const testing::TempDir& dir)
{
    return {
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_RUNTIME_DIR", dir.path().string()},
        {"LOCAL_API_PORT", std::to_string(testing::free_port())},
    };
}

TEST(DesktopWindow, WithoutATrayHostCloseMinimisesSoTheWindowStaysReachable)
{
    testing::TempDir dir;
    Display display;
    ASSERT_TRUE(display.ready());
    auto settings = fresh_folders(dir);
    settings["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    // The window tests once had the program check itself when this was set: the shipped program
    // has no such mode and ignores it.
    auto ignored = dir / "self-test";
    std::filesystem::create_directories(ignored);
    settings["TESSARINE_WINDOW_SELF_TEST_DIR"] = ignored.string();
    Program program(dir, settings);
    ASSERT_GT(program.pid(), 0);

    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display.window_of(program.pid())) && display.viewable(*window); }))
        << program.stop().err;
    EXPECT_EQ(display.title(*window), "Tessarine");

    display.request_close(*window);
    ASSERT_TRUE(display.iconify_requested(*window, 60s));
    EXPECT_TRUE(display.viewable(*window));
    EXPECT_EQ(display.window_of(program.pid()), window);

    auto finished = program.stop();
    EXPECT_NE(finished.out.find("\"starting trading agent core\""), std::string::npos) << finished.out;
    EXPECT_TRUE(std::filesystem::is_empty(ignored));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data/com.mirelock.agent/agent.db"));
    // The device identity is protected under a key kept in the configuration folder, not the data folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data/com.mirelock.agent/device-identity.bin"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "config/com.mirelock.agent/secure-storage.key"));
}

TEST(DesktopWindow, RemembersTheThemeThePageReportsForTheNextStart)
{
    testing::TempDir dir;
    Display display;
    ASSERT_TRUE(display.ready());
    auto data = dir / "data/com.mirelock.agent";
    std::filesystem::create_directories(data);
    testing::write_file(data / "window-theme", "light");
    auto settings = fresh_folders(dir);
    settings["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    Program program(dir, settings);
    ASSERT_GT(program.pid(), 0);

    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display.window_of(program.pid())) && display.viewable(*window); }))
        << program.stop().err;
    // This page's own storage is fresh, so it shows and reports the dark theme, which the next
    // start uses.
    EXPECT_TRUE(eventually([&] { return testing::read_file(data / "window-theme") == "dark"; }))
        << program.stop().err;
}

TEST(DesktopWindow, WithATrayHostCloseHidesTheWindowAndTheTrayMenuShowsItAndQuits)
{
    testing::TempDir dir;
    Display display;
    ASSERT_TRUE(display.ready());
    testing::TrayWatcher watcher(dir.path());
    ASSERT_TRUE(watcher.ready());
    auto settings = fresh_folders(dir);
    settings["DBUS_SESSION_BUS_ADDRESS"] = watcher.bus_address();
    Program program(dir, settings);
    ASSERT_GT(program.pid(), 0);

    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display.window_of(program.pid())) && display.viewable(*window); }))
        << program.stop().err;
    // The tray icon registered itself with the desktop's tray host.
    auto items = watcher.registered_items(1, 60s);
    ASSERT_EQ(items.size(), 1u) << program.stop().err;

    display.request_close(*window);
    EXPECT_TRUE(eventually([&] { return !display.viewable(*window); }));
    EXPECT_EQ(display.window_of(program.pid()), window);

    EXPECT_EQ(watcher.choose(items[0], "Show Tessarine"), "");
    EXPECT_TRUE(eventually([&] { return display.viewable(*window); }));

    EXPECT_EQ(watcher.choose(items[0], "Quit"), "");
    auto finished = program.wait();
    EXPECT_EQ(finished.code, 0) << finished.err;
}

TEST(DesktopWindow, PortZeroStopsStartUpWithCode101BeforeTheDatabaseIsOpened)
{
    testing::TempDir dir;
    auto settings = fresh_folders(dir);
    settings["LOCAL_API_PORT"] = "0";
    settings["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    Program program(dir, settings);
    auto finished = program.wait();
    EXPECT_EQ(finished.code, 101);
    EXPECT_NE(finished.err.find("Failed to setup app: error encountered during setup hook: LOCAL_API_PORT must not be zero\n"),
        std::string::npos) << finished.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/com.mirelock.agent"));
    EXPECT_FALSE(std::filesystem::exists(dir / "data/com.mirelock.agent/agent.db"));
}

}
}
