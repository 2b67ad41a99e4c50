#include "sources/discord/transport.hpp"

#include "cloud/any_stream.hpp"
#include "cloud/endpoint.hpp"
#include "sources/discord/config.hpp"
#include "support/as_tuple.hpp"
#include "support/crypto.hpp"
#include "support/net.hpp"
#include "support/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace tessarine::sources::discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

using support::use_tuple;
using Stream = cloud::transport::AnyStream;
// Frames read ahead of the session; the reader waits (and TCP pushes back) beyond this.
constexpr std::size_t read_ahead_frames = 64;
// How long a close frame may take to leave before the socket is dropped anyway.
constexpr std::chrono::seconds close_grace { 2 };

// What the reader hands to receive().
struct Incoming {
    enum class Kind { Text, Close, Ended, Error } kind { Kind::Ended };
    std::string text; // Text: the frame; Error: the cause
    std::optional<std::uint16_t> code;
};

using Queue = asio::experimental::concurrent_channel<void(error_code, Incoming)>;

SourceError unreachable(std::string_view cause) { return SourceError::gateway(fmt::format("could not reach the Discord gateway: {}", cause)); }

// The state of one connection, kept alive by the reader and any close in flight as well as by
// the owning GatewayConnection.
class SocketBase {
public:
    explicit SocketBase(asio::strand<asio::any_io_executor> strand) : m_strand(strand), m_queue(strand, read_ahead_frames) {}
    virtual ~SocketBase() = default;

    asio::strand<asio::any_io_executor>& strand() { return m_strand; }
    Queue& queue() { return m_queue; }

    virtual asio::awaitable<error_code> write_text(std::string text) = 0;
    // Starts a close handshake and drops the socket once it is done or after close_grace.
    virtual void start_close() = 0;
    // Releases the socket (unless a close is still in flight, which releases it itself).
    virtual void drop() = 0;

protected:
    asio::strand<asio::any_io_executor> m_strand;
    Queue m_queue;
};

template<typename Next>
class Socket final : public SocketBase, public std::enable_shared_from_this<Socket<Next>> {
public:
    template<typename... Args>
    explicit Socket(asio::strand<asio::any_io_executor> strand, Args&&... args)
        : SocketBase(strand), m_ws(std::forward<Args>(args)...)
    {
    }

    websocket::stream<Next, false>& ws() { return m_ws; }

    // Runs on the strand until the stream ends or the connection is dropped.
    asio::awaitable<void> read_loop()
    {
        auto self = this->shared_from_this();
        for (;;) {
            beast::flat_buffer buffer;
            auto [read_error, bytes] = co_await m_ws.async_read(buffer, use_tuple);
            (void)bytes;
            Incoming item;
            if (!read_error && m_ws.got_text()) {
                item.kind = Incoming::Kind::Text;
                item.text = beast::buffers_to_string(buffer.data());
            } else if (!read_error) {
                item.kind = Incoming::Kind::Error;
                item.text = std::string(compressed_frame_text);
            } else if (read_error == websocket::error::closed || m_ws.reason().code != websocket::close_code::none) {
                // A close frame arrived; answering it may still fail when the server has already
                // dropped the connection, which does not change what the server said.
                item.kind = Incoming::Kind::Close;
                auto code = static_cast<std::uint16_t>(m_ws.reason().code);
                if (code != websocket::close_code::none)
                    item.code = code;
            } else if (read_error == asio::error::eof || read_error == ssl::error::stream_truncated) {
                item.kind = Incoming::Kind::Ended;
            } else {
                item.kind = Incoming::Kind::Error;
                item.text = read_error.message();
            }
            auto [send_error] = co_await m_queue.async_send(error_code {}, std::move(item), use_tuple);
            if (send_error || read_error || !m_ws.got_text())
                co_return;
        }
    }

    asio::awaitable<error_code> write_text(std::string text) override
    {
        auto self = this->shared_from_this();
        m_ws.text(true);
        auto [error, bytes] = co_await m_ws.async_write(asio::buffer(text), use_tuple);
        (void)bytes;
        // Identification and resume frames carry the token.
        support::secure_zero(text.data(), text.capacity());
        co_return error;
    }

    void start_close() override
    {
        auto self = this->shared_from_this();
        asio::dispatch(m_strand, [self] {
            if (self->m_closing || !self->m_ws.is_open())
                return;
            self->m_closing = true;
            self->m_close_timer.emplace(self->m_strand, close_grace);
            self->m_close_timer->async_wait([self](error_code) { self->release(); });
            self->m_ws.async_close(websocket::close_reason {}, [self](error_code) {
                if (self->m_close_timer)
                    self->m_close_timer->cancel();
            });
        });
    }

    void drop() override
    {
        auto self = this->shared_from_this();
        m_queue.close();
        asio::dispatch(m_strand, [self] {
            if (!self->m_closing)
                self->release();
        });
    }

private:
    void release()
    {
        m_ws.next_layer().shutdown();
        m_ws.next_layer().close();
    }

    websocket::stream<Next, false> m_ws;
    bool m_closing = false;
    std::optional<asio::steady_timer> m_close_timer;
};

class WebSocketConnection final : public GatewayConnection {
public:
    explicit WebSocketConnection(std::shared_ptr<SocketBase> socket) : m_socket(std::move(socket)) {}
    ~WebSocketConnection() override { m_socket->drop(); }

    asio::awaitable<std::expected<void, SourceError>> send(std::string text) override
    {
        auto writing = m_socket->write_text(std::move(text));
        auto error = co_await asio::co_spawn(m_socket->strand(), std::move(writing), asio::use_awaitable);
        if (error)
            co_return std::unexpected(SourceError::gateway(error.message()));
        co_return std::expected<void, SourceError> {};
    }

    asio::awaitable<std::expected<std::optional<GatewayMessage>, SourceError>> receive() override
    {
        if (!m_held) {
            // Only this wait is abandoned when the caller gives up; the frame stays queued.
            auto [error, item] = co_await m_socket->queue().async_receive(use_tuple);
            if (error)
                co_return std::unexpected(SourceError::gateway(error.message()));
            // A frame handed over just as the caller gave up is kept for the next receive. On a
            // strand the caller's race has been decided before this runs, so the check is exact.
            auto cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                m_held = std::move(item);
                co_return std::unexpected(SourceError::gateway("the receive was abandoned"));
            }
            m_held = std::move(item);
        }
        Incoming item = std::move(*m_held);
        m_held.reset();
        switch (item.kind) {
        case Incoming::Kind::Text:
            co_return std::optional<GatewayMessage>(GatewayMessage { GatewayMessage::Kind::Text, std::move(item.text), std::nullopt });
        case Incoming::Kind::Close:
            co_return std::optional<GatewayMessage>(GatewayMessage { GatewayMessage::Kind::Close, {}, item.code });
        case Incoming::Kind::Ended:
            co_return std::optional<GatewayMessage>();
        case Incoming::Kind::Error:
            break;
        }
        co_return std::unexpected(SourceError::gateway(std::move(item.text)));
    }

    asio::awaitable<void> close() override
    {
        m_socket->start_close();
        co_return;
    }

private:
    std::shared_ptr<SocketBase> m_socket;
    std::optional<Incoming> m_held;
};

template<typename Next>
void set_handshake_options(websocket::stream<Next, false>& ws, std::chrono::steady_clock::time_point deadline)
{
    websocket::stream_base::timeout timeouts;
    auto left = deadline - std::chrono::steady_clock::now();
    timeouts.handshake_timeout = left > std::chrono::steady_clock::duration::zero()
        ? std::chrono::duration_cast<std::chrono::milliseconds>(left)
        : std::chrono::milliseconds(1);
    // The gateway's heartbeat watches an idle connection; Beast's own keep-alive stays off.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // RFC 6455's headers only: nothing is added to Beast's request.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
    }));
}

class WebSocketConnector final : public GatewayConnector {
public:
    explicit WebSocketConnector(std::chrono::milliseconds timeout) : m_timeout(timeout)
    {
        if (auto configured = support::tls::configure_client_context(m_tls.native_handle()); !configured)
            m_tls_error = configured.error().text();
    }

    asio::awaitable<std::expected<std::unique_ptr<GatewayConnection>, SourceError>> connect(std::string url) const override
    {
        auto executor = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(executor);
        auto task = connect_on_strand(strand, std::move(url));
        co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    }

private:
    asio::awaitable<std::expected<std::unique_ptr<GatewayConnection>, SourceError>> connect_on_strand(
        asio::strand<asio::any_io_executor> strand, std::string url) const
    {
        // Plain ws only towards a loopback host: RESUME and IDENTIFY carry the token.
        auto parsed = cloud::parse_endpoint(url, cloud::SchemeFamily::WebSocket, discord_address);
        if (!parsed)
            co_return std::unexpected(unreachable(parsed.error().text()));
        const auto target = std::move(*parsed);
        const auto where = target.authority();
        const auto deadline = std::chrono::steady_clock::now() + m_timeout;
        auto timed_out = [&] { return unreachable(fmt::format("the connection attempt timed out ({})", where)); };

        auto resolved = co_await support::net::resolve_until(target.host, std::to_string(target.port), deadline);
        if (resolved.timed_out)
            co_return std::unexpected(timed_out());
        if (resolved.error)
            co_return std::unexpected(unreachable(fmt::format("{} ({})", resolved.error.message(), where)));

        // ws and wss share one WebSocket over the erased stream; wss writes are gathered into one record.
        auto stream = target.tls ? Stream::tls(strand, m_tls) : Stream::plain(strand);
        stream.expires_at(deadline);
        auto [connect_error, endpoint] = co_await stream.async_connect(resolved.endpoints, use_tuple);
        (void)endpoint;
        if (connect_error == beast::error::timeout)
            co_return std::unexpected(timed_out());
        if (connect_error)
            co_return std::unexpected(unreachable(fmt::format("{} ({})", connect_error.message(), where)));

        if (!target.tls) {
            auto socket = std::make_shared<Socket<Stream>>(strand, std::move(stream));
            co_return co_await finish(std::move(socket), target, deadline);
        }
        if (m_tls_error)
            co_return std::unexpected(unreachable(*m_tls_error));
        auto socket = std::make_shared<Socket<Stream>>(strand, std::move(stream));
        auto& tls_stream = socket->ws().next_layer();
        if (auto prepared = support::tls::prepare_client_connection(tls_stream.native_handle(), target.host, target.host_is_ip); !prepared)
            co_return std::unexpected(unreachable(prepared.error().text()));
        auto [handshake_error] = co_await tls_stream.async_handshake(use_tuple);
        if (handshake_error == beast::error::timeout)
            co_return std::unexpected(timed_out());
        if (handshake_error)
            co_return std::unexpected(unreachable(fmt::format("TLS handshake failed: {} ({})", handshake_error.message(), where)));
        co_return co_await finish(std::move(socket), target, deadline);
    }

    template<typename Next>
    static asio::awaitable<std::expected<std::unique_ptr<GatewayConnection>, SourceError>> finish(
        std::shared_ptr<Socket<Next>> socket, const cloud::Endpoint& target, std::chrono::steady_clock::time_point deadline)
    {
        // From here the WebSocket layer keeps the time.
        beast::get_lowest_layer(socket->ws()).expires_never();
        set_handshake_options(socket->ws(), deadline);
        auto [error] = co_await socket->ws().async_handshake(target.host_header(), target.target, use_tuple);
        if (error == beast::error::timeout)
            co_return std::unexpected(unreachable(fmt::format("the connection attempt timed out ({})", target.authority())));
        if (error)
            co_return std::unexpected(unreachable(fmt::format("{} ({})", error.message(), target.authority())));
        // The handshake is done; the connection has no time limit of its own from now on.
        websocket::stream_base::timeout open_timeouts;
        open_timeouts.handshake_timeout = websocket::stream_base::none();
        open_timeouts.idle_timeout = websocket::stream_base::none();
        open_timeouts.keep_alive_pings = false;
        socket->ws().set_option(open_timeouts);
        asio::co_spawn(socket->strand(), socket->read_loop(), asio::detached);
        co_return std::make_unique<WebSocketConnection>(std::move(socket));
    }

    std::chrono::milliseconds m_timeout;
    // Shared by the connections; OpenSSL allows that once it is set up.
    mutable ssl::context m_tls { ssl::context::tls_client };
    std::optional<std::string> m_tls_error;
};

}

std::shared_ptr<GatewayConnector> make_websocket_connector(std::chrono::milliseconds connect_timeout)
{
    return std::make_shared<WebSocketConnector>(connect_timeout);
}

}
