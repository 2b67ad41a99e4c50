#pragma once
// The session layer in front of the connector's routes: bearer tokens, their digests and the
// sliding session expiry.
#include "connectors/local/bridge.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tessarine::connectors::local::bridge {

// A session lives this long after its latest request.
inline constexpr std::chrono::seconds session_lifetime { 900 };

// The token of an "Authorization: Bearer <token>" header, unchanged; 401 "missing bearer token".
[[nodiscard]] ApiResult<std::string> bearer_token(const std::optional<std::string>& authorization);

Digest sha256(std::string_view bytes);
// Appends two lower-case hexadecimal digits per byte.
void hex_lower(std::span<const std::uint8_t> bytes, std::string& out);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Finds the live session of the request's bearer token and slides its expiry.
[[nodiscard]] ApiResult<Session> check_ea_session(const BridgeState&, const Request&);

// Drops entries of the session table whose expiry has passed; the rows stay and decide.
void prune_sessions(const BridgeState&, support::TimePoint now);

}
