#pragma once

// A small HTTP/1.1 client for the agent's outbound requests (chat services, the cloud). One
// connection per request; `https` verifies the server's certificate against the system's trusted
// CAs (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its host name, and
// sends SNI; there is no way to turn verification off. Plain `http` is used only where the URL
// says so. Beast and Asio stay inside the implementation file.

#include "support/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::support::http_client {

struct Request {
    std::string method { "GET" };
    std::string url;
    // Sent as given, after Host; nothing else is added except Content-Length for a body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Response {
    unsigned status { 0 };
    std::string body;
};

struct ClientError {
    enum class Kind {
        // The whole request did not finish within the client's time-out before the answer's
        // status line and headers arrived.
        Timeout,
        // The request could not be made or sent, or no answer header arrived: bad URL, name
        // resolution, connection, TLS, write or header read.
        Transport,
        // The status and headers arrived, but the body could not be read (time-out, broken
        // connection, over the size limit); `status` holds the answer's status.
        Body,
    };
    Kind kind { Kind::Transport };
    // The library's description, with the host and port where one was reached for; never a
    // header value or the user part of a URL.
    std::string message;
    unsigned status { 0 };

    const std::string& text() const { return message; }
};

struct ClientOptions {
    // Covers name resolution, connecting, the TLS handshake, sending and reading the answer.
    std::chrono::milliseconds timeout { std::chrono::seconds(15) };
    std::size_t max_body_bytes { 8 * 1024 * 1024 };
};

// The standard reason phrase of a status ("Unauthorized" for 401), or none for a status that has
// no standard phrase.
std::optional<std::string_view> standard_reason_phrase(unsigned status);

// Whether text is an IPv4 or IPv6 address literal (brackets allowed), not a host name.
bool is_ip_literal(std::string_view host);

class Client {
public:
    // Fails with the TLS library's description when its context cannot be set up.
    [[nodiscard]] static Result<std::shared_ptr<Client>, TextError> create(ClientOptions = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request and reads the whole answer. Any status is a Response; only failures to
    // exchange it are errors. Safe to call from several coroutines at once.
    boost::asio::awaitable<Result<Response, ClientError>> send(Request) const;

    const ClientOptions& options() const { return m_options; }

    struct Impl;

private:
    Client(ClientOptions, std::unique_ptr<Impl>);
    boost::asio::awaitable<Result<Response, ClientError>> send_on_strand(Request) const;
    ClientOptions m_options;
    std::unique_ptr<Impl> m_impl;
};

}
