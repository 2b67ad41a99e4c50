/*
 * Opens a WebSocket over TLS and runs its reads and sends as coroutines on one shared Impl.
 * connect resolves, connects, secures and upgrades in that order under a single deadline, then
 * lifts the time limits and hands the Impl to the client. read gathers one message chunk by chunk,
 * or reports how the stream ended. send_text, ping and close pass through guarded, whose watchdog
 * closes the connection when a send overruns. The control callback records the peer's Close in
 * close_received, which read uses to tell a close from a failure.
 */
#include "cloud/websocket.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/secure_transport.hpp"
#include "cloud/any_stream.hpp"
#include "support/as_tuple.hpp"
#include "support/crypto.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace tessarine::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

using support::use_tuple;
// A message is read through up to this size even when it is not kept; beyond it the stream fails.
constexpr std::uint64_t max_read_through_bytes = 64 * 1024 * 1024;
constexpr std::size_t read_chunk_bytes = 64 * 1024;

// The library sees every data message as binary; the scanner beneath it knows which were text.
using Socket = websocket::stream<transport::AnyStream>;

bool is_stream_end(const error_code& ec)
{
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed;
}

// Gives the code alone or the code and the reason, so 1000 with "bye" becomes "1000 bye" and 1000
// without a reason "1000"; a close without a code becomes "None".
std::string render_close(const websocket::close_reason& reason)
{
    if (reason.code == websocket::close_code::none)
        return "None";
    std::string out = std::to_string(static_cast<unsigned>(reason.code));
    // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on a one-character literal joined to a string.
    if (!reason.reason.empty()) {
        out.push_back(' ');
        out.append(reason.reason.data(), reason.reason.size());
    }
    return out;
}

// Running SHA-256 that owns its OpenSSL context, which is why copying is deleted: two copies would
// free the same context.
class Digest {
public:
    Digest() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(m_ctx); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    // Finishes the hash, so it is called once and after the last update. SHA-256 yields 32 bytes,
    // hence 64 hexadecimal digits.
    std::string hex()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(m_ctx, out, &size);
        std::string text;
        for (unsigned i = 0; i < size; ++i)
            text += fmt::format("{:02x}", out[i]);
        return text;
    }

private:
    EVP_MD_CTX* m_ctx;
};

}

struct WebSocketClient::Impl {
    Impl(asio::any_io_executor executor, asio::ssl::context tls, Endpoint peer, Options settings)
        : context(std::move(tls))
        , socket(transport::AnyStream::tls_text_frames(executor, context))
        , endpoint(std::move(peer))
        , options(std::move(settings))
    {
    }

    // Declared before socket because members are built in this order and socket's initialiser uses
    // the context; destruction runs the other way round, socket first.
    asio::ssl::context context;
    Socket socket;
    Endpoint endpoint;
    Options options;
    // The opening handshake's headers; the handshake borrows them, and they are wiped after it.
    std::vector<Header> handshake_headers;
    std::function<void(ControlFrame)> control;
    // Set when the peer's Close frame arrived; the closing handshake that follows may still fail
    // on a peer that drops the connection at once, which is no read error of ours.
    bool close_received = false;

    // Runs one send; a watchdog drops the connection when it takes longer than the limit.
    template<typename Start>
    asio::awaitable<Result<void, ClientError>> guarded(std::string_view step, std::chrono::milliseconds limit, Start start)
    {
        auto executor = co_await asio::this_coro::executor;
        // Shared with the timer handler, which can still run after this coroutine has returned and
        // its locals are gone.
        auto expired = std::make_shared<bool>(false);
        asio::steady_timer watchdog(executor);
        watchdog.expires_after(limit);
        // Cancelling the waiting timer completes it with an error, which the handler ignores; a
        // real expiry sets the flag and closes the connection, which makes the pending send
        // finish.
        watchdog.async_wait([this, expired](const error_code& ec) {
            if (!ec) {
                *expired = true;
                beast::get_lowest_layer(socket).close();
            }
        });
        auto sending = start();
        auto outcome = co_await std::move(sending);
        error_code ec = std::get<0>(outcome);
        watchdog.cancel();
        // Tested before ec, because closing the socket also makes the send fail; in the other
        // order a time-out would be reported as Transport.
        if (*expired)
            co_return fail(transport::timed_out(step, limit, endpoint));
        if (ec)
            co_return fail(ClientError {ClientError::Kind::Transport, ec.message()});
        co_return Result<void, ClientError> {};
    }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

asio::awaitable<Result<std::shared_ptr<WebSocketClient>, TextError>> WebSocketClient::connect(
    const Endpoint& endpoint, std::vector<Header> headers, Options options)
{
    auto executor = co_await asio::this_coro::executor;
    auto context = transport::client_context(options.tls);
    if (!context)
        co_return fail(TextError {context.error().text()});
    auto limit = options.handshake_timeout;
    auto impl = std::make_unique<Impl>(executor, std::move(*context), endpoint, std::move(options));
    impl->handshake_headers = std::move(headers);
    // Whatever happens from here, the access token in the headers does not outlive the handshake.
    struct HeaderWipe {
        Impl& impl;
        ~HeaderWipe()
        {
            for (auto& header : impl.handshake_headers)
                support::secure_zero(header.value.data(), header.value.size());
        }
    } wipe_headers {*impl};
    auto& socket = impl->socket;
    auto& lower = socket.next_layer();
    // Taken before resolution, so a slow lookup shortens the rest: with 30,000 ms, a lookup of 5
    // seconds leaves 25 for TCP, TLS and the upgrade.
    auto deadline = transport::Clock::now() + limit;

    // The peer check has to be in place before the TLS handshake, which is where the certificate
    // is judged.
    if (!lower.expect_peer(endpoint))
        co_return fail(TextError {"setting up peer verification failed (" + endpoint.authority() + ")"});
    auto resolving = transport::resolve(endpoint, deadline, limit);
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return fail(TextError {resolved.error().text()});

    // One deadline covers TCP, TLS and the upgrade; after it the session keeps its own time.
    auto timed_out = [&](const error_code& ec) {
        // A cancelled operation counts as a time-out once the deadline has passed; cancelled
        // earlier, it is reported as an ordinary error of its step.
        return ec == beast::error::timeout || (ec == asio::error::operation_aborted && transport::Clock::now() >= deadline);
    };
    auto timeout_text = [&] { return TextError {transport::timed_out("WebSocket handshake", limit, endpoint).text()}; };
    lower.expires_at(deadline);
    auto connecting = lower.async_connect(*resolved, use_tuple);
    auto [connect_error, connected] = co_await std::move(connecting);
    (void)connected;
    if (timed_out(connect_error))
        co_return fail(timeout_text());
    if (connect_error)
        co_return fail(TextError {transport::describe("connecting", connect_error, endpoint)});

    auto securing = lower.async_handshake(use_tuple);
    auto [tls_error] = co_await std::move(securing);
    if (timed_out(tls_error))
        co_return fail(timeout_text());
    if (tls_error)
        co_return fail(TextError {transport::describe("TLS handshake", tls_error, endpoint)});

    auto* owner = impl.get();
    // The decorator runs inside async_handshake, so it is set first and reads the headers through
    // the Impl before they are wiped. set replaces a field of the same name, so of two equal names
    // the later one wins.
    socket.set_option(websocket::stream_base::decorator([owner](websocket::request_type& request) {
        for (const auto& header : owner->handshake_headers)
            request.set(header.name, header.value);
    }));
    auto upgrading = socket.async_handshake(endpoint.host_header(), endpoint.target, use_tuple);
    auto [upgrade_error] = co_await std::move(upgrading);
    if (timed_out(upgrade_error))
        co_return fail(timeout_text());
    if (upgrade_error)
        co_return fail(TextError {transport::describe("WebSocket handshake", upgrade_error, endpoint)});

    // The deadline is absolute, so left in place it would cut off the running session once it
    // passed.
    lower.expires_never();
    // No handshake limit, no idle limit and no keep-alive pings: a quiet connection leaves read
    // waiting until something arrives or the stream ends.
    socket.set_option(websocket::stream_base::timeout {websocket::stream_base::none(), websocket::stream_base::none(), false});
    socket.read_message_max(max_read_through_bytes);
    socket.auto_fragment(false);
    socket.text(true);
    // The callback keeps the plain address, which stays the same when the unique_ptr moves into
    // the client; the socket holding the callback is a member of that same Impl.
    auto* raw = impl.get();
    socket.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        // Recorded before the handler is looked at, since read needs it even when no handler is
        // set.
        if (kind == websocket::frame_type::close)
            raw->close_received = true;
        if (!raw->control)
            return;
        if (kind == websocket::frame_type::ping)
            raw->control(ControlFrame::Ping);
        else if (kind == websocket::frame_type::pong)
            raw->control(ControlFrame::Pong);
    });
    co_return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

void WebSocketClient::on_control(std::function<void(ControlFrame)> handler) { m_impl->control = std::move(handler); }

// Data gathered before an end or an error stays in text and size, so a caller has to check kind
// first.
asio::awaitable<InboundFrame> WebSocketClient::read()
{
    auto& socket = m_impl->socket;
    InboundFrame frame;
    beast::flat_buffer buffer;
    std::optional<Digest> digest;
    do {
        auto reading = socket.async_read_some(buffer, read_chunk_bytes, use_tuple);
        auto [ec, count] = co_await std::move(reading);
        (void)count;
        // Tested first, because an end of stream after the peer's Close would otherwise be
        // reported as Ended.
        if (ec == websocket::error::closed || (ec && m_impl->close_received)) {
            frame.kind = InboundFrame::Kind::Closed;
            frame.detail = render_close(socket.reason());
            co_return frame;
        }
        if (is_stream_end(ec)) {
            frame.kind = InboundFrame::Kind::Ended;
            co_return frame;
        }
        if (ec) {
            frame.kind = InboundFrame::Kind::Failed;
            frame.detail = ec.message();
            co_return frame;
        }
        auto data = buffer.cdata();
        auto chunk = std::string_view(static_cast<const char*>(data.data()), data.size());
        frame.size += chunk.size();
        // With the default limit of 1,048,576 bytes, a message of exactly that length is kept and
        // one more byte switches to the digest. The kept text is hashed before the current chunk,
        // so the digest covers the message in order.
        if (!digest && frame.text.size() + chunk.size() > m_impl->options.max_kept_bytes) {
            // From here on only the digest grows; the text kept so far is let go.
            digest.emplace();
            digest->update(frame.text.data(), frame.text.size());
            std::string().swap(frame.text);
        }
        if (digest)
            digest->update(chunk.data(), chunk.size());
        else
            frame.text.append(chunk);
        buffer.consume(buffer.size());
    } while (!socket.is_message_done());
    // The scanner's answer comes first; got_text is the fallback when it has none. The bytes of a
    // binary message are returned in text as well.
    bool text = socket.next_layer().take_message_kind().value_or(socket.got_text());
    frame.kind = text ? InboundFrame::Kind::Text : InboundFrame::Kind::Binary;
    if (digest)
        frame.digest = digest->hex();
    co_return frame;
}

asio::awaitable<Result<void, ClientError>> WebSocketClient::send_text(std::string text, std::chrono::milliseconds timeout)
{
    auto& socket = m_impl->socket;
    // The lambda refers to text, which lives in this coroutine's frame until the send has
    // finished.
    auto sending = m_impl->guarded("WebSocket send", timeout, [&] { return socket.async_write(asio::buffer(text), use_tuple); });
    auto sent = co_await std::move(sending);
    co_return sent;
}

asio::awaitable<Result<void, ClientError>> WebSocketClient::ping(std::chrono::milliseconds timeout)
{
    auto& socket = m_impl->socket;
    auto sending = m_impl->guarded("ping", timeout, [&] { return socket.async_ping({}, use_tuple); });
    auto sent = co_await std::move(sending);
    co_return sent;
}

asio::awaitable<Result<void, ClientError>> WebSocketClient::close(std::chrono::milliseconds timeout)
{
    auto& socket = m_impl->socket;
    auto sending = m_impl->guarded("close", timeout, [&] { return socket.async_close(websocket::close_reason {}, use_tuple); });
    auto sent = co_await std::move(sending);
    co_return sent;
}

void WebSocketClient::drop()
{
    m_impl->socket.next_layer().shutdown();
    m_impl->socket.next_layer().close();
}

}
