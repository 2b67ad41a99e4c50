/*
 * Shows the application's windows with GTK and WebKit and carries traffic between page and
 * application. A page call arrives in on_invoke, is held until set-up has ended, goes to the
 * builder's handler, and its answer comes back to the main thread as a posted task; events go out
 * through emit in the same way. Set-up runs on its own thread beside the main loop, and run joins
 * that thread before it returns. The host also serves the embedded files, reloads a page whose
 * process ended and looks after the tray icon.
 */
#include "shell/gtk/host.hpp"
#include "shell/gtk/gref.hpp"

#include "platform/paths.hpp"
#include "shell/context.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "window/assets.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

namespace tessarine::shell::gtk {

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::shell::gtk";
// These three names are repeated in bridge_script and in the signal details in create_windows, so
// a change must be made in all three places.
constexpr const char* invoke_handler_name = "tessarineInvoke";
constexpr const char* open_handler_name = "tessarineOpen";
constexpr const char* problem_handler_name = "tessarinePageProblem";
constexpr std::size_t max_problem_text = 2000; // a page cannot flood the log with one report
constexpr int dbus_timeout_ms = 500; // the tray host question is asked while a close is handled
// A page whose content process keeps ending is not reloaded for ever: after this many ends within
// the period the window shows a plain page instead.
constexpr std::size_t web_process_end_limit = 3;
constexpr auto web_process_end_period = std::chrono::minutes(1);

// Installed in the page before its own scripts: the bridge to the agent's window commands and
// events, and the rule that sends some link clicks to the system's default handler.
constexpr const char* bridge_script = R"js((() => {
  // The page's theme before its first paint; the front end itself keeps it from then on.
  try {
    if (localStorage.getItem('theme') === 'light') document.documentElement.setAttribute('data-theme', 'light');
  } catch {}
  const handlers = new Map();
  // Events that came before the page listened for them (the agent may report something while the
  // page starts), kept in order for the first listener of their name.
  const early = new Map();
  const earlyLimit = 100;
  const bridge = {
    invoke(command, args) {
      return window.webkit.messageHandlers.tessarineInvoke
        .postMessage({ command: String(command), args: args === undefined ? null : args })
        .then((answer) => {
          if (!answer.ok) throw answer.error;
          try {
            return JSON.parse(answer.json);
          } catch {
            throw 'the agent answered with text that is not JSON';
          }
        });
    },
    listen(event, callback) {
      const name = String(event);
      if (!handlers.has(name)) handlers.set(name, new Set());
      const entry = (e) => callback(e);
      handlers.get(name).add(entry);
      const kept = early.get(name);
      early.delete(name);
      if (kept) queueMicrotask(() => {
        for (const e of kept) {
          if (!handlers.get(name)?.has(entry)) return;
          try { entry(e); } catch (error) { console.error(error); }
        }
      });
      return Promise.resolve(() => { handlers.get(name)?.delete(entry); });
    },
    __emit(event, payloadText) {
      const payload = JSON.parse(payloadText);
      if (!handlers.get(event)?.size) {
        const kept = early.get(event) ?? [];
        if (kept.length < earlyLimit) kept.push({ event, payload });
        early.set(event, kept);
        return;
      }
      for (const callback of [...(handlers.get(event) ?? [])]) {
        try { callback({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, '__TESSARINE__', { value: Object.freeze(bridge) });
  // Script errors and refused content go to the agent's log, where they can be found later.
  const report = (kind, detail) => {
    try { window.webkit.messageHandlers.tessarinePageProblem.postMessage({ kind, detail: String(detail) }); } catch {}
  };
  window.addEventListener('error', (e) => report('script error', `${e.message} (${e.filename}:${e.lineno})`));
  window.addEventListener('unhandledrejection', (e) => report('unhandled rejection', e.reason instanceof Error ? e.reason.message : JSON.stringify(e.reason)));
  window.addEventListener('securitypolicyviolation', (e) => report('security policy violation', `${e.violatedDirective} ${e.blockedURI}`), true);
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link || !(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    window.webkit.messageHandlers.tessarineOpen.postMessage(url.href);
  });
})();)js";

// The origin the page is loaded from: the embedded assets, or a development server.
std::string page_origin(const Options& options)
{
#ifdef TESSARINE_DEVELOPMENT_SERVER
    // This address replaces the whole page address: create_windows loads it as it stands, without
    // adding the window's entry file.
    if (options.development_server)
        return *options.development_server;
#else
    (void)options;
#endif
    return std::string(origin);
}

// The pattern of pages that get the bridge script. Patterns name no port, so a development
// server's "http://127.0.0.1:1420/" becomes "http://127.0.0.1/*".
std::string script_pattern(std::string_view page)
{
    auto host_start = page.find("://");
    if (host_start == std::string_view::npos)
        return std::string(page) + "*";
    host_start += 3;
    auto host_end = page.find('/', host_start);
    auto authority = page.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos : host_end - host_start);
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos)
        authority = authority.substr(0, colon);
    return std::string(page.substr(0, host_start)) + std::string(authority) + "/*";
}

bool in_origin(const char* uri, std::string_view page)
{
    return uri && std::string_view(uri).starts_with(page);
}

std::string web_process_end_text(WebKitWebProcessTerminationReason reason)
{
    // The sentence goes both into the log and, through stop_page, into the plain page, so it must
    // read well to a user. A reason without a case of its own gets the neutral wording.
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "The window's content process crashed.";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "The window's content process ran out of memory.";
    default:
        return "The window's content process was ended.";
    }
}

std::string html_escaped(std::string_view text)
{
    // Going byte by byte suits UTF-8, because the four escaped characters are ASCII and do not
    // occur inside a longer character. The double quote matters for stop_page, which puts an
    // address into a double-quoted attribute; a single quote passes unchanged, so the result does
    // not suit an attribute in single quotes.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Shown when the content process keeps ending: the reason and a link that loads the page again.
// It needs no script, and its policy allows none.
std::string stop_page(std::string_view reason, std::string_view entry_uri)
{
    // The text spells out "three times within a minute", so it must change together with
    // web_process_end_limit and web_process_end_period. The policy refuses everything but inline
    // style, so the page can load no image, font or script.
    return R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)"
           R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">)"
           R"(<title>Tessarine</title><style>)"
           R"(body{font:15px/1.5 system-ui,sans-serif;margin:0;padding:48px;color:#1d2330;background:#f5f6f8})"
           R"(h1{font-size:20px;margin:0 0 12px}main{max-width:560px})"
           R"(a.reload{display:inline-block;margin-top:8px;padding:8px 20px;border-radius:6px;background:#1f4fb8;color:#fff;text-decoration:none;font-weight:600})"
           R"(a.reload:focus{outline:3px solid #7aa2f7;outline-offset:2px})"
           R"(</style></head><body><main><h1>The window stopped showing the agent</h1><p id="reason">)"
        + html_escaped(reason)
        + R"( It ended three times within a minute, so the window no longer reloads it by itself.</p>)"
          R"(<p>The agent keeps running in the background.</p><a class="reload" href=")"
        + html_escaped(entry_uri) + R"(">Reload</a></main></body></html>)";
}

class GtkHost;

// Ties a label to its GTK window and web view. It holds plain pointers without references of its
// own, so they are good only until the window is destroyed, when on_destroy removes the handle
// from the host's list. The two public members are the recovery state that the host's web view
// callbacks read and change.
class GtkWindowHandle final : public window::Window {
public:
    GtkWindowHandle(std::string label, GtkWindow* gtk_window, WebKitWebView* view, std::string entry_uri)
        : m_label(std::move(label)), m_window(gtk_window), m_view(view), m_entry_uri(std::move(entry_uri)) {}
    std::string_view label() const override { return m_label; }
    Result<void, window::FrameworkError> show() override
    {
        gtk_widget_show(GTK_WIDGET(m_window));
        // A minimized window stays minimized when it is merely shown, so it is restored as well;
        // for other windows this changes nothing.
        gtk_window_deiconify(m_window);
        return {};
    }
    Result<void, window::FrameworkError> hide() override
    {
        gtk_widget_hide(GTK_WIDGET(m_window));
        return {};
    }
    Result<void, window::FrameworkError> minimize() override
    {
        gtk_window_iconify(m_window);
        return {};
    }
    Result<void, window::FrameworkError> set_focus() override
    {
        // Raises the window as well as asking for the focus, and shows it first if it is hidden.
        gtk_window_present(m_window);
        return {};
    }
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    const std::string& entry_uri() const { return m_entry_uri; }

    // When the content process ended recently, and whether the plain page stands in for the page.
    std::deque<std::chrono::steady_clock::time_point> web_process_ends;
    bool showing_stop_page = false;

private:
    std::string m_label;
    GtkWindow* m_window;
    WebKitWebView* m_view;
    std::string m_entry_uri;
};

// Answers one page call exactly once, on the main thread, whichever thread replies.
class PendingReply {
public:
    // WebKit's signal handler returns long before the answer may exist, so a reference to both
    // objects is taken here and given back in the destructor.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply()
    {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    // A copy would give back the same two references a second time.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Result<std::string, std::string>& result)
    {
        // The first caller wins. The command's own answer and the fallback posted by Guard in
        // on_invoke can both arrive here, and WebKit must get one reply per message.
        if (m_answered.exchange(true))
            return;
        // Success and failure both resolve WebKit's promise with an object: ok true with json, or
        // ok false with error. The bridge script turns the second form into an exception for the
        // page's caller.
        GRef<JSCValue> envelope(jsc_value_new_object(m_context, nullptr, nullptr));
        GRef<JSCValue> ok(jsc_value_new_boolean(m_context, result.has_value()));
        jsc_value_object_set_property(envelope.get(), "ok", ok.get());
        // WebKit's strings must be UTF-8, so the bytes are checked first. An empty result is sent
        // as "null", because JSON.parse in the page refuses an empty string.
        if (result && support::utf8::is_valid(*result)) {
            // The answer travels as its JSON text and the page parses it: copying it across as an
            // object costs the web process about four times as much, on every poll of a long list.
            GRef<JSCValue> text(jsc_value_new_string(m_context, result->empty() ? "null" : result->c_str()));
            jsc_value_object_set_property(envelope.get(), "json", text.get());
        } else if (result) {
            // The command succeeded, but its bytes cannot be passed on: the ok set to true above
            // is overwritten with false, so that the page sees an error and not a missing json
            // member.
            GRef<JSCValue> refusal(jsc_value_new_boolean(m_context, FALSE));
            jsc_value_object_set_property(envelope.get(), "ok", refusal.get());
            GRef<JSCValue> text(jsc_value_new_string(m_context, "the agent answered with text that is not JSON"));
            jsc_value_object_set_property(envelope.get(), "error", text.get());
        } else {
            // The error text comes from the command too and gets the same check; a fixed sentence
            // takes the place of bytes that are not UTF-8.
            auto text = support::utf8::is_valid(result.error()) ? result.error() : std::string("the agent's error text is not valid UTF-8");
            GRef<JSCValue> error(jsc_value_new_string(m_context, text.c_str()));
            jsc_value_object_set_property(envelope.get(), "error", error.get());
        }
        webkit_script_message_reply_return_value(m_reply, envelope.get());
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_answered {false};
};

void run_posted(std::function<void()> task);

// Plays both roles the window layer asks for: the App that handlers talk to and the Application
// that is run. Its members have no lock and belong to the main thread. The set-up thread comes in
// through post, exit, emit and create_tray, which hand their work over; get_window and
// tray_host_present read members in place and so belong on the main thread.
class GtkHost final : public window::App, public window::Application {
public:
    // page_origin reads the member m_options, not the parameter that has been moved from. That
    // works because m_options is declared before m_page_origin, and members are initialised in the
    // order of their declaration.
    GtkHost(window::Builder builder, window::AppContext context, Options options)
        : m_builder(std::move(builder)), m_context(std::move(context)), m_options(std::move(options)),
          m_page_origin(page_origin(m_options))
    {
    }

    ~GtkHost() override
    {
        // The bus watch and the timer both carry this object as their data, so they must end
        // before it does. An id of 0 means there is nothing to remove.
        if (m_tray_watch)
            g_bus_unwatch_name(m_tray_watch);
        // check_tray_connection sets the id to 0 when it ends by itself, so a source that is
        // already gone is not removed again.
        if (m_tray_check)
            g_source_remove(m_tray_check);
        if (m_indicator)
            g_object_unref(m_indicator);
    }

    Result<void, window::FrameworkError> create_windows();

    // window::Application
    window::App& handle() override { return *this; }
    int run() override;

    // window::App
    window::Window* get_window(std::string_view label) override
    {
        // The window belongs to m_windows and the pointer dies when on_destroy erases it, so it
        // must not be kept beyond that.
        for (auto& window : m_windows)
            if (window->label() == label)
                return window.get();
        return nullptr;
    }
    void exit(int code) override
    {
        // Posted, so that another thread can ask for the end. The first code stays: exit(0)
        // followed by exit(3) ends with 0.
        post([this, code] {
            if (!m_exit_code) {
                m_exit_code = code;
                // Past the loop's end (while set-up finishes) there is no loop left to quit.
                if (gtk_main_level() > 0)
                    gtk_main_quit();
            }
        });
    }
    Result<void, window::FrameworkError> create_tray(
        std::vector<window::MenuItem> items, window::TrayMenuHandler handler, bool with_icon) override;
    bool tray_host_present() override;
    void emit(std::string_view event, std::string payload_json) override;
    void post(std::function<void()> task) override { run_posted(std::move(task)); }

    void choose_tray_item(std::string_view id)
    {
        // The handler is empty until create_tray_here has made the indicator.
        if (m_tray_handler)
            m_tray_handler(*this, id);
    }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
    static void on_open(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
    static void on_page_problem(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self)
    {
        auto* host = static_cast<GtkHost*>(self);
        // The handle goes together with its widget, so that emit and the lookups no longer find a
        // destroyed window.
        std::erase_if(host->m_windows, [&](const auto& w) { return GTK_WIDGET(w->gtk_window()) == widget; });
    }
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_tray_item(GtkMenuItem* item, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    bool in_app_origin(const char* uri) const { return in_origin(uri, m_page_origin); }

    GtkWindowHandle* window_of(WebKitWebView* view)
    {
        // Gives null once the view's window has been removed, so the callbacks of a view test the
        // result before using it.
        for (auto& window : m_windows)
            if (window->view() == view)
                return window.get();
        return nullptr;
    }

    GtkWindowHandle* window_of(GtkWidget* widget)
    {
        for (auto& window : m_windows)
            if (GTK_WIDGET(window->gtk_window()) == widget)
                return window.get();
        return nullptr;
    }

    std::string write_tray_icon();
    AppIndicator* make_indicator();
    static gboolean check_tray_connection(gpointer self);
    Result<void, window::FrameworkError> create_tray_here(
        std::vector<window::MenuItem> items, window::TrayMenuHandler handler, bool with_icon);
    void setup_finished(Result<void, TextError> done);

    window::Builder m_builder;
    window::AppContext m_context;
    Options m_options;
    std::string m_page_origin;
    std::vector<std::unique_ptr<GtkWindowHandle>> m_windows;
    WebKitWebContext* m_web_context = nullptr;
    // One owned reference, released in the destructor and replaced by check_tray_connection when
    // the icon has to be made again.
    AppIndicator* m_indicator = nullptr;
    // Whether a StatusNotifier watcher owns its bus name, as last reported by the bus; empty
    // until the first report.
    guint m_tray_watch = 0;
    std::optional<bool> m_tray_watcher_owned;
    window::TrayMenuHandler m_tray_handler;
    // Kept together with the icon's path after the tray is made, because make_indicator builds a
    // replacement from them.
    std::vector<window::MenuItem> m_tray_items;
    std::string m_tray_icon;
    // The timer's id, 0 when no check is due.
    guint m_tray_check = 0;
    // The first counts the checks in all, the second those in a row that found a watcher but no
    // connection.
    int m_tray_checks = 0;
    int m_tray_stalls = 0;
    // Set by the first exit; while it is empty, run returns 0 for a loop that ended without a
    // code.
    std::optional<int> m_exit_code;

    // The set-up step runs on a thread of its own while the window is shown and its page loads;
    // the page's commands wait until it has ended.
    std::thread::id m_main_thread = std::this_thread::get_id();
    std::thread m_setup_thread;
    // Both flags are written by run and setup_finished on the main thread, so they need no lock.
    // After a failed set-up both are false: nothing is running, and commands are still not
    // delivered.
    bool m_setup_running = false;
    bool m_ready = false;
    // When set, it outranks m_exit_code: run prints it and returns the failure code.
    std::optional<std::string> m_setup_failure;
    // Page calls that came before m_ready, each with its arguments and its way to answer;
    // setup_finished empties the list.
    std::vector<std::function<void()>> m_held_invocations;
};

gboolean run_posted_task(gpointer data)
{
    // Takes over the object that run_posted put on the heap, so it is freed after its one run.
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

void run_posted(std::function<void()> task)
{
    // GLib allows this call from another thread. The source joins the default main context, so the
    // task runs later on the thread that turns it and not inside this call. G_PRIORITY_DEFAULT
    // ranks it with ordinary events; the usual idle priority would let redraws go first.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)), nullptr);
}

Result<void, window::FrameworkError> GtkHost::create_windows()
{
    auto data_dir = platform::paths::app_data_dir();
    GRef<WebKitWebsiteDataManager> data_manager;
    if (data_dir) {
        // The page's own storage (the theme choice) lives beside the agent's data.
        auto base = (*data_dir / "webview").string();
        auto cache = (*data_dir / "webview-cache").string();
        data_manager.reset(webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    } else {
        // Without a data folder the page still works, but what it stores lasts only as long as the
        // process.
        data_manager.reset(webkit_website_data_manager_new_ephemeral());
    }
    m_web_context = webkit_web_context_new_with_website_data_manager(data_manager.get());
    std::string scheme_name(scheme);
    // Registered before a view exists, so the first load already finds its handler. The callback
    // gets this object as its data, which ties the host's lifetime to the requests.
    webkit_web_context_register_uri_scheme(m_web_context, scheme_name.c_str(), on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_web_context);
    // WebKit gives a custom scheme no standing by itself: marked as secure it raises no mixed
    // content warnings, and marked as CORS-enabled it can be the target of such requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_name.c_str());
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    GRef<GdkPixbuf> icon;
    // Four bytes per pixel. GdkPixbuf is told only the dimensions and would read past the end of a
    // shorter buffer, so with another size the windows go without an icon.
    if (m_context.icon.rgba.size() == std::size_t(window::Icon::size * window::Icon::size * 4)) {
        // The pixbuf points at the pixels and does not copy them, and no function to free them is
        // given, so they must stay in place and unchanged for as long as a window uses the icon.
        icon.reset(gdk_pixbuf_new_from_data(m_context.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
            window::Icon::size, window::Icon::size, window::Icon::size * 4, nullptr, nullptr));
    }

    // A focused field's caret stays lit instead of blinking: WebKit blinks it for as long as the
    // field has focus (GTK's own fields stop after 10 s without input), and each blink redraws
    // the window, 4% of a core where OpenGL is software. The blink is made one cycle of days
    // rather than turned off: with blinking off, a caret placed soon after the page changed kept a
    // timer firing in the web process at about the same cost. Set before any web process starts.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", G_MAXINT, nullptr);
    for (const auto& settings : m_context.windows) {
        auto* content = webkit_user_content_manager_new();
        // Each signal is connected before its name is registered, so a message cannot arrive while
        // nobody listens for it.
        g_signal_connect(content, "script-message-with-reply-received::tessarineInvoke", G_CALLBACK(on_invoke), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, invoke_handler_name, nullptr);
        g_signal_connect(content, "script-message-received::tessarineOpen", G_CALLBACK(on_open), this);
        webkit_user_content_manager_register_script_message_handler(content, open_handler_name);
        g_signal_connect(content, "script-message-received::tessarinePageProblem", G_CALLBACK(on_page_problem), this);
        webkit_user_content_manager_register_script_message_handler(content, problem_handler_name);
        std::string allowed_origin = script_pattern(m_page_origin);
        const char* allow_list[] = {allowed_origin.c_str(), nullptr};
        // The script goes only into the top frame of pages that match the pattern, and at document
        // start, so window.__TESSARINE__ exists before the page's own scripts ask for it. The
        // plain stop page does not match and gets no bridge.
        auto* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        // The web context and the automation flag can be set only while the view is constructed,
        // hence g_object_new with properties and no setters afterwards.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
            "user-content-manager", content, "is-controlled-by-automation", gboolean(m_options.automation), nullptr));
        // The view holds its own reference by now, so the one from the manager's creation is given
        // back.
        g_object_unref(content);
        auto* web_settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_javascript(web_settings, TRUE);
        webkit_settings_set_enable_developer_extras(web_settings, FALSE);
        // Scripts get no windows of their own; a request that still asks for a new one is refused
        // in on_decide_policy.
        webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        // The default context menu offers reload and inspection, which the agent's page has no use for.
        g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }), nullptr);

        auto* gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(gtk_window, settings.title.c_str());
        gtk_window_set_default_size(gtk_window, settings.width, settings.height);
        GdkGeometry hints {};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        // The mask names only the minimum size, so the other fields of hints are ignored.
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(gtk_window, settings.resizable);
        gtk_window_set_decorated(gtk_window, settings.decorations);
        if (settings.centered)
            gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        if (icon)
            gtk_window_set_icon(gtk_window, icon.get());
        // The window takes over the view's floating reference, so from here on the view lives as
        // long as its window keeps it.
        gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
        g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), this);

        std::string uri = m_page_origin + (m_page_origin == origin ? settings.entry : std::string());
        m_windows.push_back(std::make_unique<GtkWindowHandle>(settings.label, gtk_window, view, uri));
        webkit_web_view_load_uri(view, uri.c_str());
        if (settings.visible) {
            gtk_widget_show_all(GTK_WIDGET(gtk_window));
            if (settings.focused)
                gtk_window_present(gtk_window);
        }
    }
    return {};
}

// The window is on screen before the agent's set-up, which takes seconds: the set-up runs beside the
// loop, and the page's commands are held until it has ended.
int GtkHost::run()
{
    if (m_builder.setup) {
        // Set before the thread starts, so that the wait after gtk_main also covers a set-up that
        // has barely begun.
        m_setup_running = true;
        m_setup_thread = std::thread([this] {
            // A failure has to come back in the result, since an exception that left this thread's
            // function would end the process. The result is posted, so setup_finished changes the
            // host's state on the main thread.
            auto done = m_builder.setup(*this);
            post([this, done = std::move(done)] { setup_finished(done); });
        });
    } else {
        m_ready = true;
    }
    gtk_main();
    // The loop may have been asked to end while set-up still runs, which may be waiting for work
    // of the main thread (the tray): the main context turns until set-up has ended.
    while (m_setup_running)
        g_main_context_iteration(nullptr, TRUE);
    // setup_finished has run by now, and posting it was the thread's last step, so this join has
    // next to nothing to wait for.
    if (m_setup_thread.joinable())
        m_setup_thread.join();
    // A failed set-up decides the exit code even if exit was called with another one.
    if (m_setup_failure) {
        std::cerr << window::setup_failure_text(*m_setup_failure) << '\n';
        return window::setup_failure_exit_code;
    }
    return m_exit_code.value_or(0);
}

void GtkHost::setup_finished(Result<void, TextError> done)
{
    // Cleared on success and failure alike, because run waits for it before it joins the thread.
    m_setup_running = false;
    if (!done) {
        // The agent cannot run: the window goes at once and the process ends with the failure.
        m_setup_failure = done.error().text();
        // Hidden and not destroyed, so the handles in m_windows stay valid until the host itself
        // goes.
        for (auto& window : m_windows)
            gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
        // Dropping a held call destroys its responder, and the Guard inside then posts an error as
        // the answer.
        m_held_invocations.clear();
        if (gtk_main_level() > 0)
            gtk_main_quit();
        return;
    }
    // From here on new commands skip the list. The held ones are moved out of the member before
    // they run, so the loop below walks a list that a command handler cannot change.
    m_ready = true;
    // Commands the page sent while the agent was starting, in the order they came.
    auto held = std::exchange(m_held_invocations, {});
    // The application is already ending, so the held commands are not started; their Guards post
    // an error as the answer instead.
    if (m_exit_code)
        return;
    for (auto& deliver : held)
        deliver();
}

void GtkHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as the empty string.
    auto answer = window::assets::lookup(host->m_context.assets, path ? path : "");
    if (!answer.file) {
        // WebKit makes its own copy of the error, so it is freed right after the call, here and
        // below.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto contents = window::assets::contents(*answer.file);
    if (!contents) {
        log::error(log_target, "an embedded file could not be served", {{"error", contents.error().text()}});
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, contents.error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The text moves to the heap because WebKit reads it after this function has returned. The
    // GBytes points into that string without copying it and deletes it when its last user is done.
    auto* owned = new std::string(std::move(*contents));
    auto size = owned->size();
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, +[](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream has taken a reference of its own, so the text lives as long as the stream.
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), gint64(size)));
    // The content type property wants the bare type: "text/html; charset=utf-8" becomes
    // "text/html". Without a semicolon find returns npos and the whole text stays. The full form
    // goes into the header below.
    std::string mime(answer.content_type.substr(0, answer.content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(answer.content_type).c_str());
    // The policy governs documents, so scripts, styles and images are sent without it.
    if (answer.is_html)
        soup_message_headers_append(headers, "Content-Security-Policy", host->m_context.content_security_policy.c_str());
    // The response takes ownership of the headers, so they must not be freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkHost::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    // Shared, because the responder, the fallback and the posted tasks each need it, and which of
    // them finishes last is not known here.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    auto* main = host->get_window("main");
    auto* view = main ? static_cast<GtkWindowHandle*>(main)->view() : nullptr;
    // The test uses the address that the main window shows at this moment, so a call made while
    // another page is there gets an error and no command runs. TRUE tells WebKit that the message
    // is taken care of.
    if (!view || !host->in_app_origin(webkit_web_view_get_uri(view))) {
        pending->answer(std::unexpected(std::string("window commands are only available to the agent's own page")));
        return TRUE;
    }
    std::string command;
    // JSON null also stands when the page gave no args or when they cannot be written as JSON. A
    // message that is not an object leaves the command name empty as well.
    std::string args_json = "null";
    if (jsc_value_is_object(message)) {
        GRef<JSCValue> name(jsc_value_object_get_property(message, "command"));
        if (name && jsc_value_is_string(name.get())) {
            char* text = jsc_value_to_string(name.get());
            command = text;
            g_free(text);
        }
        GRef<JSCValue> args(jsc_value_object_get_property(message, "args"));
        if (args && !jsc_value_is_undefined(args.get())) {
            if (char* json = jsc_value_to_json(args.get(), 0)) {
                args_json = json;
                g_free(json);
            }
        }
    }
    if (!host->m_builder.invoke_handler) {
        pending->answer(std::unexpected(window::unknown_command_text(command)));
        return TRUE;
    }
    // A dispatcher that drops the call without answering still settles the page's promise.
    struct Guard {
        std::shared_ptr<PendingReply> pending;
        // Runs when the last copy of the responder is gone, on whichever thread that happens, so
        // the answer is posted. The task holds its own pointer because the Guard is gone by the
        // time it runs. After a normal answer this one comes second and PendingReply ignores it.
        ~Guard()
        {
            run_posted([pending = pending] {
                pending->answer(std::unexpected(std::string("the window command ended without an answer")));
            });
        }
    };
    auto guard = std::make_shared<Guard>(pending);
    // Copies of the responder share one Guard, so the fallback waits until none of them is left.
    // The command handler may call it from another thread.
    auto respond = [guard](Result<std::string, std::string> result) {
        run_posted([pending = guard->pending, result = std::move(result)] { pending->answer(result); });
    };
    // The call moves the invocation out, so a delivery can be run only once; the lambda is mutable
    // for that reason.
    auto deliver = [host, invocation = window::Invocation {std::move(command), std::move(args_json), std::move(respond)}]() mutable {
        host->m_builder.invoke_handler(*host, std::move(invocation));
    };
    // The page's promise simply stays pending while set-up runs; setup_finished delivers the call
    // later.
    if (!host->m_ready) {
        host->m_held_invocations.push_back(std::move(deliver));
        return TRUE;
    }
    deliver();
    return TRUE;
}

void GtkHost::on_open(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    auto* value = webkit_javascript_result_get_js_value(message);
    // The page can post a value of another type, and only a string can be an address.
    if (!host->m_builder.opener || !jsc_value_is_string(value))
        return;
    char* url = jsc_value_to_string(value);
    // The page posted the address without waiting for an answer, so a failure can only be logged.
    if (auto opened = host->m_builder.opener->open_url(url); !opened)
        log::warn(log_target, "a link could not be opened", {{"error", opened.error().text()}});
    g_free(url);
}

void GtkHost::on_page_problem(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer)
{
    auto* value = webkit_javascript_result_get_js_value(message);
    // A missing member, or one that is not a string, gives an empty text, so a malformed report is
    // still logged.
    auto text_of = [&](const char* name) {
        std::string text;
        if (!jsc_value_is_object(value))
            return text;
        GRef<JSCValue> member(jsc_value_object_get_property(value, name));
        if (member && jsc_value_is_string(member.get())) {
            char* raw = jsc_value_to_string(member.get());
            text = raw;
            g_free(raw);
        }
        if (text.size() > max_problem_text) {
            // Cut on a character boundary: drop the bytes of a character split by the cut.
            text.resize(max_problem_text);
            // A UTF-8 character has at most four bytes, so a cut leaves at most three bytes of a
            // split one. When the cut falls after two of the three bytes of a character, two turns
            // of the loop remove them.
            for (int i = 0; i < 3 && !support::utf8::is_valid(text); ++i)
                text.pop_back();
        }
        return support::utf8::is_valid(text) ? text : std::string("(not valid UTF-8)");
    };
    log::warn(log_target, "the page reported a problem", {{"kind", text_of("kind")}, {"detail", text_of("detail")}});
}

gboolean GtkHost::on_delete(GtkWidget* widget, GdkEvent*, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    auto* window = host->window_of(widget);
    // FALSE lets GTK go on and destroy the window, after which on_destroy drops its handle.
    if (!window || !host->m_builder.on_window_event)
        return FALSE;
    // The handler can mark the event as prevented; TRUE then stops GTK from destroying the window,
    // which leaves the handler free to hide it instead. This runs inside the close request, so a
    // slow handler holds up the window.
    window::WindowEvent event {window::WindowEventKind::CloseRequested};
    host->m_builder.on_window_event(*host, *window, event);
    return event.close_prevented ? TRUE : FALSE;
}

gboolean GtkHost::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    // The bridge script has already sent links meant for a new window to the opener. What still
    // arrives here is refused, so the host never has to create a second view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        // The window only ever shows the agent's own page (or the plain page that stands in for it);
        // a dropped file or a stray link must not replace it.
        const char* uri = webkit_uri_request_get_uri(request);
        auto* window = host->window_of(view);
        // load_html without a base address shows up as a navigation to about:blank. That address
        // is let through only while the stop page is wanted; at other times it is refused like the
        // rest.
        bool stop_page = window && window->showing_stop_page && uri && std::string_view(uri) == "about:blank";
        if (!host->in_app_origin(uri) && !stop_page) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves the decision to WebKit's default, which also covers the other kinds of
    // decision, such as those about a response.
    return FALSE;
}

void GtkHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    // The flag is cleared when the page has really replaced the stop page and not when the user
    // clicks Reload. The recorded ends are kept, so a process that ends again within the same
    // minute brings the stop page straight back.
    if (event == WEBKIT_LOAD_COMMITTED && host->in_app_origin(webkit_web_view_get_uri(view))) {
        if (auto* window = host->window_of(view))
            window->showing_stop_page = false;
    }
}

// The page's content runs in a process of its own; when that process ends the window would stay
// blank. The page is loaded again, unless the process keeps ending.
void GtkHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    auto* window = host->window_of(view);
    if (!window)
        return;
    std::string why = web_process_end_text(reason);
    auto now = std::chrono::steady_clock::now();
    auto& ends = window->web_process_ends;
    ends.push_back(now);
    // Ends at 0, 20 and 50 seconds are all still here at the third and reach the limit. With ends
    // at 0, 40 and 70 seconds the first is dropped at the third, two remain and the page is loaded
    // again.
    while (!ends.empty() && now - ends.front() > web_process_end_period)
        ends.pop_front();
    if (window->showing_stop_page) {
        // The plain page itself lost its process: nothing more is loaded until the user asks.
        log::warn(log_target, "the window's web content process ended again", {{"reason", why}});
        return;
    }
    if (ends.size() >= web_process_end_limit) {
        log::warn(log_target, "the window's web content process keeps ending; the page is not reloaded",
            {{"reason", why}, {"ends", std::int64_t(ends.size())}});
        // Set before the load starts, because on_decide_policy consults it to let the stop page
        // through.
        window->showing_stop_page = true;
        auto page = stop_page(why, window->entry_uri());
        webkit_web_view_load_html(view, page.c_str(), nullptr);
        return;
    }
    log::warn(log_target, "the window's web content process ended; the page is loaded again", {{"reason", why}});
    // A reload keeps the address the page was on. When the view has no address, or one outside the
    // page's origin, it goes back to the window's entry page.
    const char* current = webkit_web_view_get_uri(view);
    if (host->in_app_origin(current))
        webkit_web_view_reload(view);
    else
        webkit_web_view_load_uri(view, window->entry_uri().c_str());
}

void GtkHost::emit(std::string_view event, std::string payload_json)
{
    // GVariant strings must be UTF-8, and so must the text handed to the page. The check comes
    // before posting, so an event that cannot be sent does not occupy the main loop.
    if (!support::utf8::is_valid(payload_json) || !support::utf8::is_valid(event)) {
        log::warn(log_target, "a window event was dropped because it is not valid UTF-8");
        return;
    }
    // The task runs after this call has returned, so it owns both texts; the caller's view of the
    // event name may be gone by then.
    post([this, event = std::string(event), payload = std::move(payload_json)] {
        for (auto& window : m_windows) {
            // The payload travels as a string argument and is parsed in the page, so no text of
            // it is ever read as script.
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            g_variant_dict_insert(&arguments, "event", "s", event.c_str());
            g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
            // The test in the script makes the call do nothing on a page without the bridge, such
            // as the stop page. No callback is given, so neither the result nor a script error
            // comes back. Ending the dictionary hands its floating value to the call, which takes
            // it over.
            webkit_web_view_call_async_javascript_function(window->view(),
                "if (window.__TESSARINE__) window.__TESSARINE__.__emit(event, payload);", -1,
                g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
}

std::string GtkHost::write_tray_icon()
{
    // The tray takes its icon from a file.
    if (m_context.icon.rgba.size() != std::size_t(window::Icon::size * window::Icon::size * 4))
        return {};
    // Each failure in this method returns an empty path. The tray is then still made, with an
    // empty icon name, just as when no icon was asked for.
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / m_context.identifier;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return {};
    auto path = (folder / "tray-icon.png").string();
    GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(m_context.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        window::Icon::size, window::Icon::size, window::Icon::size * 4, nullptr, nullptr));
    if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr))
        return {};
    return path;
}

AppIndicator* GtkHost::make_indicator()
{
    // Everything comes from members, so check_tray_connection can call this again and get the same
    // icon and menu. The caller owns the reference that is returned.
    auto* indicator = app_indicator_new(m_context.identifier.c_str(), m_tray_icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator)
        return nullptr;
    app_indicator_set_title(indicator, m_context.product_name.c_str());
    auto* menu = gtk_menu_new();
    for (const auto& item : m_tray_items) {
        auto* entry = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        // The item owns this copy of the id and frees it when it goes; on_tray_item reads it back
        // under the same key.
        g_object_set_data_full(G_OBJECT(entry), "tessarine-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // The indicator takes over the menu's floating reference, so the menu is not released here.
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // An indicator starts out passive, which a tray host does not show.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return indicator;
}

// The tray library learns of the watcher and of its own bus connection through two separate
// asynchronous steps; when the watcher is reported first (a loaded machine), it never registers
// the icon and never retries. While a watcher is present and the icon has not connected, the
// indicator is made again.
gboolean GtkHost::check_tray_connection(gpointer self)
{
    constexpr int stalled_checks = 3;  // one second apart: well beyond a normal connection
    constexpr int checks = 120;        // later watchers are found by the library itself
    auto* host = static_cast<GtkHost*>(self);
    gboolean connected = FALSE;
    g_object_get(host->m_indicator, "connected", &connected, nullptr);
    // Ends at the first connection or at check 120, about two minutes in. The id is cleared
    // because returning G_SOURCE_REMOVE destroys the timer, and the destructor must not remove it
    // a second time.
    if (connected || ++host->m_tray_checks >= checks) {
        host->m_tray_check = 0;
        return G_SOURCE_REMOVE;
    }
    // A watcher that is absent or not yet reported sets the count back to 0. If one appears just
    // before check 5, the count is 1, 2 and 3 at checks 5, 6 and 7, and the icon is made again at
    // check 7.
    host->m_tray_stalls = host->m_tray_watcher_owned.value_or(false) ? host->m_tray_stalls + 1 : 0;
    if (host->m_tray_stalls >= stalled_checks) {
        host->m_tray_stalls = 0;
        log::warn(log_target, "the tray icon did not reach the tray host; it is made again");
        // The stuck one keeps a reference of its own: disposing it takes its objects off the
        // bus, so the new one can take their paths.
        g_object_run_dispose(G_OBJECT(host->m_indicator));
        // Swapped only when the new indicator exists, so m_indicator is not left null for the next
        // check.
        if (auto* fresh = host->make_indicator()) {
            g_object_unref(host->m_indicator);
            host->m_indicator = fresh;
        }
    }
    return G_SOURCE_CONTINUE;
}

// Set-up asks for the tray from its own thread; the tray is made on the main thread.
Result<void, window::FrameworkError> GtkHost::create_tray(
    std::vector<window::MenuItem> items, window::TrayMenuHandler handler, bool with_icon)
{
    // On the main thread the path below would wait for itself, since the wait blocks the loop that
    // has to run the task. The thread was noted when the host was constructed, so the host must be
    // constructed on the thread that runs the loop.
    if (std::this_thread::get_id() == m_main_thread)
        return create_tray_here(std::move(items), std::move(handler), with_icon);
    // std::function needs a callable that can be copied and a promise can only be moved, hence the
    // shared pointer.
    auto made = std::make_shared<std::promise<Result<void, window::FrameworkError>>>();
    auto answer = made->get_future();
    post([this, made, items = std::move(items), handler = std::move(handler), with_icon]() mutable {
        made->set_value(create_tray_here(std::move(items), std::move(handler), with_icon));
    });
    // Blocks the calling thread until the main thread has made the tray. This also ends when the
    // loop was asked to quit meanwhile, because run keeps turning the main context until set-up
    // has finished.
    return answer.get();
}

Result<void, window::FrameworkError> GtkHost::create_tray_here(
    std::vector<window::MenuItem> items, window::TrayMenuHandler handler, bool with_icon)
{
    // The path and the items are stored first because make_indicator reads them from the members.
    m_tray_icon = with_icon ? write_tray_icon() : std::string();
    m_tray_items = std::move(items);
    m_indicator = make_indicator();
    if (!m_indicator)
        return fail(window::FrameworkError {"the tray icon could not be created"});
    m_tray_handler = std::move(handler);
    // Started only now, because the check reads m_indicator without testing it for null.
    m_tray_check = g_timeout_add_seconds(1, check_tray_connection, this);
    // Follow the watcher from here on, so a close request need not ask the bus while it waits.
    m_tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<GtkHost*>(self)->m_tray_watcher_owned = true; },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkHost*>(self)->m_tray_watcher_owned = false; },
        this, nullptr);
    return {};
}

// A WebDriver session drives the main window itself: every window it asks for is that one.
void GtkHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host->m_context.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // The version is set only when three numbers are read: "1.4.2" gives 1, 4 and 2, while "1.4"
    // leaves it unset.
    if (std::sscanf(host->m_context.version.c_str(), "%u.%u.%u", &major, &minor, &micro) == 3)
        webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // WebKit expects a view that was constructed as controlled by automation, which create_windows
    // does when the automation option is on. The answer is null once the main window is gone.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
        auto* owner = static_cast<GtkHost*>(data);
        auto* main = owner->get_window("main");
        return main ? static_cast<GtkWindowHandle*>(main)->view() : nullptr;
    }), host);
    log::info(log_target, "a WebDriver session drives the window");
}

void GtkHost::on_tray_item(GtkMenuItem* item, gpointer self)
{
    auto* host = static_cast<GtkHost*>(self);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessarine-id"));
    if (id && host->m_tray_handler)
        host->m_tray_handler(*host, id);
}

bool GtkHost::tray_host_present()
{
    // Tray icons are shown by a StatusNotifier host, which registers through the watcher.
    if (m_tray_watcher_owned)
        return *m_tray_watcher_owned;
    // Reached only before the bus watch has given its first report. The question blocks the
    // calling thread, so the method call is limited to dbus_timeout_ms. A bus that cannot be
    // reached, an error or a timeout counts as no tray host.
    GError* error = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, dbus_timeout_ms, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    // g_variant_get writes a gboolean, which is as wide as an int, so a C++ bool would be too
    // small for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}

window::Framework framework(Options options)
{
    // The returned function can be called more than once: each host gets its own copy of the
    // options, and the captured ones stay as they are.
    return [options = std::move(options)](window::Builder builder, window::AppContext context)
               -> Result<std::unique_ptr<window::Application>, window::FrameworkError> {
        // Unlike gtk_init, this reports a missing display to the caller and does not end the
        // process.
        if (!gtk_init_check(nullptr, nullptr))
            return fail(window::FrameworkError {"the window system could not be opened (no display?)"});
        auto host = std::make_unique<GtkHost>(std::move(builder), std::move(context), options);
        TRY(host->create_windows());
        return host;
    };
}

}
