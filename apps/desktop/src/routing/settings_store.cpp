/*
 * Loads the routing settings from SQLite into one answer record and saves a request in one
 * transaction. A save validates the request, loads the current state and, if routing is to be on,
 * checks the confirmation and the terminals. Inside the transaction it notes which destinations
 * are on, updates the settings row and the destinations, cancels withdrawn commands, replaces the
 * mappings and queues an outbox event. Database failures become Error texts that TRY hands up at
 * once, so a failed step returns before the commit. The answer is loaded afresh afterwards.
 */
#include "routing/settings.hpp"

#include "database.hpp"
#include "execution.hpp"
#include "routing/symbols.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <algorithm>
#include <chrono>

namespace tessarine::routing {

namespace sqlite = support::sqlite;
namespace json = support::json;

// The commands still queued for a destination switched off (?2: the destinations on before the save),
// or for any destination once routing is off (?1 = 0). Read from the queue, so a save costs what
// waits, not the history of every destination.
std::string_view withdrawn_commands_sql()
{
    // A command is tied to a destination through signal_trade_commands or
    // signal_destination_routing, and either link is enough. EXISTS yields a command once even
    // when both tables match. A queued command with no link to a row of routing_destinations is
    // not found, even with ?1 = 0.
    return
        "SELECT c.command_id FROM commands c WHERE c.status = 'QUEUED_FOR_EA' AND EXISTS (SELECT 1 FROM routing_destinations d "
        "WHERE (?1 = 0 OR (d.enabled = 0 AND d.destination_id IN (SELECT value FROM json_each(?2)))) "
        "AND (d.destination_id IN (SELECT l.destination_id FROM signal_trade_commands l WHERE l.command_id = c.command_id) "
        "OR d.destination_id IN (SELECT r.destination_id FROM signal_destination_routing r WHERE r.command_id = c.command_id)))";
}

namespace {

// A terminal that reported within this window counts as connected.
constexpr auto connected_window = std::chrono::seconds(90);

// Turns a database result into this module's Error type, so that TRY and TRY_ASSIGN can pass the
// failure up. The overload for void exists because there is no value to move out.
template<typename T>
Result<T, Error> stored(sqlite::Result<T> result)
{
    if (!result)
        return fail(persistence_error(result.error()));
    return std::move(*result);
}

Result<void, Error> stored(sqlite::Result<void> result)
{
    if (!result)
        return fail(persistence_error(result.error()));
    return {};
}

// Runs a query and calls row(statement) for each row.
template<typename... Args, typename F>
Result<void, Error> for_each_row(sqlite::Connection& db, std::string_view sql, F&& row, const Args&... args)
{
    // The arguments to bind stand after the callback in the parameter list. What the callback
    // returns is ignored, so it can neither stop the loop nor report a failure; work that may fail
    // belongs after the loop, on rows collected by it. No rows at all counts as success.
    TRY_ASSIGN(auto statement, stored(db.prepare(sql)));
    TRY(stored(statement.bind_all(args...)));
    while (true) {
        TRY_ASSIGN(bool more, stored(statement.step()));
        if (!more)
            return {};
        row(statement);
    }
}

template<typename... Args>
Result<std::int64_t, Error> run(sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    return stored(sqlite::execute(db, sql, args...));
}

// At 12:00:00 the cut-off is 11:58:30, and a terminal last seen at exactly that moment still
// counts as connected. The query compares it with last_seen_at, so that column must hold times in
// the format written here.
std::string cut_off_text(const support::Clock& clock)
{
    return support::format_sql_time(clock.now() - connected_window);
}

// Needs the terminal table under the alias t and one bound cut-off time. The NULL tests make the
// answer 0 instead of NULL when a terminal was not seen yet or when a left join found no terminal.
constexpr std::string_view connected_sql
    = "(t.id IS NOT NULL AND t.disconnected_at IS NULL AND t.last_seen_at IS NOT NULL AND t.last_seen_at >= ?)";

}

Result<RoutingSettings, Error> load_routing_settings(sqlite::Connection& db, const support::Clock& clock)
{
    RoutingSettings settings;
    // An empty result is no error for for_each_row, so this flag is what tells a missing settings
    // row from one that was read.
    bool found = false;
    TRY(for_each_row(db,
        "SELECT enabled, terminal_id, fixed_volume, max_signal_age_seconds, require_stop_loss, partial_close_fraction "
        "FROM local_routing_settings WHERE id = 1",
        [&](sqlite::Statement& row) {
            found = true;
            settings.enabled = row.int64(0) != 0;
            settings.terminal_id = row.optional_text(1);
            settings.fixed_volume = row.real(2);
            settings.max_signal_age_seconds = row.int64(3);
            settings.require_stop_loss = row.int64(4) != 0;
            settings.partial_close_fraction = row.real(5);
        }));
    if (!found)
        return fail(Error { "local routing persistence failed: the routing settings row is missing" });

    TRY(for_each_row(db,
        "SELECT provider_symbol, broker_symbol, volume_min, volume_max, volume_step FROM local_symbol_mappings "
        "ORDER BY provider_symbol",
        [&](sqlite::Statement& row) {
            settings.mappings.push_back({ row.text(0), row.text(1), row.real(2), row.real(3), row.real(4) });
        }));

    auto terminals_cut_off = cut_off_text(clock);
    TRY(for_each_row(db,
        std::string("SELECT t.id, t.destination_type, t.display_name, t.account_login, t.broker, ") + std::string(connected_sql)
            + " FROM terminal_instances t ORDER BY t.display_name",
        [&](sqlite::Statement& row) {
            settings.terminals.push_back({ row.text(0), platform_name_for(row.text(1)), row.text(2),
                row.optional_text(3).value_or(""), row.optional_text(4).value_or(""), row.int64(5) != 0 });
        },
        terminals_cut_off));

    auto destinations_cut_off = cut_off_text(clock);
    // The left join keeps a destination that has no matching terminal. Its label then falls back
    // to 'Destination' if it has none of its own, login and broker become empty text, and it shows
    // as not connected.
    TRY(for_each_row(db,
        std::string("SELECT d.destination_id, d.destination_type, coalesce(d.label, t.display_name, 'Destination'), "
                    "d.terminal_id, t.account_login, t.broker, ")
            + std::string(connected_sql)
            + ", d.enabled, d.volume_multiplier, d.fixed_volume FROM routing_destinations d "
              "LEFT JOIN terminal_instances t ON t.id = d.terminal_id ORDER BY d.created_at",
        [&](sqlite::Statement& row) {
            RoutingDestinationSummary summary;
            summary.destination_id = row.text(0);
            summary.destination_type = row.text(1);
            summary.platform_name = platform_name_for(summary.destination_type);
            summary.label = row.text(2);
            summary.terminal_id = row.optional_text(3);
            summary.account_login = row.optional_text(4).value_or("");
            summary.broker = row.optional_text(5).value_or("");
            summary.connected = row.int64(6) != 0;
            summary.enabled = row.int64(7) != 0;
            summary.volume_multiplier = row.real(8);
            summary.fixed_volume = row.optional_real(9);
            // A destination's own fixed volume wins and its multiplier is then ignored. With 0.10
            // lots in the settings and a multiplier of 2 the result is 0.20; with a fixed volume
            // of 0.05 it is 0.05. This needs settings.fixed_volume, so the settings row must be
            // read first.
            summary.effective_volume = summary.fixed_volume.value_or(settings.fixed_volume * summary.volume_multiplier);
            settings.destinations.push_back(std::move(summary));
        },
        destinations_cut_off));
    return settings;
}

namespace {

// The terminals whose connection decides whether routing may be switched on.
std::vector<std::string> terminals_to_check(const RoutingSettingsRequest& request, const RoutingSettings& current)
{
    std::vector<std::string> terminals;
    // In single-terminal mode the list holds the named terminal or stays empty. In the other mode
    // only enabled entries count, so a switched-off destination may name a terminal that is gone
    // without blocking this check.
    if (!request.destinations) {
        if (request.terminal_id)
            terminals.push_back(*request.terminal_id);
        return terminals;
    }
    for (const auto& element : *request.destinations) {
        if (!element.enabled)
            continue;
        if (element.terminal_id) {
            terminals.push_back(*element.terminal_id);
            continue;
        }
        // An entry that names only its destination gets its terminal from the stored row. If no
        // such row or terminal exists, nothing is added; an unknown destination is refused later
        // by write_destination_list.
        for (const auto& stored : current.destinations) {
            if (element.destination_id && stored.destination_id == *element.destination_id && stored.terminal_id) {
                terminals.push_back(*stored.terminal_id);
                break;
            }
        }
    }
    return terminals;
}

Result<void, Error> check_switch_on(const RoutingSettingsRequest& request, const RoutingSettings& current)
{
    // The phrase is asked for only when routing goes from off to on. An absent confirmation
    // compares unequal to the phrase, so it is refused like a wrong one.
    if (!current.enabled && request.confirmation != enable_confirmation_phrase)
        return settings_refusal("type " + std::string(enable_confirmation_phrase) + " to enable routing");
    bool any_connected = false;
    for (const auto& terminal_id : terminals_to_check(request, current)) {
        auto known = std::ranges::find(current.terminals, terminal_id, &RoutingTerminalSummary::id);
        if (known == current.terminals.end())
            return settings_refusal("select a known trading terminal");
        // Each terminal in the list must be known, but one connected terminal is enough: with A
        // connected and B known but offline, the check passes. An empty list leaves the flag false
        // and is refused.
        any_connected = any_connected || known->connected;
    }
    if (!any_connected)
        return settings_refusal("the selected terminal is not currently connected");
    return {};
}

// enabled_at: off to on stamps the switch time, on to off clears it, anything else keeps it.
Result<void, Error> update_settings_row(sqlite::Connection& db, const RoutingSettingsRequest& request, const std::string& now)
{
    // SQLite evaluates the right-hand sides against the row as it was before the update, so
    // "enabled = 0" still tests the old state although the same statement sets enabled. Saving
    // while routing stays on therefore keeps the first switch time. An absent stop-loss or
    // partial-close value is bound as NULL, and coalesce keeps the stored one.
    TRY(run(db,
        "UPDATE local_routing_settings SET enabled_at = CASE WHEN ?1 = 0 THEN NULL WHEN enabled = 0 THEN ?2 ELSE "
        "enabled_at END, enabled = ?1, terminal_id = ?3, fixed_volume = ?4, max_signal_age_seconds = ?5, "
        "require_stop_loss = coalesce(?6, require_stop_loss), "
        "partial_close_fraction = coalesce(?7, partial_close_fraction), updated_at = ?2 WHERE id = 1",
        request.enabled, now, request.terminal_id, request.fixed_volume, request.max_signal_age_seconds,
        request.require_stop_loss, request.partial_close_fraction));
    return {};
}

struct DestinationRow {
    std::string destination_id;
    std::string destination_type;
    std::optional<std::string> terminal_id;
    std::optional<std::string> broker_account_id;
    bool enabled = false;
    std::optional<double> volume_multiplier; // absent: the table's default on insert, kept on update
    std::optional<double> fixed_volume;
    // When false, an update leaves the stored multiplier and fixed volume alone. When true, both
    // are overwritten, and an absent multiplier arrives as 1.0.
    bool replace_volumes = true;
};

Result<void, Error> upsert_destination(sqlite::Connection& db, const DestinationRow& row, const std::string& now)
{
    // On a conflict the stored terminal_id, broker_account_id and created_at stay as they are,
    // which also keeps the destination's place in the list that load orders by created_at. The
    // enabled_at rule is that of the settings row: stamped on off to on, cleared on off, otherwise
    // kept.
    std::string sql = "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, "
                      "broker_account_id, enabled, volume_multiplier, fixed_volume, enabled_at, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, coalesce(?6, 1.0), ?7, CASE WHEN ?5 THEN ?8 END, ?8, ?8) "
                      "ON CONFLICT (destination_id) DO UPDATE SET destination_type = excluded.destination_type, "
                      "enabled_at = CASE WHEN excluded.enabled = 0 THEN NULL WHEN routing_destinations.enabled = 0 "
                      "THEN ?8 ELSE routing_destinations.enabled_at END, enabled = excluded.enabled, ";
    if (row.replace_volumes)
        sql += "volume_multiplier = excluded.volume_multiplier, fixed_volume = excluded.fixed_volume, ";
    sql += "updated_at = ?8";
    TRY(run(db, sql, row.destination_id, row.destination_type, row.terminal_id, row.broker_account_id, row.enabled,
        row.volume_multiplier, row.fixed_volume, now));
    return {};
}

// The two layers of the answer differ: an empty optional means that the terminal does not exist,
// an Error that the query failed. Callers give the first case their own refusal text.
Result<std::optional<std::string>, Error> terminal_type(sqlite::Connection& db, const std::string& terminal_id)
{
    std::optional<std::string> type;
    TRY(for_each_row(db, "SELECT destination_type FROM terminal_instances WHERE id = ?",
        [&](sqlite::Statement& row) { type = row.text(0); }, terminal_id));
    return type;
}

Result<void, Error> write_destination_list(
    sqlite::Connection& db, const std::vector<RoutingDestinationRequest>& destinations, const std::string& now)
{
    // Destinations left out of the list are switched off, never deleted.
    std::string listed;
    // The ids travel as one JSON array, so a single bound parameter serves a list of any length.
    // An empty request gives [], NOT IN is then true for each row, and the statement switches
    // every destination off.
    json::Writer writer(listed);
    writer.begin_array();
    for (const auto& element : destinations) {
        // This must pick the same id as the loop below uses for its row. If an enabled destination
        // were missed, the update would switch it off, the upsert would switch it on again, and
        // its original enabled_at would be lost.
        const auto& key = element.destination_id ? element.destination_id : element.terminal_id;
        if (key)
            writer.string(*key);
    }
    writer.end_array();
    TRY(run(db,
        "UPDATE routing_destinations SET enabled = 0, enabled_at = NULL, updated_at = ? "
        "WHERE destination_id NOT IN (SELECT value FROM json_each(?))",
        now, listed));

    for (const auto& element : destinations) {
        DestinationRow row;
        row.enabled = element.enabled;
        row.volume_multiplier = element.volume_multiplier;
        row.fixed_volume = element.fixed_volume;
        // For an existing destination the type, terminal and account come from the stored row, and
        // a terminal_id sent along with the destination_id is not used.
        if (element.destination_id) {
            bool found = false;
            TRY(for_each_row(db,
                "SELECT destination_type, terminal_id, broker_account_id FROM routing_destinations WHERE destination_id = ?",
                [&](sqlite::Statement& stored) {
                    found = true;
                    row.destination_type = stored.text(0);
                    row.terminal_id = stored.optional_text(1);
                    row.broker_account_id = stored.optional_text(2);
                },
                *element.destination_id));
            // The update above has already run by now, so this refusal relies on the caller
            // returning without committing its transaction.
            if (!found)
                return settings_refusal("a selected destination no longer exists");
            row.destination_id = *element.destination_id;
        } else {
            if (!element.terminal_id)
                return settings_refusal("each destination must name a destination or a terminal");
            TRY_ASSIGN(auto type, terminal_type(db, *element.terminal_id));
            if (!type)
                return settings_refusal("a selected terminal no longer exists");
            // A new destination takes its terminal's id as its own. Saving the same terminal again
            // then meets the existing row and updates it instead of adding a second one.
            row.destination_id = *element.terminal_id;
            row.terminal_id = *element.terminal_id;
            row.destination_type = std::move(*type);
        }
        TRY(upsert_destination(db, row, now));
    }
    return {};
}

Result<void, Error> write_single_terminal(sqlite::Connection& db, const RoutingSettingsRequest& request, const std::string& now)
{
    // IS NOT treats NULL as an ordinary value. With terminal T1 chosen, a destination whose
    // terminal_id is NULL is switched off too, whereas <> would pass it over.
    TRY(run(db,
        "UPDATE routing_destinations SET enabled = 0, enabled_at = NULL, updated_at = ? WHERE terminal_id IS NOT ?",
        now, request.terminal_id));
    if (!request.terminal_id)
        return {};
    TRY_ASSIGN(auto type, terminal_type(db, *request.terminal_id));
    if (!type)
        return settings_refusal("selected terminal no longer exists");
    DestinationRow row;
    row.destination_id = *request.terminal_id;
    row.terminal_id = *request.terminal_id;
    row.destination_type = std::move(*type);
    row.enabled = request.enabled;
    // This mode carries no volumes per destination, so the stored ones must survive the save. A
    // row inserted for the first time gets a multiplier of 1.0 and no fixed volume.
    row.replace_volumes = false;
    return upsert_destination(db, row, now);
}

// The destinations routing may send to now, as a JSON list.
Result<std::string, Error> enabled_destinations(sqlite::Connection& db)
{
    // The aggregate query gives one row even when nothing is enabled, so the result is then the
    // valid list [] that json_each can read.
    std::string listed;
    TRY(for_each_row(db, "SELECT json_group_array(destination_id) FROM routing_destinations WHERE enabled = 1",
        [&](sqlite::Statement& row) { listed = row.text(0); }));
    return listed;
}

// A destination the trader switched off takes no further trade, nor does any once he switched
// routing off: their commands still queued end as cancelled, with their results and the trades they
// were to open. Those a connector already fetched are in its hands and run their course.
Result<void, Error> withdraw_queued_commands(
    sqlite::Connection& db, bool routing_on, const std::string& enabled_before, support::TimePoint now)
{
    // The ids are gathered before the first cancellation, so the query is no longer stepping
    // through the queue while commands are being changed. It reads the new enabled flags, so the
    // destinations must already be written.
    std::vector<std::string> queued;
    TRY(for_each_row(db,
        withdrawn_commands_sql(),
        [&](sqlite::Statement& row) { queued.push_back(row.text(0)); }, routing_on, enabled_before));
    // Switching routing off as a whole takes precedence as the reason, even when the same save
    // also switches destinations off.
    auto reason = routing_on ? destination_disabled_reason : routing_switched_off_reason;
    for (const auto& command_id : queued) {
        TRY(execution::cancel_undelivered_command(db, command_id, reason, now));
    }
    return {};
}

// Uses the same normalization as the duplicate check in validation. The result goes to both the
// table and the outbox payload, so the two agree.
std::vector<SymbolMapping> normalized_mappings(const std::vector<SymbolMapping>& mappings)
{
    std::vector<SymbolMapping> result;
    result.reserve(mappings.size());
    for (const auto& mapping : mappings) {
        result.push_back({ normalize_provider_symbol(mapping.provider_symbol),
            normalize_broker_symbol(mapping.broker_symbol), mapping.volume_min, mapping.volume_max, mapping.volume_step });
    }
    return result;
}

Result<void, Error> replace_mappings(sqlite::Connection& db, const std::vector<SymbolMapping>& mappings, const std::string& now)
{
    // The request's list replaces the stored one completely: a mapping left out is gone, and an
    // empty list, allowed while routing is off, clears the table. Deleting first also keeps new
    // rows from meeting old ones with the same symbol.
    TRY(run(db, "DELETE FROM local_symbol_mappings"));
    for (const auto& mapping : mappings) {
        TRY(run(db,
            "INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
            mapping.provider_symbol, mapping.broker_symbol, mapping.volume_min, mapping.volume_max, mapping.volume_step,
            now));
    }
    return {};
}

}

// The order of the calls decides the order of the keys, so a new member has to go in at its sorted
// place, as volume_max stands before volume_min. It differs from the order used for the window.
std::string symbol_mappings_payload(std::string_view account_ref, const std::vector<SymbolMapping>& mappings)
{
    std::string payload;
    json::Writer writer(payload);
    writer.begin_object().member_string("account_ref", account_ref).key("mappings").begin_array();
    for (const auto& mapping : mappings) {
        writer.begin_object()
            .member_string("broker_symbol", mapping.broker_symbol)
            .member_string("provider_symbol", mapping.provider_symbol)
            .member_f64("volume_max", mapping.volume_max)
            .member_f64("volume_min", mapping.volume_min)
            .member_f64("volume_step", mapping.volume_step)
            .end_object();
    }
    writer.end_array().end_object();
    return payload;
}

namespace {

Result<void, Error> queue_symbol_mappings(sqlite::Connection& db, const std::optional<std::string>& terminal_id,
    const std::vector<SymbolMapping>& mappings, const std::string& now)
{
    // The text "default" stays when no terminal is given, when the terminal is unknown or when its
    // login is NULL. A save passes the request's top-level terminal_id, so a request that names
    // terminals only inside its destinations is sent as "default".
    std::string account_ref = "default";
    if (terminal_id) {
        TRY(for_each_row(db, "SELECT account_login FROM terminal_instances WHERE id = ?",
            [&](sqlite::Statement& row) {
                if (auto login = row.optional_text(0))
                    account_ref = *login;
            },
            *terminal_id));
    }
    // The event is inserted in the same transaction as the mappings, so neither is stored without
    // the other. Each save queues one, even when the mappings did not change.
    TRY(run(db,
        "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) "
        "VALUES (?, NULL, 'SYMBOL_MAPPINGS', ?, ?, ?)",
        support::new_uuid_text(), symbol_mappings_payload(account_ref, mappings), now, now));
    return {};
}

}

Result<RoutingSettings, Error> save_routing_settings(
    sqlite::Connection& db, const RoutingSettingsRequest& request, const support::Clock& clock)
{
    // Repeated here although the pool overload has already validated, because this overload can
    // also be called directly.
    TRY(validate_routing_settings(request));
    TRY_ASSIGN(auto current, load_routing_settings(db, clock));
    if (request.enabled) {
        TRY(check_switch_on(request, current));
    }
    auto mappings = normalized_mappings(request.mappings);
    auto now = support::format_sql_time(clock.now());

    TRY_ASSIGN(auto transaction, stored(sqlite::Transaction::begin(db)));
    // Must be read before the updates below. Afterwards a destination that this save switches off
    // would be missing from the list, and its queued commands would not be found.
    TRY_ASSIGN(auto enabled_before, enabled_destinations(db));
    TRY(update_settings_row(db, request, now));
    if (request.destinations) {
        TRY(write_destination_list(db, *request.destinations, now));
    } else {
        TRY(write_single_terminal(db, request, now));
    }
    // Comes after the destination writes, since the query looks for rows that were on before and
    // are off now. If D1 and D2 were on and the save leaves only D1 on, the commands tied to D2
    // are cancelled.
    TRY(withdraw_queued_commands(db, request.enabled, enabled_before, clock.now()));
    TRY(replace_mappings(db, mappings, now));
    TRY(queue_symbol_mappings(db, request.terminal_id, mappings, now));
    TRY(stored(transaction.commit()));
    // Reads back what was stored, including values kept by coalesce. The commit is done by then,
    // so an error from this load does not undo the save.
    return load_routing_settings(db, clock);
}

Result<RoutingSettings, Error> load_routing_settings(const database::Pool& pool, const support::Clock& clock)
{
    // The lease is a local that lives until the load has returned, so the connection stays
    // borrowed for the whole read. Failing to get one is reported with the same prefix as a
    // database error.
    auto lease = pool.acquire();
    if (!lease)
        return fail(Error { "local routing persistence failed: " + lease.error().text() });
    return load_routing_settings(lease->connection(), clock);
}

Result<RoutingSettings, Error> save_routing_settings(
    const database::Pool& pool, const RoutingSettingsRequest& request, const support::Clock& clock)
{
    // A request that fails validation never takes a connection.
    TRY(validate_routing_settings(request));
    auto lease = pool.acquire();
    if (!lease)
        return fail(Error { "local routing persistence failed: " + lease.error().text() });
    return save_routing_settings(lease->connection(), request, clock);
}

}
