/*
 * Gives the intake tests a database with a manual clock, sample texts, an event builder and
 * doubles for routing and notifications. A test builds an event with message(), stores it, finds
 * the signal with signal_of() and checks the tables through query() and count(). Routing tests
 * also pass in the two doubles and read what reached them. Both doubles guard their lists with a
 * mutex and hand out copies, so a list read earlier does not grow with later calls.
 */
#pragma once

// A fresh database with the real migrations, and the pieces the intake tests share: events, a
// routing double that records its calls, and a notification collector.

#include "database.hpp"
#include "notifications.hpp"
#include "routing/local.hpp"
#include "sources/event.hpp"
#include "support/clock.hpp"
#include "support/sqlite.hpp"
#include "support/database_fixture.hpp"
#include "support/test_support.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::signals::testing {

using namespace std::chrono_literals;
using support::TimePoint;

// The parse result is dereferenced without a check, so pass only well-formed times such as
// 2026-03-01T09:30:00+00:00.
inline TimePoint at(std::string_view text) { return *support::parse_time(text); }

inline constexpr std::string_view entry_text = "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
// Has a target but no stop, which is enough for the parser to make a signal; refusing it is left
// to routing.
inline constexpr std::string_view entry_without_stop_text = "BUY EURUSD @ 1.0850 TP 1.0900";
inline constexpr std::string_view manage_text = "Move SL to BE";
inline constexpr std::string_view ignored_text = "Good morning traders";
// Names a side and a symbol but neither stop nor target, so the parser rejects it.
inline constexpr std::string_view rejected_text = "BUY EURUSD";

inline sources::SourceMessageEvent message(std::string message_id, std::string_view text, TimePoint received_at,
    sources::SourceMessageKind kind = sources::SourceMessageKind::New)
{
    sources::SourceMessageEvent event;
    event.account_id = "telegram:default";
    event.channel_id = "-100200";
    event.message_id = std::move(message_id);
    event.text = std::string(text);
    // Each event carries this same id, so tests tell messages apart by account, channel and
    // message id.
    event.event_id = "7d1f0c7e-1b57-4d4e-9a53-0b8b0f7f6a01";
    event.source_created_at = received_at - 1s;
    event.received_at = received_at;
    event.kind = kind;
    return event;
}

// Routing double: records each call and answers what the test set; "queued" answers also move the
// signal on as the real routing would, so the status guard can be seen working.
class RecordingRouter final : public routing::SignalRouter {
public:
    // Holds copies, because the references passed to the router need not outlive the call.
    struct Call {
        std::string kind;
        std::string signal_id;
        routing::RoutableSignal signal;
        routing::LocalRoutingSettings settings;
    };

    // True means queued, false means nothing was queued, and an error is a refusal.
    routing::RoutingAnswer answer = true;
    // Runs after the call is recorded and before the status changes, so a test can act between the
    // two.
    std::function<void()> on_call;

    routing::RoutingAnswer route_entry_signal(support::sqlite::Connection& db, std::string_view signal_id,
        const routing::RoutableSignal& signal, const routing::LocalRoutingSettings& settings) override
    {
        return record(db, "ENTRY", signal_id, signal, settings);
    }
    routing::RoutingAnswer route_management_signal(support::sqlite::Connection& db, std::string_view signal_id,
        const routing::RoutableSignal& signal, const routing::LocalRoutingSettings& settings) override
    {
        return record(db, "MANAGE", signal_id, signal, settings);
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    routing::RoutingAnswer record(support::sqlite::Connection& db, std::string kind, std::string_view signal_id,
        const routing::RoutableSignal& signal, const routing::LocalRoutingSettings& settings)
    {
        {
            // The lock ends with this block: on_call may itself use calls(), and std::mutex cannot
            // be locked twice by one thread.
            std::lock_guard lock(m_mutex);
            m_calls.push_back(Call {std::move(kind), std::string(signal_id), signal, settings});
        }
        if (on_call)
            on_call();
        // Tests for an error first, since a refusal holds no bool to read.
        if (answer && *answer) {
            EXPECT_TRUE(support::sqlite::execute(db,
                "UPDATE normalized_signals SET routing_status = 'QUEUED' WHERE signal_id = ? AND routing_status = 'REVIEW_ONLY'",
                signal_id).has_value());
        }
        return answer;
    }

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class NotificationCollector {
public:
    // The callback keeps a pointer to this collector, which must therefore outlive it.
    routing::NotificationSend sender()
    {
        return [this](notifications::AgentNotification notification) {
            std::lock_guard lock(m_mutex);
            m_sent.push_back(std::move(notification));
        };
    }
    std::vector<notifications::AgentNotification> sent() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<notifications::AgentNotification> m_sent;
};

class IntakeTest : public ::tessarine::testing::DatabaseTest {
protected:
    // Runs a statement on a pooled connection.
    template<typename... Args>
    void exec(std::string_view sql, const Args&... args)
    {
        // A failed ASSERT leaves only this helper; the failure is recorded, but the calling test
        // runs on.
        auto lease = pool().acquire();
        ASSERT_TRUE(lease.has_value()) << lease.error().text();
        auto done = support::sqlite::execute(**lease, sql, args...);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
    }

    // The first column of the first row as text ("NULL" for null, "" when there is no row).
    template<typename... Args>
    std::string query(std::string_view sql, const Args&... args)
    {
        // Failures come back as text, so a comparison in the test fails and shows the cause.
        auto lease = pool().acquire();
        if (!lease)
            return "acquire failed: " + lease.error().text();
        auto stmt = (*lease)->prepare(sql);
        if (!stmt)
            return "prepare failed: " + stmt.error().text();
        if (!stmt->bind_all(args...))
            return "bind failed";
        auto row = stmt->step();
        if (!row)
            return "step failed: " + row.error().text();
        if (!*row)
            return "";
        return stmt->is_null(0) ? std::string("NULL") : stmt->text(0);
    }

    std::int64_t count(std::string_view table_and_condition)
    {
        // An error text from query() is no number, so std::stoll throws and the test fails instead
        // of seeing 0.
        return std::stoll(query("SELECT COUNT(*) FROM " + std::string(table_and_condition)));
    }

    // Passing nullopt switches routing on with a NULL time.
    void enable_routing(std::optional<TimePoint> enabled_at)
    {
        exec("UPDATE local_routing_settings SET enabled = 1, enabled_at = ? WHERE id = 1",
            enabled_at ? std::optional<std::string>(support::format_sql_time(*enabled_at)) : std::nullopt);
    }

    // Answers "" when the message produced no signal.
    std::string signal_of(std::string_view message_id, std::string_view channel_id = "-100200")
    {
        return query("SELECT s.signal_id FROM normalized_signals s JOIN source_messages m ON m.id = s.source_message_id "
                     "WHERE m.message_id = ? AND m.channel_id = ?",
            message_id, channel_id);
    }

    const support::Clock* pool_clock() const override { return &m_clock; }

    support::ManualClock m_clock {at("2026-03-01T09:30:00+00:00")};
};

}
