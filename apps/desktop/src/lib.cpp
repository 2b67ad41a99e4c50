#include "lib.hpp"

#include "app/dispatch.hpp"
#include "cloud/link.hpp"
#include "config.hpp"
#include "connectors/local/bridge/server.hpp"
#include "connectors/local/filechannel/filechannel.hpp"
#include "notifications.hpp"
#include "pairing.hpp"
#include "platform/paths.hpp"
#include "resync.hpp"
#include "runtime.hpp"
#include "sources/discord/client.hpp"
#include "sources/telegram/client.hpp"
#include "support/log.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>

namespace tessarine::lib {

namespace {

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

TextError io_error(const std::filesystem::path& path, const std::error_code& ec)
{
    return TextError {ec.message() + " (" + path.string() + ")"};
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
    window::Builder builder;
    builder.opener = options.opener;
    builder.setup = setup_app;
    builder.on_window_event = hide_on_close;
    builder.invoke_handler = [self_test = options.self_test_commands](window::App& app, window::Invocation invocation) {
        dispatch_window_command(app, std::move(invocation), self_test);
    };

    auto context = build_context_on_large_stack(std::move(options.context));
    if (!context)
        return context.error();

    // The runtime outlives the application, whose state holds I/O objects of its loop; its
    // workers stop before the application goes away, so no task meets a destroyed window.
    runtime::Runtime runtime;
    TRY_ASSIGN(auto application, options.framework(std::move(builder), std::move(*context)));
    application->handle().manage(std::shared_ptr<runtime::Runtime>(std::shared_ptr<void>(), &runtime));
    int code = application->run();
    runtime.stop();
    // Database work still queued on the pool's own threads, and its checkpoints, end with the run.
    if (auto state = application->handle().state<const AppState>())
        state->db.close();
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
    auto resource_dir = platform::paths::resource_dir();
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return fail(io_error(data_dir, ec));

    // 4-6. Configuration, logging (a failure leaves events unfiltered and start-up goes on).
    auto loaded = AgentConfiguration::load(data_dir, resource_dir);
    if (!loaded)
        return fail(TextError {loaded.error().text()});
    auto config = std::move(*loaded);
    (void)log::init_logging(config.log_level);
    log::info(log_target, "starting trading agent core",
        {{"environment", config.environment}, {"local_api_port", int(config.local_api_port)}});

    // 7. The database, migrated before anything else may use it.
    auto pool = database::connect(config.database_path.string());
    if (!pool)
        return fail(TextError {pool.error().text()});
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

    // 11. The terminal bridge; its server task reports its own failures.
    auto bridge = std::make_shared<connectors::local::bridge::BridgeHandle>(connectors::local::bridge::start(
        runtime->io(), config.local_api_port, config.local_api_bootstrap_token, *pool, notification_sender));

    // 12. The file channel, right after the bridge it forwards to; it cannot fail to start.
    auto file_channel = std::make_shared<connectors::local::filechannel::FileChannelHandle>(
        connectors::local::filechannel::start(runtime->executor(), config.local_api_port, *pool));

    // 13. The Telegram source; building it starts nothing.
    std::vector<std::shared_ptr<sources::MessageSource>> source_list;
    source_list.push_back(sources::telegram::TelegramClient::create(config.telegram));

    // 14. The Discord source; building it starts nothing, and a failure stops start-up.
    auto discord = sources::discord::build_source(config.discord, data_dir);
    if (!discord)
        return fail(TextError {discord.error().text()});
    source_list.push_back(std::move(*discord));

    // 15. Each source in order: account row, saved selection, consumer, start, watcher. Only a
    // database error stops start-up; a source that cannot start keeps it as its diagnostic.
    auto events = std::make_shared<WindowEventSink>(app);
    std::vector<support::channels::StopSignal> consumers_ended;
    for (const auto& source : source_list) {
        auto initialized = runtime->block_on(
            sources::initialize_source(*pool, runtime->executor(), events, source, notification_sender));
        if (!initialized)
            return fail(TextError {initialized.error().text()});
        consumers_ended.push_back(*initialized);
    }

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

    // 18. The one-shot state resync for the cloud service.
    boost::asio::post(runtime->io(), [pool = *pool] { resync::run_startup_resync(pool); });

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
        app.exit(0);
    }
}

void dispatch_window_command(window::App& app, window::Invocation invocation, bool self_test_commands)
{
    if (app::invoke_dispatch(app, invocation))
        return;
    if (self_test_commands && invocation.command == "selftest_echo") {
        invocation.reply(std::move(invocation.args_json));
        return;
    }
    invocation.reply(std::unexpected(window::unknown_command_text(invocation.command)));
}

}
