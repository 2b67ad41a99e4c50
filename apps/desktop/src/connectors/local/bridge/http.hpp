#pragma once
// The plain request and response records that the bridge's HTTP rim hands to the router. They
// carry no HTTP library types, so the routes can be driven directly by tests and by other rims.
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessarine::connectors::local::bridge {

// Bodies above this are refused: every record the connector sends fits comfortably.
inline constexpr std::size_t max_request_body_bytes = 16384;

// The live session a request's bearer token belongs to.
struct Session {
    support::Uuid terminal_id;
    support::TimePoint expires_at;
};

struct Request {
    enum class BodyState {
        Complete,
        // The body was longer than max_request_body_bytes; it was not read to its end.
        TooLarge,
        // The body could not be read (a framing error); body_error holds the reason.
        Unreadable,
    };

    std::string method;
    // The request target as sent: path and query string.
    std::string target;
    // The first Authorization header, as raw bytes.
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::string body;
    BodyState body_state = BodyState::Complete;
    std::string body_error;
    // Set once the session was checked from the headers, before the body was read.
    std::optional<Session> session;
};

struct Response {
    std::uint16_t status = 200;
    // Empty for an answer without a body.
    std::string content_type;
    std::string body;
    // The methods the route serves, for the Allow header of a 405; empty otherwise.
    std::string allow;
};

}
