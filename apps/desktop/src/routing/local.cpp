#include "routing/local.hpp"

#include "signals.hpp"
#include "signals/errors.hpp"
#include "signals/sync.hpp"
#include "support/sqlite.hpp"

namespace tessarine::routing {

namespace sqlite = support::sqlite;

namespace {

constexpr std::string_view persistence_failed = "local routing persistence failed: ";

TextError persistence_error(std::string_view message)
{
    return TextError {std::string(persistence_failed) + std::string(message)};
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
                               "s.intent, s.order_type, s.entry_price, s.manage_json, m.channel_id "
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
        .intent = stmt.text(6),
        .order_type = signals::parser::parse_order_type(stmt.text(7)).value_or(signals::parser::SignalOrderType::Market),
        .entry_price = stmt.optional_real(8),
        .manage = {},
        .channel_id = stmt.text(10),
    };
    loaded.manage_json = stmt.optional_text(9);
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

Result<void, TextError> route_local_signal(const database::Pool& pool, SignalRouter& router, const NotificationSend& send,
    std::string_view signal_id)
{
    std::optional<LoadedSignal> loaded;
    LocalRoutingSettings settings;
    {
        // Routing takes connections of its own, so this one goes back before it runs.
        TRY_ASSIGN(auto connection, signals::prefixed(persistence_failed, pool.acquire()));
        TRY_ASSIGN(loaded, load_signal(*connection, signal_id));
        if (!loaded)
            return {};
        if (loaded->manage_json) {
            auto intents = protocol::read_manage_intents(*loaded->manage_json);
            if (!intents)
                return std::unexpected(signals::error_text("stored management intent is unreadable: ", intents.error()));
            loaded->signal.manage = std::move(*intents);
        }
        TRY_ASSIGN(settings, load_settings(*connection));
    }
    const RoutableSignal& signal = loaded->signal;

    if (!settings.enabled || !settings.enabled_at || signal.received_at < *settings.enabled_at)
        return {};

    auto [label, subject] = signals::signal_label(signal);
    auto answer = signal.intent == "MANAGE" ? router.route_management_signal(pool, signal_id, signal, settings)
                                            : router.route_entry_signal(pool, signal_id, signal, settings);
    if (answer) {
        if (*answer && send)
            send(signals::queued_notification(label, subject));
        return {};
    }

    const std::string& refusal = answer.error().reason;
    {
        TRY_ASSIGN(auto connection, signals::prefixed(persistence_failed, pool.acquire()));
        TRY(signals::prefixed(persistence_failed,
            sqlite::execute(*connection,
                "UPDATE normalized_signals SET routing_status = 'BLOCKED', routing_reason = ? "
                "WHERE signal_id = ? AND routing_status = 'REVIEW_ONLY'",
                refusal, signal_id)));
        TRY(signals::queue_signal_sync_for_signal(*connection, signal_id));
    }
    if (send)
        send(signals::not_placed_notification(label, subject, refusal));
    return {};
}

}
