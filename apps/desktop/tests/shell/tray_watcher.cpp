/*
 * Starts a dbus-daemon on a socket in the given folder, connects to it and answers there as
 * org.kde.StatusNotifierWatcher, keeping the names of the items that register. The constructor
 * connects and registers on the caller's thread; a second thread then runs the GLib loop that
 * answers calls. The mutex guards the item list, which both threads use, while the other fields
 * the loop needs are set before its thread starts. The destructor ends the loop and joins the
 * thread before releasing the connection and stopping the daemon.
 */
#include "tray_watcher.hpp"

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tessarine::testing {

namespace {

// GDBus checks incoming calls against this description, so the handlers below see only declared
// members with matching argument types.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}

struct TrayWatcher::State {
    std::string address;
    // 0 means there is no process to stop; kill with 0 would signal the test's own process group.
    pid_t daemon = 0;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::thread thread;
    bool ready = false;
    mutable std::mutex mutex;
    // Grows with each registration and never shrinks: an item registered twice is listed twice,
    // and one whose program has ended stays.
    std::vector<std::string> items;

    static void call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::scoped_lock lock(state->mutex);
            // A bare object path gets the caller's bus name in front: ":1.7" and "/Item" become
            // ":1.7/Item". Anything else is kept as sent.
            state->items.push_back(service && *service == '/' ? std::string(sender) + service : std::string(service ? service : ""));
        }
        // Hosts that register are answered too, though not recorded, since the caller may be
        // waiting for the reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        std::string_view which(name);
        if (which == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (which == "ProtocolVersion")
            return g_variant_new_int32(0);
        GVariantBuilder builder;
        // With the type given up front, a list without items still ends as a valid empty array.
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        std::scoped_lock lock(state->mutex);
        for (const auto& item : state->items)
            g_variant_builder_add(&builder, "s", item.c_str());
        return g_variant_builder_end(&builder);
    }
};

// Does not throw when the bus cannot be set up; ready() then stays false.
TrayWatcher::TrayWatcher(const std::filesystem::path& folder) : m_state(std::make_unique<State>())
{
    auto socket = folder / "session-bus";
    m_state->address = "unix:path=" + socket.string();
    std::string program = "dbus-daemon";
    std::string config = "--config-file=/usr/share/dbus-1/session.conf";
    std::string address = "--address=" + m_state->address;
    // Keeps the daemon in the spawned process, so the stored pid is the one to watch and stop.
    std::string nofork = "--nofork";
    char* argv[] = {program.data(), config.data(), address.data(), nofork.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon outlives this call and would otherwise hold the test's inheritable files and
    // pipes open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int spawned = posix_spawnp(&m_state->daemon, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return;
    m_state->context = g_main_context_new();
    m_state->loop = g_main_loop_new(m_state->context, FALSE);
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration. Without this they would wait in the global context, which the loop below does
    // not run.
    g_main_context_push_thread_default(m_state->context);
    GError* error = nullptr;
    // The socket file appears before the daemon listens on it, and a loaded machine may take a
    // while to start it: connect until it answers or the daemon is gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!m_state->connection && std::chrono::steady_clock::now() < deadline) {
        // 0 means still running. Any other answer means there is no child left to signal, so the
        // pid is forgotten.
        if (waitpid(m_state->daemon, nullptr, WNOHANG) != 0) {
            m_state->daemon = 0;
            break;
        }
        g_clear_error(&error);
        if (std::filesystem::exists(socket))
            m_state->connection = g_dbus_connection_new_for_address_sync(m_state->address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        if (!m_state->connection)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_state->connection) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable {State::call, State::property, nullptr, {}};
        g_dbus_connection_register_object(m_state->connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
            m_state.get(), nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The name is asked for after the object is registered, so a program that sees the name
        // finds the object behind it.
        GVariant* owned = g_dbus_connection_call_sync(m_state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (owned) {
            m_state->ready = true;
            g_variant_unref(owned);
        }
    }
    g_clear_error(&error);
    // A context belongs to one thread at a time, so it is given up here before the loop's thread
    // takes it.
    g_main_context_pop_thread_default(m_state->context);
    m_state->thread = std::thread([state = m_state.get()] {
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        g_main_context_pop_thread_default(state->context);
    });
}

TrayWatcher::~TrayWatcher()
{
    if (m_state->loop) {
        // Asked of the loop's own thread, so a loop that has not started yet still ends.
        g_main_context_invoke(m_state->context, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_state->loop);
        if (m_state->thread.joinable())
            m_state->thread.join();
        if (m_state->connection)
            g_object_unref(m_state->connection);
        g_main_loop_unref(m_state->loop);
        g_main_context_unref(m_state->context);
    }
    if (m_state->daemon > 0) {
        kill(m_state->daemon, SIGTERM);
        // Waits for the daemon to end, so no zombie process is left behind.
        waitpid(m_state->daemon, nullptr, 0);
    }
}

bool TrayWatcher::ready() const { return m_state->ready; }
const std::string& TrayWatcher::bus_address() const { return m_state->address; }

std::vector<std::string> TrayWatcher::registered_items() const
{
    // The copy is made under the lock, so the caller can use it while more items arrive.
    std::scoped_lock lock(m_state->mutex);
    return m_state->items;
}

std::vector<std::string> TrayWatcher::registered_items(std::size_t count, std::chrono::milliseconds limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto items = registered_items();
        // The list is read before the time is checked, so even a zero limit gives one look. The
        // result may hold fewer than count items, and the wait may overrun the limit by about one
        // 20 ms pause.
        if (items.size() >= count || std::chrono::steady_clock::now() > deadline)
            return items;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}
