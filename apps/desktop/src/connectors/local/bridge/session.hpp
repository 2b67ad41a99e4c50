#pragma once
// The session layer in front of the connector's routes: bearer tokens, their digests and the
// sliding session expiry.
#include "connectors/local/bridge/bridge.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tessarine::connectors::local::bridge {

// A session lives this long after its latest request.
inline constexpr std::chrono::seconds session_lifetime { 900 };
// The sliding expiry lives in the session table and reaches the session's row at most this often,
// so a polling connector does not cost a write per poll. The row is still read on every request:
// a revocation takes effect at once.
inline constexpr std::chrono::seconds session_write_interval { 30 };

// The token of an "Authorization: Bearer <token>" header, unchanged; 401 "missing bearer token".
[[nodiscard]] ApiResult<std::string> bearer_token(const std::optional<std::string>& authorization);

Digest sha256(std::string_view bytes);
// Appends two lower-case hexadecimal digits per byte.
void hex_lower(std::span<const std::uint8_t> bytes, std::string& out);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Finds the live session of the request's bearer token and slides its expiry. The stored expiry
// may lag the live one by up to the write interval; the later of the two decides.
[[nodiscard]] ApiResult<Session> check_ea_session(const BridgeState&, const Request&);

// Drops entries of the session table whose expiry has passed; the rows stay and decide.
void prune_sessions(const BridgeState&, support::TimePoint now);

}
