#pragma once

// A window framework without a display: the windows, the tray and the page are plain records, so
// tests can drive the agent's start-up, close requests, tray choices and window commands.

#include "window/framework.hpp"

#include <condition_variable>
#include <deque>
#include <optional>
#include <ostream>

namespace tessarine::window::headless {

class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(WindowSettings settings) : m_settings(std::move(settings)), m_visible(m_settings.visible), m_focused(m_settings.focused) {}
    std::string_view label() const override { return m_settings.label; }
    Result<void, FrameworkError> show() override;
    Result<void, FrameworkError> hide() override;
    Result<void, FrameworkError> minimize() override;
    Result<void, FrameworkError> set_focus() override;

    const WindowSettings& settings() const { return m_settings; }
    bool visible() const { return m_visible; }
    bool focused() const { return m_focused; }
    bool minimized() const { return m_minimized; }

private:
    WindowSettings m_settings;
    bool m_visible;
    bool m_focused;
    bool m_minimized = false;
};

struct EmittedEvent {
    std::string event;
    std::string payload_json;
};

struct Options {
    bool tray_host_present = true;
    // A failure the tray creation answers, to stand for a desktop that refuses it.
    std::optional<std::string> tray_failure;
    // A failure the window creation answers.
    std::optional<std::string> window_failure;
    // Where the framework's own messages go; standard error when null.
    std::ostream* errors = nullptr;
};

class HeadlessApplication;

class HeadlessApp final : public App {
public:
    Window* get_window(std::string_view label) override;
    void exit(int code) override;
    Result<void, FrameworkError> create_tray(std::vector<MenuItem> items, TrayMenuHandler handler, bool with_icon) override;
    bool tray_host_present() override { return m_options.tray_host_present; }
    void emit(std::string_view event, std::string payload_json) override;
    void post(std::function<void()> task) override;

    // What tests look at.
    HeadlessWindow* window(std::string_view label);
    const std::vector<MenuItem>& tray_items() const { return m_tray_items; }
    bool has_tray() const { return m_has_tray; }
    std::vector<EmittedEvent> events() const;

    // What a user would do. Main thread (inside a posted task) only.
    void request_close(std::string_view label);
    void choose_tray_item(std::string_view id);
    // Calls a window command as the page would; the reply comes back through the callback.
    void invoke(std::string command, std::string args_json, std::function<void(Result<std::string, std::string>)> reply);

private:
    friend class HeadlessApplication;
    Options m_options;
    Builder m_builder;
    std::vector<std::unique_ptr<HeadlessWindow>> m_windows;
    std::vector<MenuItem> m_tray_items;
    TrayMenuHandler m_tray_handler;
    bool m_has_tray = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<EmittedEvent> m_events;
    std::optional<int> m_exit_code;
};

class HeadlessApplication final : public Application {
public:
    HeadlessApplication(Builder builder, AppContext context, Options options);
    App& handle() override { return m_app; }
    HeadlessApp& app() { return m_app; }
    // Creates the windows, runs the set-up step, then runs posted tasks until exit is asked for.
    int run() override;

private:
    std::ostream& errors();

    HeadlessApp m_app;
    AppContext m_context;
};

// A framework that builds HeadlessApplication objects; the last one built is kept for the test.
struct Recorder {
    HeadlessApplication* last = nullptr;
};
Framework framework(Options options, std::shared_ptr<Recorder> recorder);

}
