#pragma once

// The cloud service's WebSocket over TLS, verified like the HTTPS client. The session reads
// whole messages (keeping at most a set number of bytes of one), sends text, pings and a Close,
// each send under its own time-out. Pings from the service are answered by the client itself;
// the session hears of pings and pongs through the control handler.

#include "cloud/endpoint.hpp"
#include "cloud/https_client.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::cloud {

struct InboundFrame {
    enum class Kind {
        Text,
        Binary,
        // The service sent a Close frame; detail renders it.
        Closed,
        // The stream ended without a Close frame.
        Ended,
        // A read error; detail is the library's text.
        Failed,
    };
    Kind kind = Kind::Ended;
    // A text message, unless it was longer than the kept limit.
    std::string text;
    // The whole message's length, kept or not.
    std::size_t size = 0;
    // Lower-case hexadecimal SHA-256 of a message too long to keep, so it can still be told apart.
    std::optional<std::string> digest;
    std::string detail;
};

enum class ControlFrame { Ping, Pong };

class WebSocketClient {
public:
    struct Options {
        ClientOptions tls;
        // Resolution, TCP, TLS and the upgrade together.
        std::chrono::milliseconds handshake_timeout {30'000};
        // Longer messages are read through and dropped, never held.
        std::size_t max_kept_bytes = 1024 * 1024;
    };

    // Opens the connection; the error is the client's text, without a prefix.
    [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<WebSocketClient>, TextError>> connect(
        const Endpoint&, std::vector<Header> headers, Options);

    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Called during a read for each ping and pong that arrives.
    void on_control(std::function<void(ControlFrame)>);

    // The next whole message, or how the stream ended. One read at a time.
    [[nodiscard]] boost::asio::awaitable<InboundFrame> read();

    // Each fails with the client's text, a time-out as TimedOut (it drops the connection), any
    // other failure as Transport.
    [[nodiscard]] boost::asio::awaitable<Result<void, ClientError>> send_text(std::string text, std::chrono::milliseconds timeout);
    [[nodiscard]] boost::asio::awaitable<Result<void, ClientError>> ping(std::chrono::milliseconds timeout);
    // A Close frame without code or reason.
    [[nodiscard]] boost::asio::awaitable<Result<void, ClientError>> close(std::chrono::milliseconds timeout);

    // Closes the socket at once; a pending read ends.
    void drop();

    struct Impl;

private:
    explicit WebSocketClient(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
