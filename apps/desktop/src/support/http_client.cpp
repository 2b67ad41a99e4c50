/*
 * Sends one HTTP request over a fresh connection and reads the whole answer. send moves the work
 * onto a strand of its own, where send_on_strand parses the URL, resolves the name, connects and,
 * for a secure target, does the TLS handshake; exchange then writes and reads on whichever stream
 * came out of that. One deadline taken at the start bounds all the steps. Concurrent requests
 * share only the client's options and its TLS context, which is set up once in create.
 */
#include "support/http_client.hpp"

#include "support/net.hpp"
#include "support/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

namespace tessarine::support::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Operations finish with their error code as a value to test, instead of throwing into the
// coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Answer headers of web services (cookies, security policies) stay far below this.
constexpr std::uint32_t max_header_bytes = 64 * 1024;

ClientError transport(std::string message) { return ClientError { ClientError::Kind::Transport, std::move(message), 0 }; }

}

struct Client::Impl {
    ssl::context tls { ssl::context::tls_client };
};

Client::Client(ClientOptions options, std::unique_ptr<Impl> impl) : m_options(options), m_impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Client::~Client() = default;

Result<std::shared_ptr<Client>, TextError> Client::create(ClientOptions options)
{
    auto impl = std::make_unique<Impl>();
    TRY(tls::configure_client_context(impl->tls.native_handle()));
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<Client>(new Client(options, std::move(impl)));
}

std::optional<std::string_view> standard_reason_phrase(unsigned status)
{
    // Beast returns a placeholder text for a status it does not know; that becomes nullopt, so
    // callers never show it as a phrase.
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase.empty() || phrase == "<unknown-status>")
        return std::nullopt;
    return std::string_view(phrase.data(), phrase.size());
}

bool is_ip_literal(std::string_view host)
{
    // The address parser takes no brackets, so "[::1]" is tested as "::1". The size check comes
    // first because front and back need a non-empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

namespace {

// Writes the request and reads the answer on an open stream (plain or TLS).
template<typename Stream>
asio::awaitable<Result<Response, ClientError>> exchange(Stream& stream, const net::Target& target, const Request& request,
    std::size_t body_limit, std::string_view where)
{
    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(target.path_and_query);
    message.version(11);
    message.set(http::field::host, target.host_header);
    // set replaces a field of the same name, so of two request headers with one name the later
    // stands, and a Host given by the caller takes the place of the one set above.
    for (const auto& [name, value] : request.headers)
        message.set(name, value);
    if (!request.body.empty()) {
        message.body() = request.body;
        message.content_length(request.body.size());
    }
    auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
    (void)written;
    // The stream reports its passed deadline as beast::error::timeout, which is the only code
    // mapped to Timeout. Status 0 means that no answer had arrived.
    if (write_error)
        co_return fail(ClientError { write_error == beast::error::timeout ? ClientError::Kind::Timeout : ClientError::Kind::Transport,
            fmt::format("{} ({})", write_error.message(), where), 0 });

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(max_header_bytes);
    parser.body_limit(body_limit);
    // The headers are read on their own so that the status is known before the body. From here on
    // a failure, a time-out included, is a Body error that carries this status.
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)header_bytes;
    if (header_error)
        co_return fail(ClientError { header_error == beast::error::timeout ? ClientError::Kind::Timeout : ClientError::Kind::Transport,
            fmt::format("{} ({})", header_error.message(), where), 0 });
    unsigned status = parser.get().result_int();
    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)body_bytes;
    if (body_error)
        co_return fail(ClientError { ClientError::Kind::Body, fmt::format("{} ({})", body_error.message(), where), status });
    co_return Response { status, std::move(parser.get().body()) };
}

}

asio::awaitable<Result<Response, ClientError>> Client::send(Request request) const
{
    // Every step of one request runs on its own strand, so the resolution timer's handler and the
    // request never run at the same time.
    auto executor = co_await asio::this_coro::executor;
    // The request moves into the coroutine's frame, but the coroutine reads the client's members
    // through this, so the client must outlive the awaited call.
    auto task = send_on_strand(std::move(request));
    co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<Response, ClientError>> Client::send_on_strand(Request request) const
{
    auto target_result = net::parse_target(request.url, "http", "https");
    if (!target_result)
        co_return fail(transport(target_result.error()));
    const net::Target target = std::move(*target_result);
    const std::string where = target.host_header;
    auto executor = co_await asio::this_coro::executor;
    // An absolute point in time, not a span per step: with 15 seconds in all, a name resolution
    // that takes 4 leaves 11 for everything after it. The steady clock is not moved by changes to
    // the system time.
    const auto deadline = std::chrono::steady_clock::now() + m_options.timeout;

    auto resolved = co_await net::resolve_until(target.host, target.port, deadline);
    if (resolved.timed_out)
        co_return fail(ClientError { ClientError::Kind::Timeout, fmt::format("name resolution timed out ({})", where), 0 });
    if (resolved.error)
        co_return fail(transport(fmt::format("{} ({})", resolved.error.message(), where)));
    auto& endpoints = resolved.endpoints;

    beast::tcp_stream tcp_stream(executor);
    // Stays in force for each later operation on this stream, so connecting, the handshake,
    // writing and reading need no timers of their own.
    tcp_stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (connect_error)
        co_return fail(ClientError { connect_error == beast::error::timeout ? ClientError::Kind::Timeout : ClientError::Kind::Transport,
            fmt::format("{} ({})", connect_error.message(), where), 0 });

    if (!target.secure) {
        auto result = co_await exchange(tcp_stream, target, request, m_options.max_body_bytes, where);
        // The result is already settled, so an error from shutting down must not replace it.
        boost::system::error_code ignored;
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return result;
    }

    // The connected stream moves in together with its deadline; tcp_stream must not be used after
    // this.
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), m_impl->tls);
    // Has to come before the handshake, since that is when the server name is sent and the
    // certificate is checked.
    if (auto prepared = tls::prepare_client_connection(tls_stream.native_handle(), target.host); !prepared)
        co_return fail(transport(fmt::format("{} ({})", prepared.error().text(), where)));
    auto [handshake_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_error)
        co_return fail(ClientError { handshake_error == beast::error::timeout ? ClientError::Kind::Timeout : ClientError::Kind::Transport,
            fmt::format("TLS handshake failed: {} ({})", handshake_error.message(), where), 0 });
    auto result = co_await exchange(tls_stream, target, request, m_options.max_body_bytes, where);
    // The answer is complete; a TLS close_notify would only delay the caller.
    boost::system::error_code ignored;
    beast::get_lowest_layer(tls_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
}

}
