// The window tests' probe: the desktop agent as shipped (its library, the GTK host, the embedded
// front end), started with a check of its own running window. Once the page has loaded it calls a
// command through the page's bridge, receives a pushed event, takes a snapshot, asks the window to
// close, uses the tray's "show" and "quit", and writes what it saw into the folder named by its
// first argument. The echo command it answers exists in this program only; the agent has none.
//
//     tessarine_window_probe <report folder>
//
// With TESSARINE_PROBE_HOLD_SETUP set, the agent's set-up waits until the loaded page has sent a
// command, so the window is seen to show its page and hold that command while the agent starts;
// set to "stop", the program is also sent SIGTERM before the set-up goes on.

#include "lib.hpp"
#include "runtime.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gref.hpp"
#include "shell/gtk/host.hpp"
#include "window/system_opener.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessarine {
namespace {

using shell::gtk::GRef;

constexpr std::string_view echo_command = "selftest_echo";
constexpr int dbus_timeout_ms = 500;

long long unix_time_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Probe {
    window::App* app = nullptr;
    GtkWindow* gtk_window = nullptr;
    WebKitWebView* view = nullptr;
    std::filesystem::path dir;
    std::ofstream report;
    std::optional<long long> shown_at;
    // When the window system was opened, the window made, the page's load began and committed.
    long long host_started_at = 0;
    long long windows_made_at = 0;
    long long load_started_at = 0;
    long long load_committed_at = 0;
    bool started = false;
    int step = 0;
    bool tray_host = false;
    std::chrono::steady_clock::time_point tray_deadline {};
    // The hold on the agent's set-up, when the run asks for one.
    std::optional<std::string> hold;
    std::promise<void> release;
    bool released = false;
    void release_setup()
    {
        if (!released) {
            released = true;
            release.set_value();
        }
    }
};

// Whether the watcher lists a tray item of this process. The tray icon registers itself
// asynchronously; a process that quits before the watcher got the call leaves no item behind.
bool tray_item_registered()
{
    GError* error = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, dbus_timeout_ms, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    // Items are named by their bus name, alone or followed by their object path.
    std::string_view own = g_dbus_connection_get_unique_name(bus.get());
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    for (const gchar* item = nullptr; !found && g_variant_iter_next(&iter, "&s", &item);)
        found = std::string_view(item).starts_with(own);
    g_variant_unref(value);
    g_variant_unref(reply);
    return found;
}

constexpr const char* page_probe = R"js(
const bridge = window.__TESSARINE__;
for (let i = 0; i < 200 && !document.querySelector('nav'); i++)
  await new Promise((resolve) => setTimeout(resolve, 25));
window.__probeEvents = [];
await bridge.listen('agent-notification', (e) => window.__probeEvents.push(e.payload));
const early = [];
await bridge.listen('probe-early', (e) => early.push(e.payload));
const echo = await bridge.invoke('selftest_echo', { request: { text: 'caf\u00e9 "quoted" </script>' } });
let unknown = null;
try { await bridge.invoke('no_such_command'); } catch (error) { unknown = error; }
return JSON.stringify({
  title: document.title,
  navigation: document.querySelector('nav')?.getAttribute('aria-label') ?? null,
  echo,
  unknown,
  unknownIsText: typeof unknown === 'string',
  early,
});
)js";

// Installed before the page's own scripts: notes when the frame (the navigation and the trading
// indicator) first stands in the document, when the frame after that begins, and when that frame
// has been drawn (the first task after it), in milliseconds since the page's start.
constexpr const char* frame_watch_script = R"js((() => {
  const times = {};
  window.__probeFrame = times;
  const frame = () => document.querySelector('nav') && document.querySelector('.trading-indicator');
  const seen = () => {
    if (times.dom !== undefined || !frame()) return false;
    times.dom = performance.now();
    requestAnimationFrame(() => {
      times.frame = performance.now();
      setTimeout(() => { times.painted = performance.now(); });
    });
    return true;
  };
  const observer = new MutationObserver(() => { if (seen()) observer.disconnect(); });
  observer.observe(document, { childList: true, subtree: true });
})();)js";

// Answers the page's own times once its frame has been drawn: its start, its file's arrival, the
// parse's end, the first painted content (as the page reports it), the frame's times from the watch.
constexpr const char* frame_probe = R"js(
for (let i = 0; i < 1000 && window.__probeFrame && window.__probeFrame.painted === undefined; i++)
  await new Promise((resolve) => setTimeout(resolve, 10));
const times = window.__probeFrame ?? {};
const at = (t) => (t === undefined || t === 0 ? 0 : Math.round((performance.timeOrigin + t) * 1e6));
const navigation = performance.getEntriesByType('navigation')[0];
const painted = performance.getEntriesByName('first-contentful-paint')[0];
return [
  ['page_started_at_ns', Math.round(performance.timeOrigin * 1e6)],
  ['page_response_at_ns', at(navigation?.responseEnd)],
  ['dom_interactive_at_ns', at(navigation?.domInteractive)],
  ['first_content_painted_at_ns', at(painted?.startTime)],
  ['frame_in_document_at_ns', at(times.dom)],
  ['frame_begun_at_ns', at(times.frame)],
  ['frame_shown_at_ns', at(times.painted)],
].map(([name, value]) => `${name}=${value}`).join('\n');
)js";

// Sent while the agent's set-up is held: the window must keep the command until the agent runs.
constexpr const char* early_probe = R"js(
window.__probeEarly = window.__TESSARINE__.invoke('get_agent_status')
  .then((answer) => JSON.stringify(answer), (error) => 'error: ' + String(error));
return 'sent';
)js";

constexpr const char* early_answer_probe = R"js(
return await window.__probeEarly;
)js";

constexpr const char* event_probe = R"js(
for (let i = 0; i < 200 && window.__probeEvents.length === 0; i++)
  await new Promise((resolve) => setTimeout(resolve, 25));
return JSON.stringify(window.__probeEvents);
)js";

void probe_step(Probe* probe);

void finish_script(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    GRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
    const char* label = probe->step == 2 ? "page" : probe->step == 3 ? "event" : "early";
    if (!value) {
        probe->report << label << "_error=" << (error ? error->message : "unknown") << '\n';
        g_clear_error(&error);
    } else {
        char* text = jsc_value_to_string(value.get());
        probe->report << label << '=' << text << '\n';
        g_free(text);
    }
    probe->report.flush();
    probe_step(probe);
}

void finish_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        probe->report << "snapshot_error=" << (error ? error->message : "unknown") << '\n';
        g_clear_error(&error);
    } else {
        auto path = (probe->dir / "window.png").string();
        auto status = cairo_surface_write_to_png(surface, path.c_str());
        probe->report << "snapshot=" << (status == CAIRO_STATUS_SUCCESS ? path : "write failed") << '\n';
        cairo_surface_destroy(surface);
    }
    probe_step(probe);
}

void finish_frame(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    GRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
    char* text = value ? jsc_value_to_string(value.get()) : nullptr;
    std::ofstream(probe->dir / "times.txt", std::ios::app) << (text ? text : "frame_shown_at_ns=0") << '\n';
    g_free(text);
    probe_step(probe);
}

void probe_step(Probe* probe)
{
    auto& app = *probe->app;
    switch (++probe->step) {
    case 1:
        // Sent before the page listens for them: the page gets them once it does.
        app.emit("probe-early", R"({"n":1})");
        app.emit("probe-early", R"({"n":2})");
        webkit_web_view_call_async_javascript_function(probe->view, frame_probe, -1, nullptr, nullptr, nullptr, nullptr, finish_frame, probe);
        return;
    case 2:
        probe->report << "title=" << gtk_window_get_title(probe->gtk_window) << '\n';
        probe->report << "visible=" << gtk_widget_get_visible(GTK_WIDGET(probe->gtk_window)) << '\n';
        webkit_web_view_call_async_javascript_function(probe->view, page_probe, -1, nullptr, nullptr, nullptr, nullptr, finish_script, probe);
        return;
    case 3: {
        // Pushed from another thread, as the notification forwarder does.
        std::thread([&app] {
            app.emit("agent-notification",
                R"({"id":"self-test","level":"INFO","title":"Self test","message":"<b>not markup</b> \" \\ \u2028","actionRoute":null,"actionLabel":null,"occurredAt":"2026-01-01T00:00:00Z"})");
        }).join();
        webkit_web_view_call_async_javascript_function(probe->view, event_probe, -1, nullptr, nullptr, nullptr, nullptr, finish_script, probe);
        return;
    }
    case 4:
        if (probe->hold) {
            webkit_web_view_call_async_javascript_function(probe->view, early_answer_probe, -1, nullptr, nullptr, nullptr, nullptr, finish_script, probe);
            return;
        }
        probe_step(probe);
        return;
    case 5:
        webkit_web_view_get_snapshot(probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, finish_snapshot, probe);
        return;
    case 6: {
        probe->tray_host = app.tray_host_present();
        probe->report << "tray_host=" << probe->tray_host << '\n';
        // The close request reaches the window as the window manager's would, from the loop.
        gtk_window_close(probe->gtk_window);
        g_timeout_add(300, +[](gpointer data) -> gboolean {
            probe_step(static_cast<Probe*>(data));
            return G_SOURCE_REMOVE;
        }, probe);
        return;
    }
    case 7: {
        bool exists = app.get_window("main") != nullptr;
        probe->report << "after_close_exists=" << exists << '\n';
        if (exists)
            probe->report << "after_close_visible=" << gtk_widget_get_visible(GTK_WIDGET(probe->gtk_window)) << '\n';
        lib::tray_menu_event(app, "show");
        if (exists)
            probe->report << "after_show_visible=" << gtk_widget_get_visible(GTK_WIDGET(probe->gtk_window)) << '\n';
        // With a tray host, quit only once the tray item is registered (or after a generous wait).
        probe->tray_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        g_timeout_add(50, +[](gpointer data) -> gboolean {
            auto* waiting = static_cast<Probe*>(data);
            if (waiting->tray_host && !tray_item_registered() && std::chrono::steady_clock::now() < waiting->tray_deadline)
                return G_SOURCE_CONTINUE;
            probe_step(waiting);
            return G_SOURCE_REMOVE;
        }, probe);
        return;
    }
    case 8:
        if (probe->tray_host)
            probe->report << "tray_registered=" << tray_item_registered() << '\n';
        probe->report << "quit" << std::endl;
        lib::tray_menu_event(app, "quit");
        return;
    default:
        return;
    }
}

gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    if (!probe->shown_at)
        probe->shown_at = unix_time_ns();
    return FALSE;
}

// The page's command is on its way (the reply to the script follows the script's messages): the
// agent's set-up may go on, once the stop asked for has reached the window.
void finish_early(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    GRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
    if (!value)
        std::ofstream(probe->dir / "hold.txt", std::ios::app) << "early_error=1\n";
    if (*probe->hold != "stop") {
        probe->release_setup();
        return;
    }
    std::raise(SIGTERM);
    // The stop hides the window and ends the loop; the set-up goes on while the program stops.
    g_timeout_add(10, +[](gpointer pending) -> gboolean {
        auto* waiting = static_cast<Probe*>(pending);
        if (gtk_widget_get_visible(GTK_WIDGET(waiting->gtk_window)))
            return G_SOURCE_CONTINUE;
        waiting->release_setup();
        return G_SOURCE_REMOVE;
    }, probe);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* probe = static_cast<Probe*>(data);
    if (event == WEBKIT_LOAD_STARTED && !probe->load_started_at)
        probe->load_started_at = unix_time_ns();
    if (event == WEBKIT_LOAD_COMMITTED && !probe->load_committed_at)
        probe->load_committed_at = unix_time_ns();
    if (event != WEBKIT_LOAD_FINISHED || probe->started)
        return;
    probe->started = true;
    if (probe->hold) {
        webkit_web_view_call_async_javascript_function(view, early_probe, -1, nullptr, nullptr, nullptr, nullptr, finish_early, probe);
        if (*probe->hold == "stop")
            return;
    }
    // Times for the start-up benchmark, in nanoseconds since 1970.
    std::ofstream(probe->dir / "times.txt")
        << "host_started_at_ns=" << probe->host_started_at << '\n'
        << "windows_made_at_ns=" << probe->windows_made_at << '\n'
        << "window_shown_at_ns=" << probe->shown_at.value_or(0) << '\n'
        << "load_started_at_ns=" << probe->load_started_at << '\n'
        << "load_committed_at_ns=" << probe->load_committed_at << '\n'
        << "page_loaded_at_ns=" << unix_time_ns() << '\n';
    probe->report.open(probe->dir / "report.txt");
    probe_step(probe);
}

// Finds the window the host built (a top-level window holding the web view) and follows it. Runs
// before the event loop turns, so the page has neither loaded nor painted yet.
bool attach(Probe& probe, window::App& app)
{
    probe.app = &app;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* candidate = GTK_WINDOW(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(candidate));
        if (child && WEBKIT_IS_WEB_VIEW(child)) {
            probe.gtk_window = candidate;
            probe.view = WEBKIT_WEB_VIEW(child);
        }
    }
    g_list_free(toplevels);
    if (!probe.view)
        return false;
    g_signal_connect(probe.gtk_window, "map-event", G_CALLBACK(on_first_map), &probe);
    g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load_changed), &probe);
    // The page's load has been asked for but its document is made only once the content process
    // runs and the page's file has arrived, so the watch is in place before it.
    auto* watch = webkit_user_script_new(frame_watch_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(probe.view), watch);
    webkit_user_script_unref(watch);
    return true;
}

}
}

int main(int argc, char** argv)
{
    using namespace tessarine;
    if (argc != 2) {
        std::cerr << "usage: tessarine_window_probe <report folder>\n";
        return 2;
    }
    runtime::tune_allocator();
    // Lives to the end of the process: the host's signals may still reach it while the loop ends.
    static Probe probe;
    probe.dir = argv[1];
    if (const char* hold = std::getenv("TESSARINE_PROBE_HOLD_SETUP"))
        probe.hold = hold;

    auto host = shell::gtk::framework({});
    window::Framework probed = [host](window::Builder builder, window::AppContext context)
        -> Result<std::unique_ptr<window::Application>, window::FrameworkError> {
        if (probe.hold) {
            builder.setup = [agent = std::move(builder.setup)](window::App& app) {
                bool released = probe.release.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
                std::ofstream(probe.dir / "hold.txt", std::ios::app) << "setup_released_by_page=" << released << '\n';
                return agent(app);
            };
        }
        builder.invoke_handler = [agent = std::move(builder.invoke_handler)](window::App& app, window::Invocation invocation) {
            if (invocation.command == echo_command) {
                invocation.reply(std::move(invocation.args_json));
                return;
            }
            agent(app, std::move(invocation));
        };
        probe.host_started_at = unix_time_ns();
        TRY_ASSIGN(auto application, host(std::move(builder), std::move(context)));
        probe.windows_made_at = unix_time_ns();
        if (!attach(probe, application->handle()))
            return std::unexpected(window::FrameworkError {"the probe found no window holding the page"});
        return application;
    };

    int code = lib::app_main(lib::RunOptions {
        .framework = std::move(probed),
        .context = shell::app_context,
        .opener = std::make_shared<window::SystemOpener>(),
    });
    std::fflush(nullptr);
    std::_Exit(code);
}
