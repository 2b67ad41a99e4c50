#include "lib.hpp"

#include "app/dispatch.hpp"
#include "cloud/link.hpp"
#include "config.hpp"
#include "connectors/local/bridge/server.hpp"
#include "connectors/local/filechannel/filechannel.hpp"
#include "connectors/local/provisioning/provisioning.hpp"
#include "notifications.hpp"
#include "pairing.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "resync.hpp"
#include "routing/router.hpp"
#include "runtime.hpp"
#include "sources/discord/client.hpp"
#include "sources/registry.hpp"
#include "sources/telegram/client.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>

namespace tessarine::lib {

namespace {

// Where the resources are looked for, and a warning naming those folders for each resource that
// none of them holds: installing a connector, or starting Telegram, would fail on it later.
void log_resource_folders(const support::ResourceFolders& resources)
{
    std::string folders;
    for (const auto& folder : resources.folders())
        folders += (folders.empty() ? "" : ", ") + folder.string();
    log::info(log_target, "resource folders", {{"folders", folders}});
    std::vector<std::filesystem::path> wanted {sources::telegram::tdlib_resource};
    for (const auto* descriptor : connectors::local::platform::all_platforms())
        wanted.push_back(connectors::local::provisioning::packaged_ea_path({}, *descriptor));
    for (const auto& relative : wanted) {
        if (auto found = resources.find(relative); !found)
            log::warn(log_target, "a resource was not found", {{"error", found.error().text()}});
    }
}

struct ContextJob {
    std::function<Result<window::AppContext, TextError>()> build;
    std::optional<Result<window::AppContext, TextError>> result;
};

void* build_context(void* argument)
{
    auto* job = static_cast<ContextJob*>(argument);
    job->result = job->build();
    return nullptr;
}

// Builds the application context on a thread of its own with a large stack. Answers the context,
// or the exit code after the message was written.
std::expected<window::AppContext, int> build_context_on_large_stack(std::function<Result<window::AppContext, TextError>()> build)
{
    ContextJob job {std::move(build), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int status = pthread_attr_setstacksize(&attributes, context_thread_stack_bytes);
    pthread_t thread {};
    if (status == 0)
        status = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(status) << '\n';
        return std::unexpected(window::setup_failure_exit_code);
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::cerr << "the generated application context failed during creation"
                  << (job.result ? ": " + job.result->error().text() : std::string()) << '\n';
        return std::unexpected(window::setup_failure_exit_code);
    }
    return std::move(**job.result);
}

// An error about a file, with the file it is about.
TextError io_error_text(const std::string& message, const std::filesystem::path& path)
{
    return TextError {message + " (" + path.string() + ")"};
}

TextError io_error(const std::filesystem::path& path, const std::error_code& ec) { return io_error_text(ec.message(), path); }

// The data folder's lock, taken before anything else touches the folder. Nothing when the folder
// cannot be resolved or made: the set-up step then stops start-up with that error.
Result<std::optional<platform::instance_lock::InstanceLock>, platform::instance_lock::LockError> lock_data_folder()
{
    using platform::instance_lock::InstanceLock;
    auto data_dir = platform::paths::app_data_dir();
    if (!data_dir || !platform::private_files::create_folder(*data_dir))
        return std::optional<InstanceLock> {};
    // The agent already running comes to the front instead; one that is stopping is waited for,
    // so that quitting and starting again at once leaves an agent running.
    TRY_ASSIGN(auto lock, InstanceLock::acquire_or_show(*data_dir, stopping_agent_wait));
    return std::optional<InstanceLock>(std::move(lock));
}

// The tray's "quit" and SIGTERM: the window goes at once, the agent stops once the loop has ended.
// A later start is no longer shown this window: it waits for the stop to end instead.
void request_stop(window::App& app, int code = 0)
{
    if (auto lock = app.state<platform::instance_lock::InstanceLock>())
        lock->stop_listening();
    if (auto* window = app.get_window("main"))
        (void)window->hide();
    app.exit(code);
}

// The first part of a normal stop, while the loops still run: a cloud batch in flight records the
// service's answer and no new one starts; the bridge takes no new connection and answers the
// requests under way, so a connector is told at once instead of waiting on a stopped loop.
void stop_peer_work(runtime::Runtime& runtime, connectors::local::bridge::BridgeHandle* bridge, const database::Pool& pool)
{
    log::info(log_target, "stopping the agent");
    if (!runtime.stop_gate().close(cloud_answer_wait))
        log::warn(log_target, "the stop cut off a cloud batch before its answer was recorded");
    // A repair of the trade ledger still running is stopped: the quit does not wait for it, nor
    // for the connectors' requests it holds, and the next start repeats it.
    pool.stop_repair();
    if (bridge && !bridge->stop_within(bridge_answer_wait))
        log::warn(log_target, "the stop cut off a connector request before it was answered");
}

// Routes the signals that the last run stored but never routed, before any new message arrives.
void route_stranded_signals(const database::Pool& pool, const notifications::NotificationSender& notifications)
{
    routing::LocalSignalRouter router;
    auto send = [&](notifications::AgentNotification notification) { notifications.send(std::move(notification)); };
    auto report = routing::route_stranded_signals(pool, router, send);
    if (!report) {
        log::warn(log_target, "signals left unrouted by the last run could not be read", {{"error", report.error().text()}});
        return;
    }
    if (report->routed > 0)
        log::info(log_target, "routed signals left unrouted by the last run", {{"signals", std::int64_t(report->routed)}});
    for (const auto& [signal_id, error] : report->failed)
        log::warn(log_target, "local signal was not routed", {{"error", error.text()}, {"signal_id", signal_id}});
}

// The data folder and the database files are the user's alone; those an earlier version left
// readable by others are narrowed.
void narrow_data_files(const std::filesystem::path& data_dir, const std::filesystem::path& database_path)
{
    for (const auto& path : {data_dir, database_path, std::filesystem::path(database_path.string() + "-wal"),
             std::filesystem::path(database_path.string() + "-shm")}) {
        auto narrowed = platform::private_files::restrict_to_owner(path);
        if (!narrowed)
            log::warn(log_target, "the access of a data file could not be narrowed to its owner",
                {{"path", path.string()}, {"error", narrowed.error().message()}});
        else if (*narrowed)
            log::info(log_target, "narrowed the access of a data file to its owner",
                {{"path", path.string()}, {"previous_mode", **narrowed}});
    }
}

// What makes the agent trade, once the trade ledger is whole: the signals a crash left between
// storing and routing are routed, then each source starts (none earlier, so no message arrives that
// could not be stored) and its sign-in state is followed, then the one-shot state resync for the
// cloud service runs.
struct GoLive {
    database::Pool pool;
    std::vector<std::weak_ptr<sources::MessageSource>> sources;
    std::shared_ptr<notifications::EventSink> events;
    notifications::NotificationSender notifications;

    boost::asio::awaitable<void> start(boost::asio::any_io_executor executor) const
    {
        route_stranded_signals(pool, notifications);
        for (const auto& weak : sources) {
            if (auto source = weak.lock())
                co_await sources::start_source(pool, executor, events, std::move(source));
        }
    }

    void resync(boost::asio::io_context& io) const
    {
        boost::asio::post(io, [pool = pool] { resync::run_startup_resync(pool); });
    }
};

// Holds a pass of the stop gate: a quit lets the sources' start finish, or nothing would stop a
// source that a task the loop no longer runs holds on to.
boost::asio::awaitable<void> go_live(std::shared_ptr<const GoLive> live, support::StopGate::Pass, boost::asio::io_context& io)
{
    co_await live->start(co_await boost::asio::this_coro::executor);
    live->resync(io);
}

// The end of the repair of the trade ledger that the first start after an upgrade runs past set-up,
// on the repair's thread. Committed, the agent goes live. Failed, it is the start failure that it
// was while set-up waited for it: the agent ends, having stored nothing, and the next start repeats
// the repair. Stopped by the stop, it is neither.
void on_ledger_repaired(window::App& app, runtime::Runtime& runtime, std::shared_ptr<const GoLive> live,
    const database::Result<void>& repaired)
{
    if (repaired) {
        if (auto pass = runtime.stop_gate().enter())
            runtime.spawn("start once the trade ledger is repaired", go_live(std::move(live), std::move(*pass), runtime.io()));
        return;
    }
    // A quit, or a set-up that failed later on, closed the pool.
    if (runtime.stop_gate().closed() || live->pool.is_closed())
        return;
    log::error(log_target, "the agent stops: the repair of the trade ledger failed", {{"error", repaired.error().text()}});
    std::cerr << window::setup_failure_text(repaired.error().text()) << '\n';
    app.exit(window::setup_failure_exit_code);
    app.post([&app] { request_stop(app, window::setup_failure_exit_code); });
}

// Notifications reach the page as window events.
class WindowEventSink final : public notifications::EventSink {
public:
    explicit WindowEventSink(window::App& app) : m_app(app) {}
    void emit(std::string_view event, std::string payload_json) override { m_app.emit(event, std::move(payload_json)); }

private:
    window::App& m_app;
};

}

Result<int, window::FrameworkError> run(RunOptions options)
{
    // One agent per data folder: a second start touches nothing of the first one's. A folder that
    // cannot be opened or written ends the start as a folder the set-up step cannot make does, so
    // that its exit code is not the one of an agent already running.
    auto locked = lock_data_folder();
    if (!locked) {
        if (locked.error().kind == platform::instance_lock::LockError::Kind::AlreadyRunning)
            return fail(window::FrameworkError {locked.error().text()});
        std::cerr << window::setup_failure_text(locked.error().text()) << '\n';
        return window::setup_failure_exit_code;
    }
    auto lock = std::move(*locked);

    window::Builder builder;
    builder.opener = options.opener;
    builder.setup = setup_app;
    builder.on_window_event = hide_on_close;
    builder.invoke_handler = dispatch_window_command;

    auto context = build_context_on_large_stack(std::move(options.context));
    if (!context)
        return context.error();

    // The runtime outlives the application, whose state holds I/O objects of its loop; its
    // workers stop before the application goes away, so no task meets a destroyed window.
    runtime::Runtime runtime;
    runtime::BridgeLoop bridge_loop;
    TRY_ASSIGN(auto application, options.framework(std::move(builder), std::move(*context)));
    auto& app = application->handle();
    app.manage(std::shared_ptr<runtime::Runtime>(std::shared_ptr<void>(), &runtime));
    app.manage(std::shared_ptr<runtime::BridgeLoop>(std::shared_ptr<void>(), &bridge_loop));
    if (lock) {
        app.manage(std::shared_ptr<platform::instance_lock::InstanceLock>(std::shared_ptr<void>(), &*lock));
        lock->listen([&app] {
            app.post([&app] {
                log::info(log_target, "another start on this data folder asked for the window");
                tray_menu_event(app, "show");
            });
        });
    }
    // The end of the desktop session sends SIGHUP right behind SIGTERM; left to its default it
    // would kill the agent in the middle of its stop.
    boost::asio::signal_set stop_signals(runtime.io(), SIGTERM, SIGINT, SIGHUP);
    stop_signals.async_wait([&app, &lock](const boost::system::error_code& error, int) {
        if (error)
            return;
        // Show requests are refused as soon as the signal is seen, not once the window's loop comes
        // to the stop: a start right behind the signal ("kill; start") must wait for this agent.
        if (lock)
            lock->refuse_requests();
        app.post([&app] { request_stop(app); });
    });

    int code = application->run();

    if (lock)
        lock->stop_listening();
    std::optional<database::Pool> pool;
    if (auto state = app.state<const AppState>()) {
        pool = state->db;
        stop_peer_work(runtime, state->bridge.get(), state->db);
    }
    runtime.stop();
    bridge_loop.runtime.stop();
    // AppState goes with the application, and the sources with it: they stop, their event channels
    // close and their consumers finish what they hold while the database is still open.
    application.reset();
    // Database work still queued on the pool's own threads, and its checkpoints, end here.
    if (pool)
        pool->close();
    return code;
}

int app_main(RunOptions options)
{
    auto code = run(std::move(options));
    if (!code) {
        std::cerr << "Tessarine failed to start: " << code.error().text() << '\n';
        return failed_to_start_exit_code;
    }
    return *code;
}

Result<void, TextError> setup_app(window::App& app)
{
    auto runtime = app.state<runtime::Runtime>();
    if (!runtime)
        return fail(TextError {"the async runtime is not running"});

    // 1-3. Data folder, resource folder, and the data folder on disk.
    TRY_ASSIGN(auto data_dir, platform::paths::app_data_dir());
    auto resource_dir = platform::paths::resource_folders();
    if (auto made = platform::private_files::create_folder(data_dir); !made)
        return fail(io_error(data_dir, made.error()));

    // 4-6. Configuration, logging (a failure leaves events unfiltered and start-up goes on).
    auto loaded = AgentConfiguration::load(data_dir, resource_dir.folder_holding(sources::telegram::tdlib_resource));
    if (!loaded)
        return fail(TextError {loaded.error().text()});
    auto config = std::move(*loaded);
    (void)log::init_logging(config.log_level);
    log::info(log_target, "starting trading agent core",
        {{"environment", config.environment}, {"local_api_port", int(config.local_api_port)}});
    log::info(log_target, "database engine", {{"sqlite_version", support::sqlite::library_version()}});
    narrow_data_files(data_dir, config.database_path);
    log_resource_folders(resource_dir);

    // 7. The database, migrated before anything else may use it. A new file is made private
    // first: SQLite gives its journal files the database file's mode.
    (void)platform::private_files::create_file(config.database_path);
    auto pool = database::connect(config.database_path.string());
    if (!pool)
        return fail(io_error_text(pool.error().text(), config.database_path));
    // A start-up that fails from here on leaves no database work running past it.
    struct CloseOnFailure {
        database::Pool pool;
        bool armed = true;
        ~CloseOnFailure()
        {
            if (armed)
                pool.close();
        }
    } close_on_failure {*pool};

    // 8. The device identity, made on the first start; it must exist before anything signs.
    if (auto identity = pairing::ensure_device_identity(*pool, data_dir); !identity)
        return fail(TextError {identity.error().text()});

    // 9. The cloud link: its status and pairing watch, and in the HTTPS mode the sync worker.
    auto cloud = cloud::start(
        {config.cloud_api_url, config.cloud_ws_url, config.config_verifying_key}, *pool, data_dir, *runtime);

    // 10. The notification channel; its one receiver goes to the forwarder below.
    auto [notification_sender, notification_receiver] = notifications::notification_channel();

    // 11. The terminal bridge; its server task reports its own failures. A connector that ends its
    // session wakes the credential pass below.
    auto [ended_sessions, ended_sessions_seen] = support::channels::watch(support::Uuid());
    auto bridge_loop = app.state<runtime::BridgeLoop>();
    auto bridge = std::make_shared<connectors::local::bridge::BridgeHandle>(connectors::local::bridge::start(
        bridge_loop ? bridge_loop->runtime.io() : runtime->io(), config.local_api_port, config.local_api_bootstrap_token, *pool, notification_sender,
        &support::SystemClock::instance(), {}, std::move(ended_sessions)));

    // 12. The file channel, right after the bridge it forwards to; it cannot fail to start.
    auto file_channel = std::make_shared<connectors::local::filechannel::FileChannelHandle>(
        connectors::local::filechannel::start(runtime->executor(), config.local_api_port, *pool));
    // A connector that lost its session gets a new credential: now, for the time the agent was
    // away, every minute after, and at once when a connector ended its session, since another chart
    // of its terminal may be waiting to take over.
    runtime->spawn("connector credential pass",
        connectors::local::provisioning::run_reissue_passes(*pool, config.local_api_port, std::move(ended_sessions_seen)));

    // 13. The Telegram source; building it starts nothing.
    std::vector<std::shared_ptr<sources::MessageSource>> source_list;
    source_list.push_back(sources::telegram::TelegramClient::create(config.telegram));

    // 14. The Discord source; building it starts nothing, and a failure stops start-up.
    auto discord = sources::discord::build_source(config.discord, data_dir);
    if (!discord)
        return fail(TextError {discord.error().text()});
    source_list.push_back(std::move(*discord));

    // 15. Each source in order: account row, saved selection, consumer. Only a database error stops
    // start-up. None of it writes unless a row differs, so set-up need not wait for the repair of the
    // trade ledger that the first start after an upgrade runs.
    auto events = std::make_shared<WindowEventSink>(app);
    std::vector<support::channels::StopSignal> consumers_ended;
    std::vector<std::weak_ptr<sources::MessageSource>> to_start;
    for (const auto& source : source_list) {
        auto prepared = runtime->block_on(sources::prepare_source(*pool, source, notification_sender));
        if (!prepared)
            return fail(TextError {prepared.error().text()});
        consumers_ended.push_back(*prepared);
        to_start.push_back(source);
    }
    auto live = std::make_shared<const GoLive>(GoLive {*pool, std::move(to_start), events, notification_sender});

    // 16-17. The state every window command receives.
    app.manage(std::make_shared<const AppState>(AppState {
        .db = *pool,
        .environment = config.environment,
        .data_dir = data_dir,
        .cloud_api_url = config.cloud_api_url,
        .cloud = std::move(cloud),
        .bridge = std::move(bridge),
        .file_channel = std::move(file_channel),
        .sources = sources::SourceRegistry(std::move(source_list), std::move(consumers_ended)),
        .resource_dir = resource_dir,
        .started_at = support::utc_now(),
        .local_api_port = config.local_api_port,
    }));

    // 18. Stranded signals, the sources' start and the one-shot state resync for the cloud service:
    // here, or once a repair of the trade ledger still running has committed.
    bool repairing = pool->when_repaired([&app, runtime, live](const database::Result<void>& repaired) {
        on_ledger_repaired(app, *runtime, live, repaired);
    });
    if (!repairing) {
        if (auto repaired = pool->repaired(); !repaired)
            return fail(TextError {repaired.error().text()});
        runtime->block_on(live->start(runtime->executor()));
        live->resync(runtime->io());
    }

    // 19. The notification forwarder.
    runtime->spawn("notification forwarder",
        notifications::forward_notifications(events, std::move(notification_receiver)));

    // 20. The tray.
    TRY(app.create_tray({{"show", "Show Tessarine", true}, {"quit", "Quit", true}}, tray_menu_event, true));

    // 21. Only the subsystems keep senders of the notification channel.
    { auto dropped = std::move(notification_sender); }
    close_on_failure.armed = false;
    return {};
}

void hide_on_close(window::App& app, window::Window& window, window::WindowEvent& event)
{
    if (event.kind != window::WindowEventKind::CloseRequested)
        return;
    event.prevent_close();
    // Without a tray host nothing could show a hidden window again, so it is only minimised.
    if (app.tray_host_present())
        (void)window.hide();
    else
        (void)window.minimize();
}

void tray_menu_event(window::App& app, std::string_view id)
{
    if (id == "show") {
        if (auto* window = app.get_window("main")) {
            (void)window->show();
            (void)window->set_focus();
        }
    } else if (id == "quit") {
        request_stop(app);
    }
}

void dispatch_window_command(window::App& app, window::Invocation invocation)
{
    if (app::invoke_dispatch(app, invocation))
        return;
    invocation.reply(std::unexpected(window::unknown_command_text(invocation.command)));
}

}
