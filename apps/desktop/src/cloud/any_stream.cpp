/*
 * Hides three stream stacks behind one class: plain TCP, TLS, and TLS with text frames marked. A
 * factory picks the stack, LayersOver wraps it, and AnyStream forwards through the virtual Layers
 * interface. Connecting, deadlines and closing go to the TCP layer, the handshake to the TLS
 * layer, and reads and writes through the whole stack. On a TLS stream, expect_peer has to come
 * before the handshake, which in turn follows the connect and precedes any read or write.
 */
#include "cloud/any_stream.hpp"

#include "cloud/secure_transport.hpp"
#include "cloud/text_frames.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tessarine::cloud::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using SslStream = asio::ssl::stream<beast::tcp_stream>;
// TLS over TCP; the flat stream gathers a write of several buffers into one TLS record instead of
// one record per buffer.
using TlsStream = beast::flat_stream<SslStream>;

// What AnyStream needs from a stack. The TCP layer is always there, while tls() and scanner() give
// null where the stack lacks that layer, and callers must test for it. Reading and writing are
// virtual because they have to enter at the top layer, whose type only LayersOver knows.
struct AnyStream::Layers {
    virtual ~Layers() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual SslStream* tls() = 0;
    virtual TextFrameScanner* scanner() = 0;
    virtual void read(std::vector<asio::mutable_buffer>, executor_type, IoHandler) = 0;
    virtual void write(std::vector<asio::const_buffer>, executor_type, IoHandler) = 0;
};

namespace {

// The overload is chosen at compile time from the stack's type. From the top the layers are text
// frames, flat stream, TLS, TCP, so the text-frame stack takes two steps down to reach TLS and the
// plain TLS stack one.
SslStream* tls_of(beast::tcp_stream&) { return nullptr; }
SslStream* tls_of(TlsStream& stream) { return &stream.next_layer(); }
SslStream* tls_of(TextFrameStream<TlsStream>& stream) { return &stream.next_layer().next_layer(); }
TextFrameScanner* scanner_of(beast::tcp_stream&) { return nullptr; }
TextFrameScanner* scanner_of(TlsStream&) { return nullptr; }
TextFrameScanner* scanner_of(TextFrameStream<TlsStream>& stream) { return &stream.scanner(); }

// Owns one concrete stack. The constructor arguments go to the top layer and on down: an executor
// alone for TCP, an executor and a TLS context for the others.
template<typename Stream>
struct LayersOver final : AnyStream::Layers {
    template<typename... Args>
    explicit LayersOver(Args&&... args) : stream(std::forward<Args>(args)...)
    {
    }

    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
    SslStream* tls() override { return tls_of(stream); }
    TextFrameScanner* scanner() override { return scanner_of(stream); }

    void read(std::vector<asio::mutable_buffer> pieces, AnyStream::executor_type executor, AnyStream::IoHandler handler) override
    {
        // The operation keeps its own copy of the buffer list, but the memory the pieces describe
        // belongs to the caller and must stay valid until the handler runs. The executor is bound
        // explicitly, so completion does not rely on the one inside the erased handler.
        stream.async_read_some(pieces, asio::bind_executor(std::move(executor), std::move(handler)));
    }

    void write(std::vector<asio::const_buffer> pieces, AnyStream::executor_type executor, AnyStream::IoHandler handler) override
    {
        // May take fewer bytes than offered; the handler receives the count, and sending the rest
        // is up to the caller.
        stream.async_write_some(pieces, asio::bind_executor(std::move(executor), std::move(handler)));
    }

    Stream stream;
};

}

AnyStream AnyStream::plain(const executor_type& executor) { return AnyStream(std::make_unique<LayersOver<beast::tcp_stream>>(executor)); }

AnyStream AnyStream::tls(const executor_type& executor, asio::ssl::context& context)
{
    return AnyStream(std::make_unique<LayersOver<TlsStream>>(executor, context));
}

AnyStream AnyStream::tls_text_frames(const executor_type& executor, asio::ssl::context& context)
{
    return AnyStream(std::make_unique<LayersOver<TextFrameStream<TlsStream>>>(executor, context));
}

AnyStream::AnyStream(std::unique_ptr<Layers> layers) : m_layers(std::move(layers)) {}
// The moves and the destructor are defined here because destroying the unique_ptr needs the
// complete Layers type, which the header only declares. A move passes on the pointer, so the
// layers keep their address. The moved-from stream holds null and may only be assigned to or
// destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() { return m_layers->tcp().get_executor(); }

std::optional<bool> AnyStream::take_message_kind()
{
    auto* scanner = m_layers->scanner();
    return scanner ? scanner->take_message_kind() : std::nullopt;
}

bool AnyStream::expect_peer(const Endpoint& endpoint)
{
    auto* tls = m_layers->tls();
    // The qualified name reaches the free function; unqualified, the member of the same name would
    // hide it. The name has to be set before the handshake because SNI travels in the client's
    // first message.
    return tls && transport::expect_peer(tls->native_handle(), endpoint);
}

ssl_st* AnyStream::native_handle()
{
    auto* tls = m_layers->tls();
    return tls ? tls->native_handle() : nullptr;
}

// TLS reads and writes run on this same TCP stream, so the deadline covers them as well.
void AnyStream::expires_at(std::chrono::steady_clock::time_point deadline) { m_layers->tcp().expires_at(deadline); }
void AnyStream::expires_never() { m_layers->tcp().expires_never(); }
void AnyStream::close() { m_layers->tcp().close(); }

void AnyStream::shutdown()
{
    error_code ignored;
    // Unlike close(), this leaves the socket open. An error, such as that of a socket no longer
    // connected, is dropped.
    m_layers->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void AnyStream::start_connect(const asio::ip::tcp::resolver::results_type& endpoints, executor_type executor, ConnectHandler handler)
{
    m_layers->tcp().async_connect(endpoints, asio::bind_executor(std::move(executor), std::move(handler)));
}

void AnyStream::start_handshake(executor_type executor, DoneHandler handler)
{
    auto* tls = m_layers->tls();
    if (!tls) {
        // Posted rather than called directly, so the handler never runs inside the call that
        // started the handshake. The lambda is mutable because the handler can only be moved, and
        // calling it uses it up.
        asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error::operation_not_supported); });
        return;
    }
    tls->async_handshake(asio::ssl::stream_base::client, asio::bind_executor(std::move(executor), std::move(handler)));
}

void AnyStream::start_read(std::vector<asio::mutable_buffer> pieces, executor_type executor, IoHandler handler)
{
    m_layers->read(std::move(pieces), std::move(executor), std::move(handler));
}

void AnyStream::start_write(std::vector<asio::const_buffer> pieces, executor_type executor, IoHandler handler)
{
    m_layers->write(std::move(pieces), std::move(executor), std::move(handler));
}

// Beast finds this overload by its AnyStream argument. The using-declaration brings in Beast's own
// overloads, and the type passed on selects one: the TLS stream ends its session before the
// socket, a plain stream has only the socket to shut down. The flat and text-frame layers are
// bypassed, since no more frames follow.
void teardown(beast::role_type role, AnyStream& stream, error_code& ec)
{
    using beast::websocket::teardown;
    if (auto* tls = stream.m_layers->tls())
        teardown(role, *tls, ec);
    else
        teardown(role, stream.m_layers->tcp().socket(), ec);
}

// The asynchronous counterpart, with the same choice of layer; the handler is bound to its
// executor as in the reads and writes.
void AnyStream::start_teardown(beast::role_type role, executor_type executor, DoneHandler handler)
{
    using beast::websocket::async_teardown;
    if (auto* tls = m_layers->tls())
        async_teardown(role, *tls, asio::bind_executor(std::move(executor), std::move(handler)));
    else
        async_teardown(role, m_layers->tcp().socket(), asio::bind_executor(std::move(executor), std::move(handler)));
}

}
