#include "sources/registry.hpp"

#include "database/async.hpp"
#include "routing/router.hpp"
#include "runtime.hpp"
#include "signals/consumer.hpp"
#include "signals/store.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <thread>

namespace tessarine::sources {

namespace {

// The start-up warning is the one event this file logs, under the agent's own target.
constexpr std::string_view startup_log_target = "tessarine_desktop_lib";
// A consumer finishes the event in hand before it ends; one event takes far less than this.
constexpr auto consumer_end_wait = std::chrono::seconds(5);
constexpr std::string_view restore_failed_prefix = "the saved channel selection could not be restored: ";

// The signal store as a source sees it when it catches up.
class PoolStoredMessages final : public StoredMessages {
public:
    explicit PoolStoredMessages(database::Pool pool) : m_pool(std::move(pool)) {}

    boost::asio::awaitable<std::expected<CatchUpOrigin, std::string>> catch_up_origin(std::string account_id, std::string channel_id) override
    {
        auto origin = co_await database::run(m_pool, [&](database::Connection& db) -> database::Result<CatchUpOrigin> {
            auto read = signals::catch_up_origin(db, account_id, channel_id, support::utc_now());
            if (!read)
                return std::unexpected(database::Error::from(read.error()));
            return std::move(*read);
        });
        if (!origin)
            co_return std::unexpected(origin.error().text());
        co_return std::move(*origin);
    }

    boost::asio::awaitable<std::expected<void, std::string>> mark_unfinished_catch_up(
        std::string account_id, std::string channel_id, std::optional<std::string> after) override
    {
        co_return co_await write([&](database::Connection& db) {
            return signals::mark_unfinished_catch_up(db, account_id, channel_id, after, support::utc_now());
        });
    }

    boost::asio::awaitable<std::expected<void, std::string>> finish_catch_up(
        std::string account_id, std::string channel_id, std::string marked_at) override
    {
        co_return co_await write([&](database::Connection& db) { return signals::finish_catch_up(db, account_id, channel_id, marked_at); });
    }

private:
    template<typename Write>
    boost::asio::awaitable<std::expected<void, std::string>> write(Write body)
    {
        auto written = co_await database::run(m_pool, [&](database::Connection& db) -> database::Result<void> {
            if (auto done = body(db); !done)
                return std::unexpected(database::Error::from(done.error()));
            return {};
        });
        if (!written)
            co_return std::unexpected(written.error().text());
        co_return std::expected<void, std::string> {};
    }

    database::Pool m_pool;
};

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

database::Result<bool> record_source_account(database::Connection& db, const std::string& account_id, SourceType type,
    const std::string& session_directory)
{
    bool found = false;
    bool as_it_should_be = false;
    bool signed_in = false;
    {
        auto statement = db.prepare("SELECT source_type = ? AND session_directory IS ?, authorization_status = 'READY' "
                                    "FROM source_accounts WHERE id = ?");
        if (!statement)
            return std::unexpected(database::Error::from(statement.error()));
        if (auto bound = statement->bind_all(to_text(type), session_directory, account_id); !bound)
            return std::unexpected(database::Error::from(bound.error()));
        auto row = statement->step();
        if (!row)
            return std::unexpected(database::Error::from(row.error()));
        found = *row;
        as_it_should_be = found && statement->int64(0) == 1;
        signed_in = found && statement->int64(1) == 1;
    }
    if (as_it_should_be)
        return signed_in;
    // A new row starts UNINITIALIZED; an existing one keeps its status.
    auto now = support::format_sql_time(support::utc_now());
    auto result = support::sqlite::execute(db,
        "INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at) "
        "VALUES (?, ?, ?, 'UNINITIALIZED', ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET source_type = excluded.source_type, "
        "session_directory = excluded.session_directory, updated_at = excluded.updated_at",
        account_id, to_text(type), session_directory, now, now);
    if (!result)
        return std::unexpected(database::Error::from(result.error()));
    return signed_in;
}

std::shared_ptr<StoredMessages> pool_stored_messages(database::Pool pool) { return std::make_shared<PoolStoredMessages>(std::move(pool)); }

SourceRegistry::~SourceRegistry()
{
    m_sources.clear();
    for (const auto& ended : m_consumers_ended) {
        if (!ended.wait_blocking(consumer_end_wait))
            log::warn(startup_log_target, "the stop went on while a signal consumer was still running");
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
    // Built as a generic value, so its keys come out in byte order at every level.
    auto parsed_state = support::json::parse(state.to_json());
    auto payload = support::json::Value::object();
    payload.add("sourceType", to_text(type));
    payload.add("state", parsed_state ? std::move(*parsed_state) : support::json::Value());
    return support::json::to_sorted_string(payload);
}

namespace {

// Writes the state to the account row, then tells the window. A failed write changes nothing and is
// not reported; the window still hears of the change.
boost::asio::awaitable<void> mirror_authorization_state(const std::shared_ptr<notifications::EventSink>& sink,
    const SourceAuthorizationState& state, const std::string& account_id, const database::Pool& pool, SourceType source_type)
{
    auto now = support::format_sql_time(support::utc_now());
    std::optional<std::string> connected_at;
    if (state.kind == AuthorizationKind::Ready)
        connected_at = now;
    std::string status(state.stored_text());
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
}

boost::asio::awaitable<void> follow_authorization_changes(std::shared_ptr<notifications::EventSink> sink,
    AuthorizationReceiver reader, std::string account_id, database::Pool pool, SourceType source_type)
{
    for (;;) {
        auto changed = co_await reader.changed();
        if (changed != support::channels::WatchStatus::Changed)
            co_return;
        auto state = reader.borrow();
        co_await mirror_authorization_state(sink, state, account_id, pool, source_type);
    }
}

}

boost::asio::awaitable<database::Result<support::channels::StopSignal>> prepare_source(database::Pool pool,
    std::shared_ptr<MessageSource> source, notifications::NotificationSender notifications)
{
    // 1. The account's identity.
    std::string account_id = source->account_id();
    SourceType type = source->source_type();

    // 2. The account row: a new one starts UNINITIALIZED, an existing one keeps its status, which
    // tells the source whether the account was signed in when the agent last ran.
    std::string session_directory = source->session_directory();
    auto recorded = co_await database::run(pool, [&](database::Connection& db) -> database::Result<bool> {
        return record_source_account(db, account_id, type, session_directory);
    });
    if (!recorded)
        co_return std::unexpected(recorded.error());
    if (*recorded)
        source->note_signed_in_last_run();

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
    support::channels::StopSignal consumer_ended;
    std::thread([inputs = signals::ConsumerInputs {
                     .pool = pool,
                     .events = source->subscribe(),
                     .notifications = notifications,
                     .router = std::make_shared<routing::LocalSignalRouter>(),
                 },
                    consumer_ended]() mutable {
        signals::run_local_signal_consumer(std::move(inputs));
        // The thread's OpenSSL state (the random generator behind new ids) goes before the end is
        // announced: a process that ends once told must not leave it to OpenSSL's exit clean-up.
        OPENSSL_thread_stop();
        consumer_ended.trigger();
    }).detach();
    source->attach_stored_messages(pool_stored_messages(pool));
    co_return consumer_ended;
}

boost::asio::awaitable<void> start_source(database::Pool pool, boost::asio::any_io_executor executor,
    std::shared_ptr<notifications::EventSink> sink, std::shared_ptr<MessageSource> source)
{
    std::string account_id = source->account_id();
    SourceType type = source->source_type();

    // 5. Only an enabled source starts; a failed start is its diagnostic and one warning. A source
    // that catches up on what it missed learns first what is stored.
    if (source->runtime_status().enabled) {
        auto started = co_await source->start();
        if (!started) {
            auto text = started.error().text();
            source->set_diagnostic(text);
            log::warn(startup_log_target, "a messaging source could not be initialized",
                {{"source", std::string(to_text(type))}, {"error", text}});
        }
    }

    // 6. The watcher: the current state is mirrored before start-up goes on, so no write is left in
    // flight when a short run ends; every later state follows.
    auto reader = source->watch_authorization();
    auto current = reader.borrow_and_update();
    co_await mirror_authorization_state(sink, current, account_id, pool, type);
    runtime::spawn_logged(executor, follow_authorization_changes(std::move(sink), std::move(reader), account_id, pool, type), log_target,
        "the authorization watcher ended with an exception", {{"source", std::string(to_text(type))}});
}

boost::asio::awaitable<database::Result<support::channels::StopSignal>> initialize_source(database::Pool pool, boost::asio::any_io_executor executor,
    std::shared_ptr<notifications::EventSink> sink, std::shared_ptr<MessageSource> source,
    notifications::NotificationSender notifications)
{
    auto prepared = co_await prepare_source(pool, source, std::move(notifications));
    if (!prepared)
        co_return std::unexpected(prepared.error());
    co_await start_source(std::move(pool), std::move(executor), std::move(sink), std::move(source));
    co_return *prepared;
}

boost::asio::awaitable<void> watch_source_authorization(std::shared_ptr<notifications::EventSink> sink,
    AuthorizationReceiver reader, std::string account_id, database::Pool pool, SourceType source_type)
{
    // The value current now is mirrored first: the state a source reached while it started would
    // otherwise wait for the next change, and a stale stored READY would stay.
    auto current = reader.borrow_and_update();
    co_await mirror_authorization_state(sink, current, account_id, pool, source_type);
    co_await follow_authorization_changes(std::move(sink), std::move(reader), std::move(account_id), std::move(pool), source_type);
}

}
