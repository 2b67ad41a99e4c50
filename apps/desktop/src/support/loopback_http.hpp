#pragma once

// A small HTTP/1.1 client for servers of this machine: it only ever connects to 127.0.0.1 (no
// name lookup, no proxy settings), sends one request on a fresh connection and reads one answer.
// Each request is sent once; a failure is reported, never retried.

#include "support/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarine::support::loopback_http {

// Answers of local services are small; a larger one is a fault of the server.
inline constexpr std::size_t max_answer_body_bytes = 4 * 1024 * 1024;

struct Request {
    std::string method;
    // The request target, beginning with '/'. It must hold no control character or space.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent with its Content-Length when present (also when empty).
    std::optional<std::string> body;
};

struct Answer {
    unsigned status = 0;
    std::string body;
};

// Connects to 127.0.0.1:port, sends the request and reads the answer, all within timeout.
// Anything that goes wrong before the answer's status and body are in is an error.
boost::asio::awaitable<Result<Answer, TextError>> send(std::uint16_t port, Request, std::chrono::milliseconds timeout);

// A target, header name or header value that cannot be put on a request line or header line as
// it stands: empty, or holding a control character, a space (targets only) or a non-ASCII byte.
bool is_safe_target(std::string_view);
bool is_safe_header_value(std::string_view);

}
