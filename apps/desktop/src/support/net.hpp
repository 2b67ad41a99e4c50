#pragma once

// Pieces shared by the implementation files of the outbound clients (HTTP, WebSocket). This header
// pulls in Asio: include it only from those .cpp files.

#include "support/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tessarine::support::net {

struct Target {
    bool secure = false;
    std::string host; // without brackets
    std::string port;
    // host, with ":port" when the URL names a port
    std::string host_header;
    // the request target: path ("/" when empty) and query, as written
    std::string path_and_query;
};

// Reads an absolute URL whose scheme is plain_scheme or secure_scheme ("http"/"https",
// "ws"/"wss"); ports default to 80 and 443. The error is a short description.
[[nodiscard]] Result<Target, std::string> parse_target(std::string_view url, std::string_view plain_scheme, std::string_view secure_scheme);

struct Resolved {
    boost::system::error_code error;
    boost::asio::ip::tcp::resolver::results_type endpoints;
    bool timed_out = false;
};

// Resolves host and port, giving up at deadline. Call it on a strand: the give-up timer's handler
// touches the resolver.
boost::asio::awaitable<Resolved> resolve_until(std::string host, std::string port, std::chrono::steady_clock::time_point deadline);

}
