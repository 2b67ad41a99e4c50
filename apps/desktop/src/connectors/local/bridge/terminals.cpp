// Registration of a terminal, its heartbeat and its orderly disconnect.
#include "connectors/local/bridge/routes.hpp"

#include "execution.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

#include <charconv>

namespace tessarine::connectors::local::bridge {

namespace sqlite = support::sqlite;
using support::format_sql_time;

namespace {

constexpr std::string_view history_import_key = "pending_history_import_from";

constexpr std::string_view account_left_reason = "the terminal logged in to another account before it took the command";

struct TrimmedRegistration {
    std::string display_name;
    std::string account_login;
    std::string broker;
    std::string installation_id;
    std::string ea_version;
    std::string account_mode;
    std::string margin_mode;
};

TrimmedRegistration trimmed(const RegisterRequest& request)
{
    auto t = [](const std::string& text) { return std::string(support::utf8::trim(text)); };
    return {t(request.display_name), t(request.account_login), t(request.broker), t(request.installation_id),
        t(request.ea_version), t(request.account_mode), t(request.margin_mode)};
}

// Compact JSON with its members in ascending key order, as the cloud service expects snapshots.
std::string account_snapshot_payload(const TrimmedRegistration& r, std::string_view platform,
    const support::Uuid& terminal_id, support::TimePoint now)
{
    std::string out = "{\"account_login\":" + write_json_string(r.account_login);
    out += ",\"account_mode\":" + write_json_string(r.account_mode);
    out += ",\"broker\":" + write_json_string(r.broker);
    out += ",\"connected\":true";
    out += ",\"destination_type\":" + write_json_string(platform);
    out += ",\"ea_version\":" + write_json_string(r.ea_version);
    out += ",\"margin_mode\":" + write_json_string(r.margin_mode);
    out += ",\"observed_at\":" + write_json_string(support::format_json_time(now));
    out += ",\"terminal_id\":" + write_json_string(terminal_id.to_string());
    out += ",\"terminal_name\":" + write_json_string(r.display_name);
    out += "}";
    return out;
}

// Checks the one-time credential and uses it up, on the caller's transaction: it stays usable
// unless the registration that presents it is committed.
ApiResult<void> consume_credential(sqlite::Connection& db, const Digest& digest, const std::string& installation_id,
    const std::string& now_text)
{
    TRY_ASSIGN(auto row, select_row(db, "SELECT id FROM terminal_provisioning_credentials WHERE credential_hash = ? AND installation_id = ? "
                                   "AND consumed_at IS NULL AND revoked_at IS NULL AND expires_at > ?",
                             hex_lower(digest), installation_id, now_text));
    if (!row)
        return fail(ApiError::unauthorized("invalid, expired, or already consumed provisioning credential"));
    auto credential_id = row->text(0);
    row.reset();

    auto consumed = sqlite::execute(db, "UPDATE terminal_provisioning_credentials SET consumed_at = ? "
                                        "WHERE id = ? AND consumed_at IS NULL AND revoked_at IS NULL",
        now_text, credential_id);
    if (!consumed)
        return fail(database_error(consumed.error()));
    if (*consumed != 1)
        return fail(ApiError::unauthorized("provisioning credential replay rejected"));
    return {};
}

bool same_digest(const Digest& a, const Digest& b)
{
    return support::constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Strips surrounding double quotes and reads a plain decimal signed 64-bit integer.
std::optional<std::int64_t> parse_import_seconds(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A terminal registers again once its connector sees another account: another login, or the same
// login at another broker. Its commands not yet in its connector's hands were queued for the
// account it left, whose tickets run apart from the new one's: handed out now, an entry would open
// on the new account, and a close or a change would act on its position or order of the same
// ticket. They end here, on the registration's transaction, as commands that cannot be delivered.
ApiResult<void> end_commands_of_account_left(sqlite::Connection& db, const std::string& terminal_text,
    const TrimmedRegistration& fields, support::TimePoint now)
{
    TRY_ASSIGN(auto terminal, select_row(db, "SELECT account_login, broker FROM terminal_instances WHERE id = ?", terminal_text));
    if (!terminal)
        return {};
    auto login = terminal->optional_text(0);
    if (!login || (*login == fields.account_login && terminal->optional_text(1).value_or("") == fields.broker))
        return {};
    std::vector<std::pair<std::string, std::string>> waiting;
    TRY_ASSIGN(auto row, select_row(db,
        "SELECT c.command_id, c.account_id FROM commands c LEFT JOIN ea_command_deliveries d ON d.command_id = c.command_id "
        "WHERE c.terminal_id = ? AND c.status IN ('QUEUED_FOR_EA', 'DELIVERED_TO_EA') AND d.acknowledged_at IS NULL "
        "ORDER BY c.rowid",
        terminal_text));
    while (row) {
        waiting.emplace_back(row->text(0), row->text(1));
        auto next = row->step();
        if (!next)
            return fail(database_error(next.error()));
        if (!*next)
            row.reset();
    }
    for (const auto& [command_id, account_id] : waiting) {
        log::warn(log_target, "a command queued before its terminal logged in to another account is ended without being handed out",
            {{"commandId", command_id}});
        auto ended = execution::end_undeliverable_command(db, command_id, account_id, account_left_reason, now, true);
        if (!ended)
            return fail(transition_error(ended.error().text()));
    }
    return {};
}

}

ApiResult<void> validate_registration(const RegisterRequest& request)
{
    auto r = trimmed(request);
    struct Bound {
        std::string_view name;
        const std::string* value;
        std::size_t max;
    };
    const Bound bounds[] = {
        {"displayName", &r.display_name, 120},
        {"accountLogin", &r.account_login, 64},
        {"broker", &r.broker, 120},
        {"installationId", &r.installation_id, 120},
        {"eaVersion", &r.ea_version, 32},
        {"accountMode", &r.account_mode, 16},
        {"marginMode", &r.margin_mode, 16},
    };
    for (const auto& bound : bounds) {
        if (bound.value->empty() || bound.value->size() > bound.max)
            return fail(ApiError {400, "invalid " + std::string(bound.name)});
    }
    return {};
}

ApiResult<RegisterResponse> register_terminal(const BridgeState& state, const std::string& bearer, const RegisterRequest& request)
{
    TRY(validate_registration(request));
    auto fields = trimmed(request);
    auto digest = sha256(bearer);
    auto registration_text = write_register_request(request);

    // The answer to a registration that the connector never received: the same request with the
    // same credential gets it again, although that credential is used up by now.
    auto previous = state.registrations->find(request.command_id);
    if (previous && same_digest(previous->authorised_by, digest)) {
        if (previous->registration_text != registration_text)
            return fail(ApiError::conflict("commandId was reused with different registration data"));
        return previous->response;
    }

    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();

    auto now = state.clock->now();
    auto now_text = format_sql_time(now);
    bool bootstrap = state.bootstrap_digest && same_digest(*state.bootstrap_digest, digest);
    // Everything below commits together: a registration that fails leaves the credential usable.
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(database_error(transaction.error()));
    if (!bootstrap) {
        TRY(consume_credential(db, digest, fields.installation_id, now_text));
    }
    if (previous) {
        if (previous->registration_text != registration_text)
            return fail(ApiError::conflict("commandId was reused with different registration data"));
        return previous->response;
    }

    auto expires = now + session_lifetime;
    std::array<std::uint8_t, 32> token_bytes {};
    support::random_bytes(token_bytes);
    auto token = support::base64url_encode(token_bytes);
    auto terminal_text = request.terminal_id.to_string();

    std::string platform = "MT5_LOCAL";
    {
        TRY_ASSIGN(auto row, select_row(db, "SELECT platform FROM terminal_installations WHERE installation_id = ? AND revoked_at IS NULL",
                                 fields.installation_id));
        if (row)
            platform = row->text(0);
    }
    if (platform != "MT5_LOCAL" && platform != "MT4_LOCAL")
        return fail(ApiError::conflict("installation is registered for unsupported platform " + platform));

    // A one-time credential belongs to one installation: it may not take over a terminal row that
    // another installation registered, or that installation's queued commands would follow it.
    if (!bootstrap) {
        TRY_ASSIGN(auto row, select_row(db, "SELECT installation_id FROM terminal_instances WHERE id = ?", terminal_text));
        if (row) {
            auto owner = row->optional_text(0);
            if (owner && *owner != fields.installation_id)
                return fail(ApiError::conflict("terminal is registered to another installation"));
        }
    }
    // An installation belongs to one terminal; the row below cannot carry one another terminal holds.
    {
        TRY_ASSIGN(auto row, select_row(db, "SELECT id FROM terminal_instances WHERE installation_id = ? AND id <> ?",
                                 fields.installation_id, terminal_text));
        if (row)
            return fail(ApiError::conflict("installation is registered to another terminal"));
    }

    TRY(end_commands_of_account_left(db, terminal_text, fields, now));

    auto write = [&]() -> sqlite::Result<void> {
        TRY(sqlite::execute(db,
            "INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, "
            "installation_id, ea_version, connected_at, disconnected_at, account_mode, margin_mode) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET destination_type = excluded.destination_type, display_name = excluded.display_name, "
            "last_seen_at = excluded.last_seen_at, account_login = excluded.account_login, broker = excluded.broker, "
            "installation_id = excluded.installation_id, ea_version = excluded.ea_version, connected_at = excluded.connected_at, "
            "disconnected_at = NULL, account_mode = excluded.account_mode, margin_mode = excluded.margin_mode",
            terminal_text, platform, fields.display_name, now_text, fields.account_login, fields.broker,
            fields.installation_id, fields.ea_version, now_text, fields.account_mode, fields.margin_mode));
        TRY(sqlite::execute(db,
            "UPDATE terminal_installations SET wizard_step = 'CONNECTED', updated_at = ? WHERE installation_id = ? AND revoked_at IS NULL",
            now_text, fields.installation_id));
        // One connector instance per terminal: a new registration ends the terminal's earlier
        // sessions, so an old instance cannot keep fetching the same commands.
        TRY(sqlite::execute(db, "UPDATE ea_sessions SET revoked_at = ? WHERE terminal_id = ? AND revoked_at IS NULL",
            now_text, terminal_text));
        TRY(sqlite::execute(db, "INSERT INTO ea_sessions (token_hash, terminal_id, expires_at, created_at) VALUES (?, ?, ?, ?)",
            hex_lower(sha256(token)), terminal_text, format_sql_time(expires), now_text));
        return {};
    };
    if (auto written = write(); !written)
        return fail(database_error(written.error()));
    if (auto queued = queue_outbound_event(db, std::nullopt, "ACCOUNT_SNAPSHOT",
            account_snapshot_payload(fields, platform, request.terminal_id, now), now);
        !queued)
        return fail(queued.error());
    if (auto committed = transaction->commit(); !committed)
        return fail(database_error(committed.error()));

    state.sessions->erase_if([&](const SessionEntry& entry) { return entry.terminal_id == request.terminal_id; });
    prune_sessions(state, now);
    state.sessions->put(sha256(token), SessionEntry {expires, request.terminal_id, now, state.clock->monotonic_now()});
    RegisterResponse response {request.command_id, token, expires};
    // A replay entry is only useful while its session lives; dropping it then also drops the
    // token it holds.
    state.registrations->erase_if([&](const RegistrationRecord& record) { return record.response.expires_at <= now; });
    state.registrations->put(request.command_id, RegistrationRecord {registration_text, response, digest});
    return response;
}

ApiResult<HeartbeatResponse> heartbeat(const BridgeState& state, const Session& session, const SessionRequest& request)
{
    auto now = state.clock->now();
    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();

    auto touched = sqlite::execute(db, "UPDATE terminal_instances SET last_seen_at = ? WHERE id = ?", format_sql_time(now),
        session.terminal_id.to_string());
    if (!touched)
        return fail(database_error(touched.error()));

    // The database's own text goes to the log (select_row logs it), never to the connector.
    auto local_error = [] { return ApiError {500, "local database error"}; };
    HeartbeatResponse response {request.command_id, now, std::nullopt};
    auto row = select_row(db, "SELECT value_json FROM agent_settings WHERE key = ?", history_import_key);
    if (!row)
        return fail(local_error());
    if (*row) {
        auto stored = (*row)->text(0);
        row->reset();
        auto deleted = sqlite::execute(db, "DELETE FROM agent_settings WHERE key = ?", history_import_key);
        if (!deleted) {
            (void)database_error(deleted.error());
            return fail(local_error());
        }
        response.import_history_from = parse_import_seconds(stored);
    }
    return response;
}

ApiResult<SessionResponse> disconnect(const BridgeState& state, const Session& session, const std::string& bearer,
    const SessionRequest& request)
{
    auto digest = sha256(bearer);
    auto now = state.clock->now();
    auto now_text = format_sql_time(now);
    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();

    auto marked = sqlite::execute(db, "UPDATE terminal_instances SET last_seen_at = ?, disconnected_at = ? WHERE id = ?",
        now_text, now_text, session.terminal_id.to_string());
    if (!marked)
        return fail(database_error(marked.error()));
    state.sessions->erase(digest);
    auto revoked = sqlite::execute(db, "UPDATE ea_sessions SET revoked_at = ? WHERE token_hash = ?", now_text, hex_lower(digest));
    if (!revoked)
        return fail(database_error(revoked.error()));
    if (state.ended_sessions)
        state.ended_sessions->send(session.terminal_id);
    return SessionResponse {request.command_id, now};
}

}
