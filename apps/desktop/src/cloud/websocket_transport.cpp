/*
 * Stacks a text-frame stream over TLS over TCP and offers it through plain member functions that
 * route each call to the layer it concerns. The stack lives in Layers behind a pointer. Reads and
 * writes enter at the top, connecting, deadlines and closing act on TCP, and the TLS handshake and
 * teardown on the layer between. Each start_ function binds the handler to the executor it is
 * given, so the completion runs there.
 */
#include "cloud/websocket_transport.hpp"

#include "cloud/secure_transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tessarine::cloud::transport {

namespace asio = boost::asio;
using boost::system::error_code;

// Holds the one stream that owns the layers below it; the accessors walk down from it: stream,
// then TlsStream, then Asio's TLS stream, then the TCP stream.
struct WebSocketTransport::Layers {
    Layers(const executor_type& executor, asio::ssl::context& context) : stream(executor, context) {}

    TlsStream& wiping() { return stream.next_layer(); }
    asio::ssl::stream<boost::beast::tcp_stream>& tls() { return wiping().next_layer(); }
    boost::beast::tcp_stream& tcp() { return tls().next_layer(); }

    TextFrameStream<TlsStream> stream;
};

WebSocketTransport::WebSocketTransport(const executor_type& executor, asio::ssl::context& context)
    : m_layers(std::make_unique<Layers>(executor, context))
{
}

WebSocketTransport::~WebSocketTransport() = default;

WebSocketTransport::executor_type WebSocketTransport::get_executor() { return m_layers->stream.get_executor(); }
TextFrameScanner& WebSocketTransport::scanner() { return m_layers->stream.scanner(); }
void WebSocketTransport::arm(std::string_view secret) { m_layers->wiping().arm(secret); }
void WebSocketTransport::disarm() { m_layers->wiping().disarm(); }
bool WebSocketTransport::expect_peer(const Endpoint& endpoint) { return transport::expect_peer(m_layers->tls().native_handle(), endpoint); }
// Set on the TCP stream, the deadline also limits the TLS and WebSocket steps that run over it.
void WebSocketTransport::expires_at(std::chrono::steady_clock::time_point deadline) { m_layers->tcp().expires_at(deadline); }
void WebSocketTransport::expires_never() { m_layers->tcp().expires_never(); }
void WebSocketTransport::close() { m_layers->tcp().close(); }

// Shuts both directions down before closing; the error is ignored, so a socket that is no longer
// connected is still closed.
void WebSocketTransport::drop()
{
    error_code ignored;
    m_layers->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_layers->tcp().close();
}

void WebSocketTransport::start_connect(const asio::ip::tcp::resolver::results_type& endpoints, executor_type executor, ConnectHandler handler)
{
    m_layers->tcp().async_connect(endpoints, asio::bind_executor(std::move(executor), std::move(handler)));
}

void WebSocketTransport::start_handshake(executor_type executor, DoneHandler handler)
{
    m_layers->tls().async_handshake(asio::ssl::stream_base::client, asio::bind_executor(std::move(executor), std::move(handler)));
}

void WebSocketTransport::start_read(std::vector<asio::mutable_buffer> pieces, executor_type executor, IoHandler handler)
{
    m_layers->stream.async_read_some(pieces, asio::bind_executor(std::move(executor), std::move(handler)));
}

void WebSocketTransport::start_write(std::vector<asio::const_buffer> pieces, executor_type executor, IoHandler handler)
{
    m_layers->stream.async_write_some(pieces, asio::bind_executor(std::move(executor), std::move(handler)));
}

// Beast's own teardown for TLS streams does the work, on the layer below the text frames.
void teardown(boost::beast::role_type role, WebSocketTransport& stream, error_code& ec)
{
    using boost::beast::websocket::teardown;
    teardown(role, stream.m_layers->tls(), ec);
}

void WebSocketTransport::start_teardown(boost::beast::role_type role, executor_type executor, DoneHandler handler)
{
    using boost::beast::websocket::async_teardown;
    async_teardown(role, m_layers->tls(), asio::bind_executor(std::move(executor), std::move(handler)));
}

}
