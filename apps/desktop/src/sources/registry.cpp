#include "sources/registry.hpp"

#include "database/async.hpp"
#include "routing/router.hpp"
#include "signals/consumer.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace tessarine::sources {

namespace {

// The start-up warning is the one event this file logs, under the agent's own target.
constexpr std::string_view startup_log_target = "tessarine_desktop_lib";
constexpr std::string_view restore_failed_prefix = "the saved channel selection could not be restored: ";

database::Result<void> record_account(database::Connection& db, const std::string& account_id, SourceType type,
    const std::string& session_directory)
{
    auto now = support::format_sql_time(support::utc_now());
    auto result = support::sqlite::execute(db,
        "INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at) "
        "VALUES (?, ?, ?, 'UNINITIALIZED', ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET source_type = excluded.source_type, "
        "session_directory = excluded.session_directory, updated_at = excluded.updated_at",
        account_id, to_text(type), session_directory, now, now);
    if (!result)
        return std::unexpected(database::Error::from(result.error()));
    return {};
}

database::Result<std::vector<std::string>> saved_channel_ids(database::Connection& db, const std::string& account_id)
{
    auto statement = db.prepare("SELECT channel_id FROM source_monitored_channels WHERE account_id = ?");
    if (!statement)
        return std::unexpected(database::Error::from(statement.error()));
    if (auto bound = statement->bind_all(account_id); !bound)
        return std::unexpected(database::Error::from(bound.error()));
    std::vector<std::string> ids;
    for (;;) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(database::Error::from(row.error()));
        if (!*row)
            return ids;
        ids.push_back(statement->text(0));
    }
}

}

std::expected<std::shared_ptr<MessageSource>, SourceError> SourceRegistry::find(SourceType type) const
{
    for (const auto& source : m_sources) {
        if (source->source_type() == type)
            return source;
    }
    return std::unexpected(SourceError::unknown_source(std::string(to_text(type))));
}

std::expected<std::shared_ptr<MessageSource>, SourceError> SourceRegistry::find(std::string_view requested_type) const
{
    auto type = parse_requested_source_type(requested_type);
    if (!type)
        return std::unexpected(type.error());
    return find(*type);
}

std::string authorization_event_payload(SourceType type, const SourceAuthorizationState& state)
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object().member_string("sourceType", to_text(type)).key("state").raw(state.to_json()).end_object();
    return out;
}

boost::asio::awaitable<database::Result<void>> initialize_source(database::Pool pool, boost::asio::any_io_executor executor,
    std::shared_ptr<notifications::EventSink> sink, std::shared_ptr<MessageSource> source,
    notifications::NotificationSender notifications)
{
    // 1. The account's identity.
    std::string account_id = source->account_id();
    SourceType type = source->source_type();

    // 2. The account row: a new one starts UNINITIALIZED, an existing one keeps its status.
    std::string session_directory = source->session_directory();
    auto recorded = co_await database::run(pool, [&](database::Connection& db) {
        return record_account(db, account_id, type, session_directory);
    });
    if (!recorded)
        co_return std::unexpected(recorded.error());

    // 3. The saved selection, handed over also when it is empty.
    auto saved = co_await database::run(pool, [&](database::Connection& db) -> database::Result<std::vector<std::string>> {
        return saved_channel_ids(db, account_id);
    });
    if (!saved)
        co_return std::unexpected(saved.error());
    auto restored = co_await source->set_monitored_channels(std::move(*saved));
    if (!restored)
        source->set_diagnostic(std::string(restore_failed_prefix) + restored.error().text());

    // 4. The consumer listens before the source starts, so no event of this run is missed.
    signals::spawn_local_signal_consumer(signals::ConsumerInputs {
        .pool = pool,
        .events = source->subscribe(),
        .notifications = notifications,
        .router = std::make_shared<routing::LocalSignalRouter>(),
    });

    // 5. Only an enabled source starts; a failed start is its diagnostic and one warning.
    if (source->runtime_status().enabled) {
        auto started = co_await source->start();
        if (!started) {
            auto text = started.error().text();
            source->set_diagnostic(text);
            log::warn(startup_log_target, "a messaging source could not be initialized",
                {{"source", std::string(to_text(type))}, {"error", text}});
        }
    }

    // 6. The watcher mirrors every later state.
    boost::asio::co_spawn(executor,
        watch_source_authorization(std::move(sink), source->watch_authorization(), account_id, pool, type),
        [type](std::exception_ptr error) {
            if (!error)
                return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log::error(log_target, "the authorization watcher ended with an exception",
                    {{"source", std::string(to_text(type))}, {"error", e.what()}});
            } catch (...) {
                log::error(log_target, "the authorization watcher ended with an exception",
                    {{"source", std::string(to_text(type))}});
            }
        });
    co_return database::Result<void> {};
}

boost::asio::awaitable<void> watch_source_authorization(std::shared_ptr<notifications::EventSink> sink,
    AuthorizationReceiver reader, std::string account_id, database::Pool pool, SourceType source_type)
{
    // The value current now is mirrored first: the state a source reached while it started would
    // otherwise wait for the next change, and a stale stored READY would stay.
    auto state = reader.borrow_and_update();
    for (;;) {
        auto now = support::format_sql_time(support::utc_now());
        std::optional<std::string> connected_at;
        if (state.kind == AuthorizationKind::Ready)
            connected_at = now;
        std::string status(state.stored_text());
        // A failed write changes nothing and is not reported; the window still hears of the change.
        auto written = co_await database::run(pool, [&](database::Connection& db) -> database::Result<void> {
            auto result = support::sqlite::execute(db,
                "UPDATE source_accounts SET authorization_status = ?, updated_at = ?, "
                "last_connected_at = COALESCE(?, last_connected_at) WHERE id = ?",
                status, now, connected_at, account_id);
            if (!result)
                return std::unexpected(database::Error::from(result.error()));
            return {};
        });
        (void)written;
        if (sink)
            sink->emit(authorization_event_name, authorization_event_payload(source_type, state));

        auto changed = co_await reader.changed();
        if (changed != support::channels::WatchStatus::Changed)
            co_return;
        state = reader.borrow();
    }
}

}
