#include "routing/local.hpp"

#include "signals.hpp"
#include "signals/errors.hpp"
#include "signals/sync.hpp"
#include "support/sqlite.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

namespace tessarine::routing {

namespace sqlite = support::sqlite;

namespace {

constexpr std::string_view persistence_failed = "local routing persistence failed: ";

// A write lock held elsewhere (a checkpoint, another writer, the window's clean-up) clears within
// moments; a run that met one is tried again for this long before its refusal stands.
constexpr auto transient_retry_window = std::chrono::milliseconds(2'000);
constexpr auto first_retry_pause = std::chrono::milliseconds(20);
constexpr auto longest_retry_pause = std::chrono::milliseconds(250);

TextError persistence_error(std::string_view message)
{
    return TextError {std::string(persistence_failed) + std::string(message)};
}

// A post reaches this device a moment after the chat service dated it, so the smallest gap between
// posting and arrival among an account's recent messages is at least how far this device's clock
// runs ahead of the service's. A few messages are enough, and the bound keeps a long backlog,
// whose gaps are all large, from passing for a clock far ahead.
constexpr int clock_lead_sample = 20;
constexpr support::Nanoseconds longest_clock_lead = std::chrono::minutes(5);
// A catch-up's backlog is no evidence: what a catch-up fetched is marked so, and left out. A message
// stored before the mark was kept may still be one, and such a backlog can fill the latest few:
// after two absences in a row the first one's backlog is all that came lately. Whatever else the
// account received within a day is read as well, so the chatter from before a night away still
// shows the lead.
constexpr support::Nanoseconds clock_lead_span = std::chrono::hours(24);
// A post that arrived within this of its posting time is young whatever the lead: reading a day of
// the account's messages for it would only slow every live message down.
constexpr support::Nanoseconds young_post = std::chrono::seconds(2);

// Only messages that arrived before this one was posted are read: a catch-up fetches a post after
// it was posted, so none of them came in this one's backlog, whose gaps are ages and not the
// clock's lead. What the account received before the absence shows the lead instead.
Result<support::Nanoseconds, TextError> clock_lead(sqlite::Connection& connection, const RoutableSignal& signal)
{
    // Posted no earlier than it arrived, or just before: its age is within the lead's reach anyway.
    if (!signal.source_created_at || *signal.source_created_at >= signal.received_at - young_post)
        return support::Nanoseconds {};
    // A message stored with its arrival as its posting time tells nothing of the service's clock,
    // nor does one a catch-up fetched. Read: the latest few, and all that arrived within the span
    // before this post.
    TRY_ASSIGN(auto stmt,
        signals::prefixed(persistence_failed,
            connection.prepare("SELECT received_at, source_created_at FROM source_messages INDEXED BY idx_source_messages_arrival "
                               "WHERE account_id = ?1 AND received_at <= ?2 AND source_created_at IS NOT received_at "
                               "AND caught_up IS NOT 1 AND received_at >= MIN(?3, COALESCE((SELECT received_at "
                               "FROM source_messages INDEXED BY idx_source_messages_arrival WHERE account_id = ?1 "
                               "AND received_at <= ?2 AND source_created_at IS NOT received_at AND caught_up IS NOT 1 "
                               "ORDER BY received_at DESC LIMIT 1 OFFSET ?4), ''))")));
    // A creation time within a day of the earliest time a clock can hold reads the whole history.
    auto span_start = *signal.source_created_at > support::TimePoint::min() + clock_lead_span
        ? support::format_sql_time(*signal.source_created_at - clock_lead_span)
        : std::string();
    TRY(signals::prefixed(persistence_failed,
        stmt.bind_all(signal.account_id, support::format_sql_time(*signal.source_created_at), span_start, clock_lead_sample - 1)));
    std::optional<support::Nanoseconds> smallest;
    for (;;) {
        TRY_ASSIGN(bool row, signals::prefixed(persistence_failed, stmt.step()));
        if (!row)
            break;
        auto received = support::parse_time(stmt.text(0));
        auto created = stmt.is_null(1) ? std::nullopt : support::parse_time(stmt.text(1));
        if (!received || !created)
            continue;
        // A post dated after its arrival shows a clock behind the service's: no lead at all.
        auto gap = *created < *received ? std::min(*received - *created, longest_clock_lead) : support::Nanoseconds {};
        smallest = smallest ? std::min(*smallest, gap) : gap;
    }
    return smallest.value_or(support::Nanoseconds {});
}

struct LoadedSignal {
    RoutableSignal signal;
    std::optional<std::string> manage_json;
};

Result<std::optional<LoadedSignal>, TextError> load_signal(sqlite::Connection& connection, std::string_view signal_id)
{
    TRY_ASSIGN(auto stmt,
        signals::prefixed(persistence_failed,
            connection.prepare("SELECT s.symbol, s.side, s.stop_loss, s.take_profit, m.account_id, m.received_at, "
                               "s.intent, s.order_type, s.entry_price, s.manage_json, m.channel_id, m.source_created_at "
                               "FROM normalized_signals s JOIN source_messages m ON m.id = s.source_message_id "
                               "WHERE s.signal_id = ? AND s.routing_status = 'REVIEW_ONLY'")));
    TRY(signals::prefixed(persistence_failed, stmt.bind_all(signal_id)));
    TRY_ASSIGN(bool row, signals::prefixed(persistence_failed, stmt.step()));
    if (!row)
        return std::optional<LoadedSignal> {};
    auto received_at = support::parse_time(stmt.text(5));
    if (!received_at)
        return std::unexpected(persistence_error("received_at is not a time: " + stmt.text(5)));
    LoadedSignal loaded;
    loaded.signal = RoutableSignal {
        .symbol = stmt.text(0),
        .side = stmt.text(1),
        .stop_loss = stmt.optional_real(2),
        .take_profit = stmt.optional_real(3),
        .account_id = stmt.text(4),
        .received_at = *received_at,
        .source_created_at = stmt.is_null(11) ? std::nullopt : support::parse_time(stmt.text(11)),
        .intent = stmt.text(6),
        .order_type = signals::parser::parse_order_type(stmt.text(7)).value_or(signals::parser::SignalOrderType::Market),
        .entry_price = stmt.optional_real(8),
        .manage = {},
        .channel_id = stmt.text(10),
    };
    loaded.manage_json = stmt.optional_text(9);
    TRY_ASSIGN(loaded.signal.clock_lead, clock_lead(connection, loaded.signal));
    return std::optional<LoadedSignal>(std::move(loaded));
}

Result<LocalRoutingSettings, TextError> load_settings(sqlite::Connection& connection)
{
    TRY_ASSIGN(auto stmt,
        signals::prefixed(persistence_failed,
            connection.prepare("SELECT enabled, fixed_volume, max_signal_age_seconds, enabled_at, require_stop_loss, "
                               "partial_close_fraction FROM local_routing_settings WHERE id = 1")));
    TRY_ASSIGN(bool row, signals::prefixed(persistence_failed, stmt.step()));
    if (!row)
        return std::unexpected(persistence_error("no rows returned by a query that expected to return at least one row"));
    LocalRoutingSettings settings {
        .enabled = stmt.int64(0) != 0,
        .fixed_volume = stmt.real(1),
        .max_signal_age_seconds = stmt.int64(2),
        .enabled_at = std::nullopt,
        .require_stop_loss = stmt.int64(4) != 0,
        .partial_close_fraction = stmt.real(5),
    };
    if (auto enabled_at = stmt.optional_text(3)) {
        settings.enabled_at = support::parse_time(*enabled_at);
        if (!settings.enabled_at)
            return std::unexpected(persistence_error("enabled_at is not a time: " + *enabled_at));
    }
    return settings;
}

}

namespace {

// A refusal is text only; the SQLite code sits in it as the database layer writes it:
// "error returned from database: (code: 5) ...".
constexpr std::string_view database_marker = "error returned from database: (code: ";

std::optional<sqlite::Error> database_error_in(std::string_view reason)
{
    auto at = reason.find(database_marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto digits = reason.substr(at + database_marker.size());
    int code = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (error != std::errc() || end == digits.data())
        return std::nullopt;
    auto rest = digits.substr(static_cast<std::size_t>(end - digits.data()));
    auto words = rest.starts_with(") ") ? rest.substr(2) : std::string_view {};
    return sqlite::Error {code, std::string(words)};
}

}

bool is_transient_refusal(std::string_view reason)
{
    auto error = database_error_in(reason);
    return error && error->is_busy();
}

bool is_disk_failure(std::string_view reason)
{
    auto error = database_error_in(reason);
    return error && error->is_disk_failure();
}

std::string database_words(std::string_view reason)
{
    auto error = database_error_in(reason);
    return error && !error->message.empty() ? error->message : std::string(reason);
}

Result<void, TextError> retry_while_locked(const std::function<Result<void, TextError>()>& attempt)
{
    auto deadline = std::chrono::steady_clock::now() + transient_retry_window;
    auto pause = first_retry_pause;
    while (true) {
        auto done = attempt();
        if (done || !is_transient_refusal(done.error().message))
            return done;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return done;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
        pause = std::min(pause * 2, longest_retry_pause);
    }
}

namespace {

// Queued, or partly queued: then the trader hears which destinations refused it and why, not only
// that it went.
Result<notifications::AgentNotification, TextError> routed_notification(
    sqlite::Connection& connection, std::string_view signal_id, std::string_view label, std::string_view subject)
{
    constexpr std::string_view read_failed = "could not read the signal's destinations: ";
    TRY_ASSIGN(auto stmt,
        signals::prefixed(read_failed,
            connection.prepare("SELECT COALESCE(NULLIF(d.label, ''), t.display_name, r.destination_id), r.reason, "
                               "(SELECT COUNT(*) FROM signal_destination_routing q WHERE q.signal_id = r.signal_id "
                               "AND q.status = 'QUEUED'), "
                               "(SELECT COUNT(*) FROM signal_destination_routing q WHERE q.signal_id = r.signal_id), "
                               "COUNT(*) OVER () "
                               "FROM signal_destination_routing r JOIN normalized_signals s ON s.signal_id = r.signal_id "
                               "LEFT JOIN routing_destinations d ON d.destination_id = r.destination_id "
                               "LEFT JOIN terminal_instances t ON t.id = d.terminal_id "
                               "WHERE r.signal_id = ? AND r.status = 'REJECTED' AND s.routing_status = 'PARTIALLY_ROUTED' "
                               "ORDER BY r.rowid LIMIT 1")));
    TRY(signals::prefixed(read_failed, stmt.bind_all(signal_id)));
    TRY_ASSIGN(bool refused, signals::prefixed(read_failed, stmt.step()));
    if (!refused)
        return signals::queued_notification(label, subject);
    signals::DestinationRefusal first {stmt.text(0), stmt.optional_text(1).value_or("refused")};
    return signals::partly_queued_notification(label, subject, stmt.int64(2), stmt.int64(3), first, stmt.int64(4) - 1);
}

}

Result<std::optional<notifications::AgentNotification>, TextError> route_local_signal(sqlite::Connection& connection,
    SignalRouter& router, std::string_view signal_id)
{
    using Notification = std::optional<notifications::AgentNotification>;
    // Inside the caller's transaction this is a savepoint: a failure takes back this run's writes.
    TRY_ASSIGN(auto transaction, signals::prefixed(persistence_failed, sqlite::Transaction::begin(connection)));
    TRY_ASSIGN(auto loaded, load_signal(connection, signal_id));
    if (!loaded)
        return Notification {};
    if (loaded->manage_json) {
        auto intents = protocol::read_manage_intents(*loaded->manage_json);
        if (!intents)
            return std::unexpected(signals::error_text("stored management intent is unreadable: ", intents.error()));
        loaded->signal.manage = std::move(*intents);
    }
    TRY_ASSIGN(auto settings, load_settings(connection));
    const RoutableSignal& signal = loaded->signal;
    if (!settings.enabled || !settings.enabled_at || signal.received_at < *settings.enabled_at)
        return Notification {};

    auto [label, subject] = signals::signal_label(signal);
    auto answer = signal.intent == "MANAGE" ? router.route_management_signal(connection, signal_id, signal, settings)
                                            : router.route_entry_signal(connection, signal_id, signal, settings);
    Notification notification;
    if (answer) {
        if (*answer) {
            TRY_ASSIGN(notification, routed_notification(connection, signal_id, label, subject));
        }
    } else {
        const std::string& refusal = answer.error().reason;
        // A busy or locked database, or a disk that took no write, is no verdict on the signal: it is
        // tried again, never blocked for it.
        if (is_transient_refusal(refusal) || is_disk_failure(refusal))
            return std::unexpected(TextError {refusal});
        TRY(signals::prefixed(persistence_failed,
            sqlite::execute(connection,
                "UPDATE normalized_signals SET routing_status = 'BLOCKED', routing_reason = ? "
                "WHERE signal_id = ? AND routing_status = 'REVIEW_ONLY'",
                refusal, signal_id)));
        TRY(signals::queue_signal_sync_for_signal(connection, signal_id));
        notification = signals::not_placed_notification(label, subject, refusal);
    }
    TRY(signals::prefixed(persistence_failed, transaction.commit()));
    return notification;
}

Result<void, TextError> route_local_signal(const database::Pool& pool, SignalRouter& router, const NotificationSend& send,
    std::string_view signal_id)
{
    std::optional<notifications::AgentNotification> notification;
    TRY(retry_while_locked([&]() -> Result<void, TextError> {
        TRY_ASSIGN(auto connection, signals::prefixed(persistence_failed, pool.acquire()));
        TRY_ASSIGN(notification, route_local_signal(*connection, router, signal_id));
        return {};
    }));
    if (notification && send)
        send(std::move(*notification));
    return {};
}

Result<StrandedSignals, TextError> route_stranded_signals(const database::Pool& pool, SignalRouter& router,
    const NotificationSend& send)
{
    struct Candidate {
        std::string signal_id;
        support::TimePoint received_at;
    };
    std::vector<Candidate> candidates;
    {
        TRY_ASSIGN(auto connection, signals::prefixed(persistence_failed, pool.acquire()));
        TRY_ASSIGN(auto settings, load_settings(*connection));
        if (!settings.enabled || !settings.enabled_at)
            return StrandedSignals {};
        // A signal with an outcome at some destination got as far as routing; it is never routed twice.
        TRY_ASSIGN(auto stmt,
            signals::prefixed(persistence_failed,
                connection->prepare("SELECT s.signal_id, m.received_at FROM normalized_signals s "
                                    "JOIN source_messages m ON m.id = s.source_message_id "
                                    "WHERE s.routing_status = 'REVIEW_ONLY' AND NOT EXISTS "
                                    "(SELECT 1 FROM signal_destination_routing r WHERE r.signal_id = s.signal_id)")));
        while (true) {
            TRY_ASSIGN(bool row, signals::prefixed(persistence_failed, stmt.step()));
            if (!row)
                break;
            auto received_at = support::parse_time(stmt.text(1));
            // An unreadable time is routed too: routing then reports it.
            if (!received_at || *received_at >= *settings.enabled_at)
                candidates.push_back({stmt.text(0), received_at.value_or(*settings.enabled_at)});
        }
    }
    std::ranges::stable_sort(candidates, {}, &Candidate::received_at);

    StrandedSignals report;
    for (const auto& candidate : candidates) {
        auto routed = route_local_signal(pool, router, send, candidate.signal_id);
        if (routed)
            ++report.routed;
        else
            report.failed.emplace_back(candidate.signal_id, std::move(routed.error()));
    }
    return report;
}

}
