#pragma once

// The configured message sources, their start-up during the set-up step, and the task that
// mirrors each source's sign-in state into source_accounts and the window.

#include "database.hpp"
#include "notifications.hpp"
#include "sources/source.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::sources {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::sources";

// The window event that carries every sign-in state change.
inline constexpr std::string_view authorization_event_name = "source-authorization-changed";

// The ordered list of sources (Telegram first, then Discord); they live until the process ends.
class SourceRegistry {
public:
    SourceRegistry() = default;
    // consumers_ended: one signal per source, triggered once that source's signal consumer ended.
    explicit SourceRegistry(std::vector<std::shared_ptr<MessageSource>> sources,
        std::vector<support::channels::StopSignal> consumers_ended = {})
        : m_sources(std::move(sources)), m_consumers_ended(std::move(consumers_ended)) {}
    SourceRegistry(SourceRegistry&&) = default;
    SourceRegistry& operator=(SourceRegistry&&) = default;
    // Releases the sources, which closes their event channels, and waits a bounded time for their
    // consumers to end: a consumer still running once the async runtime is gone would wake it.
    ~SourceRegistry();

    // The first source of that type; UnknownSource with the type's text when there is none.
    std::expected<std::shared_ptr<MessageSource>, SourceError> find(SourceType) const;
    // A type named by the window (any ASCII letter case), then find.
    std::expected<std::shared_ptr<MessageSource>, SourceError> find(std::string_view requested_type) const;

    const std::vector<std::shared_ptr<MessageSource>>& all() const { return m_sources; }

private:
    std::vector<std::shared_ptr<MessageSource>> m_sources;
    std::vector<support::channels::StopSignal> m_consumers_ended;
};

// {"sourceType":"TELEGRAM","state":{...}}: the payload of the authorization event.
std::string authorization_event_payload(SourceType, const SourceAuthorizationState&);

// Records a source's account row and answers whether it says the account was signed in when the
// agent last ran. A new row starts UNINITIALIZED, an existing one keeps its status, and one as it
// should be is only read: a start writes nothing it need not, since a write waits for the repair of
// the trade ledger that the first start after an upgrade runs past set-up.
database::Result<bool> record_source_account(database::Connection& db, const std::string& account_id, SourceType type,
    const std::string& session_directory);

// The signal store in the pool as a source that catches up reads it.
std::shared_ptr<StoredMessages> pool_stored_messages(database::Pool pool);

// The part of bringing a source up that starts nothing: records its account row (written only when
// it is missing or differs), restores its saved channel selection and spawns its signal consumer.
// Only its two database steps fail it. Answers the signal that the consumer triggers when it has
// ended (once the source is gone).
boost::asio::awaitable<database::Result<support::channels::StopSignal>> prepare_source(database::Pool pool,
    std::shared_ptr<MessageSource> source, notifications::NotificationSender notifications);

// The rest, once the source is prepared: starts it when it is enabled, mirrors its current sign-in
// state and spawns its authorization watcher on executor.
boost::asio::awaitable<void> start_source(database::Pool pool, boost::asio::any_io_executor executor,
    std::shared_ptr<notifications::EventSink> sink, std::shared_ptr<MessageSource> source);

// Both in turn.
boost::asio::awaitable<database::Result<support::channels::StopSignal>> initialize_source(database::Pool pool, boost::asio::any_io_executor executor,
    std::shared_ptr<notifications::EventSink> sink, std::shared_ptr<MessageSource> source,
    notifications::NotificationSender notifications);

// Writes and emits the state current when it begins, then every newer one, each written to
// source_accounts before it is emitted, until the source's authorization channel closes.
boost::asio::awaitable<void> watch_source_authorization(std::shared_ptr<notifications::EventSink> sink,
    AuthorizationReceiver reader, std::string account_id, database::Pool pool, SourceType source_type);

}
