#pragma once

// Connection set-up shared by the cloud service's HTTPS client and its WebSocket: name resolution
// under a deadline, and a TLS client context that verifies the peer. Only the files that open
// cloud connections include this header; it brings in Asio's TLS layer.

#include "cloud/endpoint.hpp"
#include "cloud/https_client.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <string_view>

namespace tessarine::cloud::transport {

using Clock = std::chrono::steady_clock;

// "<step> failed: <library message> (host:port)"
std::string describe(std::string_view step, const boost::system::error_code&, const Endpoint&);
// "<step> timed out after N s (host:port)"
ClientError timed_out(std::string_view step, std::chrono::milliseconds limit, const Endpoint&);

// Resolves the endpoint's host; a timer stops a resolver that takes past the deadline. Call it on
// a strand: the timer's handler touches the resolver.
[[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type, ClientError>> resolve(
    const Endpoint&, Clock::time_point deadline, std::chrono::milliseconds limit);

// TLS 1.2 or later, the system's authorities plus the options' extra one, peers verified.
[[nodiscard]] Result<boost::asio::ssl::context, ClientError> client_context(const ClientOptions&);

// Sends SNI for a host name and makes the handshake check the certificate against the name or
// the IP address; false when OpenSSL refused the settings.
[[nodiscard]] bool expect_peer(SSL*, const Endpoint&);

}
