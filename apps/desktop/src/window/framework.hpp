#pragma once

// The window framework the agent is driven through: one main window with a web view, the event
// loop, a tray with its menu, window commands in and events out, and a state store. The desktop
// program uses the GTK host (shell/gtk); tests use the headless host (window/headless).

#include "support/embedded.hpp"
#include "support/result.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tessarine::window {

// An error of the framework itself; its text is shown as it stands.
using FrameworkError = TextError;

struct WindowSettings {
    std::string label;
    std::string title;
    std::string entry; // the asset the window opens, relative to the application origin
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    bool centered = true;
};

// A 32 x 32 RGBA picture, row by row.
struct Icon {
    static constexpr int size = 32;
    std::span<const unsigned char> rgba;
};

// The fixed configuration read once when the application is built.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::string content_security_policy;
    std::span<const embedded::File> assets;
    Icon icon;
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string_view label() const = 0;
    [[nodiscard]] virtual Result<void, FrameworkError> show() = 0;
    [[nodiscard]] virtual Result<void, FrameworkError> hide() = 0;
    [[nodiscard]] virtual Result<void, FrameworkError> minimize() = 0;
    [[nodiscard]] virtual Result<void, FrameworkError> set_focus() = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Resized, Other };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

class App;

using TrayMenuHandler = std::function<void(App&, std::string_view id)>;

// One call of a window command from the page. The reply may be given from any thread, once:
// the answer's JSON text, or one error text.
struct Invocation {
    std::string command;
    std::string args_json;
    std::function<void(Result<std::string, std::string>)> reply;
};

// The application handle given to the set-up step and the handlers.
class App {
public:
    virtual ~App() = default;

    // The window with this label, or null. Main thread only.
    virtual Window* get_window(std::string_view label) = 0;

    // Ends the event loop; the process then ends with this code.
    virtual void exit(int code) = 0;

    // Builds the tray icon with this menu. Any thread: the tray is made on the main thread, which
    // must be turning its loop when this is called from another one.
    [[nodiscard]] virtual Result<void, FrameworkError> create_tray(
        std::vector<MenuItem> items, TrayMenuHandler handler, bool with_icon) = 0;

    // Whether a tray host shows tray icons on this desktop right now.
    virtual bool tray_host_present() = 0;

    // Pushes an event to the page. Any thread; the payload is a JSON text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Runs a function on the main thread soon. Any thread.
    virtual void post(std::function<void()> task) = 0;

    // The state store: one shared value per type, set once.
    template<typename T>
    void manage(std::shared_ptr<T> value)
    {
        std::scoped_lock lock(m_state_mutex);
        m_state.emplace(std::type_index(typeid(T)), std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
    }

    template<typename T>
    std::shared_ptr<T> state() const
    {
        std::scoped_lock lock(m_state_mutex);
        auto it = m_state.find(std::type_index(typeid(T)));
        return it == m_state.end() ? nullptr : std::static_pointer_cast<std::remove_const_t<T>>(it->second);
    }

private:
    mutable std::mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

using SetupHook = std::function<Result<void, TextError>(App&)>;
using WindowEventHook = std::function<void(App&, Window&, WindowEvent&)>;
using InvokeHandler = std::function<void(App&, Invocation)>;

// Opens addresses and folders outside the window (the opener facility).
class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual Result<void, TextError> open_url(std::string_view url) = 0;
    [[nodiscard]] virtual Result<void, TextError> reveal_item_in_dir(std::string_view path) = 0;
};

struct Builder {
    std::shared_ptr<Opener> opener;
    SetupHook setup;
    WindowEventHook on_window_event;
    InvokeHandler invoke_handler;
};

// A built application; run() turns the event loop until exit is asked for and answers the exit
// code. When the set-up step or the window fails, it writes the framework's message to standard
// error and answers 101. The set-up step runs before the loop turns (headless), or on a thread of
// its own while the window is shown and its page loads (GTK); either way the handler receives no
// window command before it has ended well: commands sent earlier wait for it.
class Application {
public:
    virtual ~Application() = default;
    virtual App& handle() = 0;
    virtual int run() = 0;
};

// Builds an application from the builder and the context, creating the windows.
using Framework = std::function<Result<std::unique_ptr<Application>, FrameworkError>(Builder, AppContext)>;

inline constexpr int setup_failure_exit_code = 101;

// The framework's message for a failed set-up step.
inline std::string setup_failure_text(std::string_view error)
{
    return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

inline std::string window_failure_text(std::string_view error) { return "Failed to setup app: " + std::string(error); }

// The answer to a command no handler knows.
inline std::string unknown_command_text(std::string_view command)
{
    return "no window command is named " + std::string(command);
}

// Why a command's argument could not be given to it.
inline std::string missing_key_text(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

inline std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view complaint)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(complaint);
}

inline std::string bytes_payload_text(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " expected a JSON value for key " + std::string(key) + ", not raw bytes";
}

inline std::string state_not_managed_text(std::string_view command, std::string_view argument)
{
    return "the argument `" + std::string(argument) + "` of command `" + std::string(command)
        + "` is not in the state store yet; the agent is still starting";
}

}
