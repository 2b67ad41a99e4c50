/*
 * Keeps windows, tray and emitted events as plain in-memory state and runs the application's main
 * loop over it. run() builds the windows, calls the set-up step, then takes posted tasks from a
 * queue until an exit code is set. post(), emit() and exit() share one mutex and condition
 * variable with that loop, so other threads may call them. Windows and tray are used without the
 * lock and belong to the thread that runs the tasks.
 */
#include "window/headless.hpp"

#include <iostream>

namespace tessarine::window::headless {

Result<void, FrameworkError> HeadlessWindow::show()
{
    m_visible = true;
    m_minimized = false;
    return {};
}

Result<void, FrameworkError> HeadlessWindow::hide()
{
    m_visible = false;
    // show() does not give the focus back: after a hide, a caller that wants it must also call
    // set_focus().
    m_focused = false;
    return {};
}

Result<void, FrameworkError> HeadlessWindow::minimize()
{
    m_minimized = true;
    m_focused = false;
    return {};
}

Result<void, FrameworkError> HeadlessWindow::set_focus()
{
    m_focused = true;
    return {};
}

Window* HeadlessApp::get_window(std::string_view label) { return window(label); }

HeadlessWindow* HeadlessApp::window(std::string_view label)
{
    for (auto& window : m_windows)
        if (window->label() == label)
            return window.get();
    return nullptr;
}

void HeadlessApp::exit(int code)
{
    std::scoped_lock lock(m_mutex);
    // The first code wins: exit(0) followed by exit(3) makes run() return 0.
    if (!m_exit_code)
        m_exit_code = code;
    m_wake.notify_all();
}

Result<void, FrameworkError> HeadlessApp::create_tray(std::vector<MenuItem> items, TrayMenuHandler handler, bool)
{
    if (m_options.tray_failure)
        return fail(FrameworkError {*m_options.tray_failure});
    m_tray_items = std::move(items);
    m_tray_handler = std::move(handler);
    m_has_tray = true;
    return {};
}

void HeadlessApp::emit(std::string_view event, std::string payload_json)
{
    std::scoped_lock lock(m_mutex);
    m_events.push_back({std::string(event), std::move(payload_json)});
    m_wake.notify_all();
}

void HeadlessApp::post(std::function<void()> task)
{
    std::scoped_lock lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_wake.notify_all();
}

std::vector<EmittedEvent> HeadlessApp::events() const
{
    std::scoped_lock lock(m_mutex);
    return m_events;
}

void HeadlessApp::request_close(std::string_view label)
{
    auto* target = window(label);
    if (!target)
        return;
    WindowEvent event {WindowEventKind::CloseRequested};
    if (m_builder.on_window_event)
        m_builder.on_window_event(*this, *target, event);
    // Read after the handler has run, since the handler can set it to keep the window. The erase
    // matches by address, so just this window goes, and pointers to it are invalid from here on.
    if (!event.close_prevented)
        std::erase_if(m_windows, [&](const auto& w) { return w.get() == target; });
}

void HeadlessApp::choose_tray_item(std::string_view id)
{
    if (m_tray_handler)
        m_tray_handler(*this, id);
}

void HeadlessApp::invoke(std::string command, std::string args_json, std::function<void(Result<std::string, std::string>)> reply)
{
    if (!m_builder.invoke_handler) {
        reply(std::unexpected(unknown_command_text(command)));
        return;
    }
    m_builder.invoke_handler(*this, Invocation {std::move(command), std::move(args_json), std::move(reply)});
}

HeadlessApplication::HeadlessApplication(Builder builder, AppContext context, Options options)
    : m_context(std::move(context))
{
    m_app.m_builder = std::move(builder);
    m_app.m_options = std::move(options);
}

std::ostream& HeadlessApplication::errors() { return m_app.m_options.errors ? *m_app.m_options.errors : std::cerr; }

int HeadlessApplication::run()
{
    if (m_app.m_options.window_failure) {
        errors() << window_failure_text(*m_app.m_options.window_failure) << '\n';
        return setup_failure_exit_code;
    }
    for (const auto& settings : m_context.windows)
        m_app.m_windows.push_back(std::make_unique<HeadlessWindow>(settings));
    if (m_app.m_builder.setup) {
        if (auto done = m_app.m_builder.setup(m_app); !done) {
            errors() << setup_failure_text(done.error().text()) << '\n';
            return setup_failure_exit_code;
        }
    }
    std::unique_lock lock(m_app.m_mutex);
    // An exit code ends the loop even with tasks still queued, and those are not run. If the
    // set-up step already called exit(), no task runs at all.
    while (!m_app.m_exit_code) {
        if (m_app.m_tasks.empty()) {
            // An emit() or a spurious wake-up also ends the wait, so the loop checks the queue and
            // the exit code again.
            m_app.m_wake.wait(lock);
            continue;
        }
        auto task = std::move(m_app.m_tasks.front());
        m_app.m_tasks.pop_front();
        // The task runs unlocked because it may call post(), emit() or exit(), which lock this
        // same non-recursive mutex.
        lock.unlock();
        task();
        lock.lock();
    }
    return *m_app.m_exit_code;
}

Framework framework(Options options, std::shared_ptr<Recorder> recorder)
{
    return [options = std::move(options), recorder = std::move(recorder)](Builder builder, AppContext context)
               -> Result<std::unique_ptr<Application>, FrameworkError> {
        // The options are copied, not moved, so one framework can build several applications.
        auto application = std::make_unique<HeadlessApplication>(std::move(builder), std::move(context), options);
        // The recorder only borrows the pointer: it is valid while the caller keeps the returned
        // application alive.
        if (recorder)
            recorder->last = application.get();
        return application;
    };
}

}
