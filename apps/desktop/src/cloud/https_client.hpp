#pragma once

// The cloud service's HTTP client: one request on a fresh connection, the answer read whole.
// TLS peers are verified against the system's certificate authorities (and, for tests, one more
// named in the options) with SNI and a check of the host name or IP address; nothing switches that
// off. Every request has a connect and a total time-out, and the answer body a size limit.
// Error texts are the library's message with the host and port: never a header value, a body or
// the address's user part.

#include "cloud/endpoint.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::cloud {

// A service that accepts nothing or answers nothing must not hold the caller for ever.
inline constexpr std::chrono::seconds connect_timeout {10};
inline constexpr std::chrono::seconds request_timeout {30};
// No answer of the service needs more; a longer one counts as unreadable.
inline constexpr std::size_t max_answer_body_bytes = 1024 * 1024;

struct ClientOptions {
    // A further certificate authority (PEM file) to trust besides the system's.
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds connect_timeout = cloud::connect_timeout;
    std::chrono::milliseconds total_timeout = cloud::request_timeout;
    std::size_t max_body_bytes = max_answer_body_bytes;
    // Whose address a refusal names (see parse_endpoint).
    std::string_view address_owner = cloud_service_address;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "POST";
    std::string url;
    std::vector<Header> headers;
    // Sent with "Content-Type: application/json" when present.
    std::optional<std::string> json_body;
};

struct Response {
    unsigned status = 0;
    std::string body;
    // Why the body could not be read whole after the status line arrived (a transport failure,
    // a time-out, or a body over the size limit); the body is then empty.
    std::optional<std::string> body_error;

    bool is_success() const { return status >= 200 && status <= 299; }
};

class ClientError {
public:
    enum class Kind {
        // The address or a header was refused before any connection was made.
        Refused,
        // No connection could be made: resolving or connecting failed.
        Connect,
        // A time-out, at whatever step.
        TimedOut,
        // The TLS handshake failed, the peer's certificate included.
        Tls,
        // Sending the request or reading the status line and headers failed.
        Transport,
    };

    ClientError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind kind() const { return m_kind; }
    // A connection failure or a time-out.
    bool is_connect_or_timeout() const { return m_kind == Kind::Connect || m_kind == Kind::TimedOut; }
    const std::string& text() const { return m_text; }

private:
    Kind m_kind;
    std::string m_text;
};

// Sends the request and reads the answer. The caller decides what a status means.
[[nodiscard]] boost::asio::awaitable<Result<Response, ClientError>> send(Request request, ClientOptions options = {});

// Whether a header value holds no line break or other control character, which could add headers
// or split the request.
bool is_valid_header_value(std::string_view);

// The status code and its standard reason phrase ("503 Service Unavailable"), or the code and
// "<unknown status code>".
std::string status_text(unsigned status);

}
