#pragma once

// The Discord gateway's network connection: a WebSocket (ws or wss) that sends text frames,
// receives the frames that matter and closes. It knows nothing of the gateway protocol.

#include "sources/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessarine::sources::discord {

struct GatewayMessage {
    enum class Kind { Text, Close };
    Kind kind { Kind::Text };
    // Text: the frame's text.
    std::string text;
    // Close: the frame's status code; none when the frame had no payload. The reason is dropped.
    std::optional<std::uint16_t> close_code;

    bool operator==(const GatewayMessage&) const = default;
};

inline constexpr std::string_view compressed_frame_text = "the gateway sent a compressed frame, which this build does not request";

// One open connection, used by one task: at most one send or receive outstanding at a time.
// Destroying it drops the socket without sending anything.
class GatewayConnection {
public:
    virtual ~GatewayConnection() = default;
    // One text frame; the text's buffer is zeroed once written. Errors are Gateway with the
    // cause's text.
    virtual boost::asio::awaitable<std::expected<void, SourceError>> send(std::string text) = 0;
    // The next text or close frame; none when the stream ended without a close frame. A binary
    // frame is the compressed-frame error. Pings are answered underneath. A receive abandoned
    // (cancelled) before it completes loses no frame: the next receive returns it. The caller
    // must run on a strand (or a one-threaded executor), so that a frame arriving just as the
    // wait is given up is recognised as unwanted.
    virtual boost::asio::awaitable<std::expected<std::optional<GatewayMessage>, SourceError>> receive() = 0;
    // Sends a close frame without code or reason and does not wait for the answer; never fails.
    virtual boost::asio::awaitable<void> close() = 0;
};

class GatewayConnector {
public:
    virtual ~GatewayConnector() = default;
    // Opens a connection to a ws or wss URL. Errors are Gateway("could not reach the Discord
    // gateway: " + cause).
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<GatewayConnection>, SourceError>> connect(std::string url) const = 0;
};

// Name resolution, TCP, TLS and the opening handshake together may take this long.
inline constexpr std::chrono::seconds gateway_connect_timeout { 30 };

// The WebSocket connector. The opening handshake carries only the headers RFC 6455 requires
// (no user agent, no origin, no extension offer); wss verifies the server's certificate and name.
std::shared_ptr<GatewayConnector> make_websocket_connector(std::chrono::milliseconds connect_timeout = gateway_connect_timeout);

}
