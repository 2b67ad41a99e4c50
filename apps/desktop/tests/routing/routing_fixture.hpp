#pragma once

// A fresh database with the real migrations and the routing set-up the routing tests share:
// terminals, destinations, symbol mappings, local routing switched on, and a chat channel whose
// messages go through the real signal consumer to the real router.

#include "routing/router.hpp"
#include "signals/consumer.hpp"
#include "signals/intake_fixture.hpp"
#include "support/uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessarine::routing::testing {

using namespace std::chrono_literals;
using signals::testing::at;
using support::TimePoint;

inline constexpr std::string_view terminal_a = "aaaaaaaa-0000-4000-8000-00000000000a";
inline constexpr std::string_view terminal_b = "bbbbbbbb-0000-4000-8000-00000000000b";
inline constexpr std::string_view terminal_c = "cccccccc-0000-4000-8000-00000000000c";

struct TerminalSetup {
    std::string id;
    std::string type = "MT5_LOCAL";
    std::optional<std::string> login = "5001";
    std::optional<std::string> broker = "Demo Broker";
    std::optional<std::string> margin_mode = "hedging";
    // Seconds before the test clock's now; absent means never seen.
    std::optional<std::chrono::nanoseconds> seen_ago = 5s;
    bool disconnected = false;
};

class RoutingTest : public signals::testing::IntakeTest {
protected:
    void SetUp() override
    {
        IntakeTest::SetUp();
        exec("INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
             "VALUES ('telegram:default', 'session', 'READY', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        exec("INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
             "VALUES ('telegram:default', '-100200', 'Gold Room', 'channel', '2026-01-01T00:00:00+00:00')");
        exec("UPDATE local_routing_settings SET enabled = 1, enabled_at = ?, fixed_volume = 0.1, "
             "max_signal_age_seconds = 30, require_stop_loss = 1, partial_close_fraction = 0.5 WHERE id = 1",
            support::format_sql_time(m_clock.now() - 1h));
    }

    void add_terminal(const TerminalSetup& t)
    {
        std::optional<std::string> seen;
        if (t.seen_ago)
            seen = support::format_sql_time(m_clock.now() - *t.seen_ago);
        exec("INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, "
             "margin_mode, disconnected_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            t.id, t.type, "Terminal " + t.id.substr(0, 4), seen, t.login, t.broker, t.margin_mode,
            t.disconnected ? std::optional<std::string>("2026-03-01T09:00:00+00:00") : std::nullopt);
    }

    // Destinations are created one second apart in call order, which is their routing order.
    void add_destination(std::string_view id, std::optional<std::string_view> terminal_id, std::string_view type = "MT5_LOCAL",
        std::optional<double> fixed_volume = std::nullopt, double multiplier = 1.0,
        std::optional<TimePoint> enabled_at = std::nullopt)
    {
        auto created = support::format_sql_time(at("2026-02-01T00:00:00+00:00") + std::chrono::seconds(++m_destinations));
        auto enabled = support::format_sql_time(enabled_at.value_or(m_clock.now() - 1h));
        if (terminal_id) {
            exec("INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, volume_multiplier, "
                 "fixed_volume, enabled_at, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)",
                id, type, *terminal_id, multiplier, fixed_volume, enabled, created, created);
        } else {
            exec("INSERT INTO routing_destinations (destination_id, destination_type, broker_account_id, enabled, "
                 "volume_multiplier, fixed_volume, enabled_at, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)",
                id, type, std::string(id) + "-account", multiplier, fixed_volume, enabled, created, created);
        }
    }

    // A terminal and its destination in one go.
    void add_terminal_destination(std::string_view destination_id, TerminalSetup terminal)
    {
        add_terminal(terminal);
        add_destination(destination_id, terminal.id, terminal.type);
    }

    void add_mapping(std::string_view provider, std::string_view broker, double min = 0.01, double max = 100, double step = 0.01)
    {
        exec("INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, updated_at) "
             "VALUES (?, ?, ?, ?, ?, '2026-01-01T00:00:00+00:00')",
            provider, broker, min, max, step);
    }

    void add_destination_mapping(std::string_view destination_id, std::string_view provider, std::string_view broker,
        double min = 0.01, double max = 100, double step = 0.01)
    {
        exec("INSERT INTO destination_symbol_mappings (destination_id, provider_symbol, broker_symbol, volume_min, "
             "volume_max, volume_step, updated_at) VALUES (?, ?, ?, ?, ?, ?, '2026-01-01T00:00:00+00:00')",
            destination_id, provider, broker, min, max, step);
    }

    void allow_management(bool fallback_recent = false)
    {
        exec("UPDATE source_monitored_channels SET manage_enabled = 1, manage_fallback_recent = ?", fallback_recent ? 1 : 0);
    }

    // Feeds one chat message through the signal consumer, as the source would, and answers its
    // signal id.
    std::string post(std::string message_id, std::string_view text, std::optional<std::string> reply_to = std::nullopt,
        std::string_view channel_id = "-100200")
    {
        auto event = signals::testing::message(std::move(message_id), text, m_clock.now());
        event.reply_to_message_id = std::move(reply_to);
        event.channel_id = std::string(channel_id);
        event.event_id = support::new_uuid_text();
        signals::handle_source_event(pool(), m_router, m_notifications.sender(), event, m_clock);
        return signal_of(event.message_id, channel_id);
    }

    // "routing status|routing reason", "-" for no reason.
    std::string status_of(const std::string& signal_id)
    {
        return query("SELECT routing_status || '|' || ifnull(routing_reason, '-') FROM normalized_signals WHERE signal_id = ?",
            signal_id);
    }

    // As the terminal bridge would after a fill; with a login, the trade is of that account at `broker`,
    // as the entry's result makes it, and otherwise of an account not known.
    void fill(std::string_view signal_id, std::string_view destination_id, std::int64_t position_ticket,
        std::optional<std::string_view> login = std::nullopt, std::string_view broker = "Demo Broker")
    {
        exec("UPDATE signal_trades SET state = 'OPEN', position_ticket = ?, account_login = ?, "
             "account_broker = iif(?2 IS NULL, NULL, ?) WHERE signal_id = ? AND destination_id = ?",
            position_ticket, login, broker, signal_id, destination_id);
    }

    LocalSignalRouter m_router {m_clock};
    signals::testing::NotificationCollector m_notifications;

private:
    int m_destinations = 0;
};

}
