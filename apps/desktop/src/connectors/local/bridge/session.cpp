#include "connectors/local/bridge/session.hpp"

#include "support/crypto.hpp"
#include "support/time.hpp"

#include <algorithm>

namespace tessarine::connectors::local::bridge {

namespace sqlite = support::sqlite;

ApiResult<std::string> bearer_token(const std::optional<std::string>& authorization)
{
    constexpr std::string_view prefix = "Bearer ";
    auto refuse = [] { return fail(ApiError::unauthorized("missing bearer token")); };
    if (!authorization || authorization->empty())
        return refuse();
    for (unsigned char c : *authorization) {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return refuse();
    }
    if (authorization->size() <= prefix.size() || !authorization->starts_with(prefix))
        return refuse();
    return authorization->substr(prefix.size());
}

Digest sha256(std::string_view bytes) { return support::sha256(bytes); }

void hex_lower(std::span<const std::uint8_t> bytes, std::string& out)
{
    constexpr char digits[] = "0123456789abcdef";
    for (auto byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
}

std::string hex_lower(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    hex_lower(bytes, out);
    return out;
}

namespace {

struct StoredSession {
    support::TimePoint expires_at;
    support::Uuid terminal_id;
};

// The live row of a token hash; nullopt when there is none (or its terminal id is unreadable).
ApiResult<std::optional<StoredSession>> read_session_row(sqlite::Connection& db, const std::string& token_hash)
{
    auto statement = db.prepare("SELECT terminal_id, expires_at FROM ea_sessions WHERE token_hash = ? AND revoked_at IS NULL");
    if (!statement)
        return fail(database_error(statement.error()));
    if (auto bound = statement->bind_all(token_hash); !bound)
        return fail(database_error(bound.error()));
    auto row = statement->step();
    if (!row)
        return fail(database_error(row.error()));
    if (!*row)
        return std::optional<StoredSession> {};
    auto terminal_text = statement->optional_text(0);
    auto expires_text = statement->optional_text(1);
    auto expires_at = expires_text ? support::parse_time(*expires_text) : std::nullopt;
    if (!terminal_text || !expires_at)
        return fail(database_error(sqlite::Error {0, "ea_sessions row holds a value of the wrong type"}));
    auto terminal_id = support::Uuid::parse(*terminal_text);
    if (!terminal_id)
        return std::optional<StoredSession> {};
    return std::optional<StoredSession> {StoredSession {*expires_at, *terminal_id}};
}

// Used within its lifetime as time passes, whatever the system clock says: the stored expiry is
// system time, which a time sync or a correction by hand may move on by hours at once.
bool used_within_lifetime(const SessionEntry& entry, std::chrono::steady_clock::time_point monotonic)
{
    return monotonic - entry.used_at < session_lifetime;
}

}

ApiResult<Session> check_ea_session(const BridgeState& state, const Request& request)
{
    TRY_ASSIGN(auto token, bearer_token(request.authorization));
    auto digest = sha256(token);
    auto now = state.clock->now();
    auto monotonic = state.clock->monotonic_now();
    auto token_hash = hex_lower(digest);

    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();

    // The row is read on every request, so a session revoked by any connection ends at once.
    TRY_ASSIGN(auto row, read_session_row(db, token_hash));
    if (!row) {
        state.sessions->erase(digest);
        return fail(ApiError::unauthorized("invalid session"));
    }
    support::TimePoint expires_at = row->expires_at;
    support::Uuid terminal_id = row->terminal_id;
    auto cached = state.sessions->find(digest);
    if (cached && cached->terminal_id != terminal_id)
        cached.reset();
    if (cached)
        expires_at = std::max(expires_at, cached->expires_at);

    if (now >= expires_at && !(cached && used_within_lifetime(*cached, monotonic))) {
        state.sessions->erase(digest);
        // The refusal stands even when the row cannot be marked; the next request sees it again.
        (void)sqlite::execute(db, "UPDATE ea_sessions SET revoked_at = ? WHERE token_hash = ?",
            support::format_sql_time(now), token_hash);
        return fail(ApiError::unauthorized("session expired"));
    }

    auto new_expiry = now + session_lifetime;
    auto written_at = now;
    bool write_due = !cached || now - cached->written_at >= session_write_interval || now < cached->written_at;
    if (write_due) {
        auto changed = sqlite::execute(db,
            "UPDATE ea_sessions SET expires_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
            support::format_sql_time(new_expiry), token_hash);
        if (!changed)
            return fail(database_error(changed.error()));
        if (*changed == 0) {
            state.sessions->erase(digest);
            return fail(ApiError::unauthorized("invalid session"));
        }
    } else {
        written_at = cached->written_at;
    }
    state.sessions->put(digest, SessionEntry {new_expiry, terminal_id, written_at, monotonic});
    return Session {terminal_id, new_expiry};
}

void prune_sessions(const BridgeState& state, support::TimePoint now)
{
    auto monotonic = state.clock->monotonic_now();
    state.sessions->erase_if([&](const SessionEntry& entry) { return entry.expires_at <= now && !used_within_lifetime(entry, monotonic); });
}

}
