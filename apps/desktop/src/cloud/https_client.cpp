#include "cloud/https_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cmath>

namespace tessarine::cloud {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Beneath TLS, the stream's own time-out reaches the caller as a cancelled operation.
bool is_timeout(const error_code& ec, Clock::time_point deadline)
{
    return ec == beast::error::timeout || ec == asio::error::timed_out
        || (ec == asio::error::operation_aborted && Clock::now() >= deadline);
}

std::string describe(std::string_view step, const error_code& ec, const Endpoint& endpoint)
{
    return std::string(step) + " failed: " + ec.message() + " (" + endpoint.authority() + ")";
}

ClientError timed_out(std::string_view step, std::chrono::milliseconds limit, const Endpoint& endpoint)
{
    auto seconds = std::chrono::duration<double>(limit).count();
    auto figure = seconds == std::floor(seconds) ? std::to_string(static_cast<long long>(seconds)) : std::to_string(seconds);
    return {ClientError::Kind::TimedOut, std::string(step) + " timed out after " + figure + " s (" + endpoint.authority() + ")"};
}

// A header value may not carry a line break or another control character, which would let it
// add headers or split the request.
bool is_safe_header_text(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

struct Exchange {
    const Endpoint& endpoint;
    const ClientOptions& options;
    Clock::time_point deadline;
    Clock::time_point connect_deadline;
};

template<typename Stream>
beast::tcp_stream& lowest(Stream& stream)
{
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        return stream;
    else
        return beast::get_lowest_layer(stream);
}

asio::awaitable<Result<tcp::resolver::results_type, ClientError>> resolve(const Exchange& exchange)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    // The resolver has no deadline of its own; a timer cancels it.
    bool expired = false;
    asio::steady_timer guard(executor);
    guard.expires_at(exchange.connect_deadline);
    guard.async_wait([&resolver, &expired](const error_code& ec) {
        if (!ec) {
            expired = true;
            resolver.cancel();
        }
    });
    auto resolving = resolver.async_resolve(exchange.endpoint.host, std::to_string(exchange.endpoint.port), use_tuple);
    auto [ec, results] = co_await std::move(resolving);
    guard.cancel();
    if (expired)
        co_return fail(timed_out("resolving the address", exchange.options.connect_timeout, exchange.endpoint));
    if (ec)
        co_return fail(ClientError(ClientError::Kind::Connect, describe("resolving the address", ec, exchange.endpoint)));
    co_return results;
}

template<typename Stream>
asio::awaitable<Result<Response, ClientError>> exchange_on(
    Stream& stream, const Exchange& exchange, http::request<http::string_body>& request)
{
    const auto& endpoint = exchange.endpoint;
    auto& tcp_layer = lowest(stream);

    auto resolving = resolve(exchange);
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return fail(std::move(resolved).error());
    tcp_layer.expires_at(exchange.connect_deadline);
    auto connecting = tcp_layer.async_connect(*resolved, use_tuple);
    auto [connect_error, connected] = co_await std::move(connecting);
    (void)connected;
    if (is_timeout(connect_error, exchange.connect_deadline))
        co_return fail(timed_out("connecting", exchange.options.connect_timeout, endpoint));
    if (connect_error)
        co_return fail(ClientError(ClientError::Kind::Connect, describe("connecting", connect_error, endpoint)));

    tcp_layer.expires_at(exchange.deadline);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        auto handshaking = stream.async_handshake(ssl::stream_base::client, use_tuple);
        auto [handshake_error] = co_await std::move(handshaking);
        if (is_timeout(handshake_error, exchange.deadline))
            co_return fail(timed_out("request", exchange.options.total_timeout, endpoint));
        if (handshake_error)
            co_return fail(ClientError(ClientError::Kind::Tls, describe("TLS handshake", handshake_error, endpoint)));
    }

    auto writing = http::async_write(stream, request, use_tuple);
    auto [write_error, written] = co_await std::move(writing);
    (void)written;
    if (is_timeout(write_error, exchange.deadline))
        co_return fail(timed_out("request", exchange.options.total_timeout, endpoint));
    if (write_error)
        co_return fail(ClientError(ClientError::Kind::Transport, describe("sending the request", write_error, endpoint)));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(exchange.options.max_body_bytes);
    auto reading_header = http::async_read_header(stream, buffer, parser, use_tuple);
    auto [header_error, header_bytes] = co_await std::move(reading_header);
    (void)header_bytes;
    if (is_timeout(header_error, exchange.deadline))
        co_return fail(timed_out("request", exchange.options.total_timeout, endpoint));
    // A declared length over the limit is seen with the header: the status is known, the body is not read.
    bool too_long = header_error == http::error::body_limit && parser.is_header_done();
    if (header_error && !too_long)
        co_return fail(ClientError(ClientError::Kind::Transport, describe("reading the answer", header_error, endpoint)));

    Response response;
    response.status = parser.get().result_int();
    error_code body_error = header_error;
    if (!too_long) {
        auto reading_body = http::async_read(stream, buffer, parser, use_tuple);
        auto [read_error, body_bytes] = co_await std::move(reading_body);
        (void)body_bytes;
        body_error = read_error;
    }
    if (body_error == http::error::body_limit)
        response.body_error = "answer body exceeds " + std::to_string(exchange.options.max_body_bytes) + " bytes ("
            + endpoint.authority() + ")";
    else if (is_timeout(body_error, exchange.deadline))
        response.body_error = timed_out("reading the answer", exchange.options.total_timeout, endpoint).text();
    else if (body_error)
        response.body_error = describe("reading the answer body", body_error, endpoint);
    else
        response.body = std::move(parser.get().body());

    error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer.close();
    co_return response;
}

}

std::string status_text(unsigned status)
{
    auto known = http::int_to_status(status);
    if (known == http::status::unknown)
        return std::to_string(status) + " <unknown status code>";
    auto reason = http::obsolete_reason(known);
    return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

asio::awaitable<Result<Response, ClientError>> send(Request request, ClientOptions options)
{
    auto parsed = parse_endpoint(request.url);
    if (!parsed)
        co_return fail(ClientError(ClientError::Kind::Refused, parsed.error().text()));
    const Endpoint& endpoint = *parsed;
    for (const auto& header : request.headers) {
        if (header.name.empty() || !is_safe_header_text(header.name) || !is_safe_header_text(header.value))
            co_return fail(ClientError(ClientError::Kind::Refused, "request header " + header.name + " holds a character that is not allowed"));
    }
    auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown)
        co_return fail(ClientError(ClientError::Kind::Refused, "unknown request method"));

    http::request<http::string_body> message {verb, endpoint.target, 11};
    message.set(http::field::host, endpoint.host_header());
    for (const auto& header : request.headers)
        message.set(header.name, header.value);
    if (request.json_body) {
        message.set(http::field::content_type, "application/json");
        message.body() = std::move(*request.json_body);
    }
    message.prepare_payload();

    auto now = Clock::now();
    Exchange exchange {endpoint, options, now + options.total_timeout,
        now + std::min(options.connect_timeout, options.total_timeout)};
    auto executor = co_await asio::this_coro::executor;

    if (!endpoint.tls) {
        beast::tcp_stream stream(executor);
        auto exchanging = exchange_on(stream, exchange, message);
        auto exchanging_result = co_await std::move(exchanging);
        co_return exchanging_result;
    }

    ssl::context context(ssl::context::tls_client);
    error_code ec;
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_default_verify_paths(ec);
    if (options.extra_ca_file) {
        context.load_verify_file(options.extra_ca_file->string(), ec);
        if (ec)
            co_return fail(ClientError(ClientError::Kind::Tls, "loading the extra certificate authority failed: " + ec.message()));
    }
    context.set_verify_mode(ssl::verify_peer);

    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    SSL* handle = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    bool identity_set = false;
    if (endpoint.host_is_ip) {
        identity_set = X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) == 1;
    } else {
        // SNI is sent for names only; an IP literal is matched against the certificate's IP entries.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        identity_set = SSL_set_tlsext_host_name(handle, endpoint.host.c_str()) == 1
            && X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0) == 1;
    }
    if (!identity_set)
        co_return fail(ClientError(ClientError::Kind::Tls, "setting up peer verification failed (" + endpoint.authority() + ")"));
    auto exchanging = exchange_on(stream, exchange, message);
    auto exchanging_result = co_await std::move(exchanging);
    co_return exchanging_result;
}

}
