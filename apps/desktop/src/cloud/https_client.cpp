/*
 * Sends one HTTP request over a connection of its own and gathers the answer. send moves the
 * request onto a fresh strand, where send_on_strand checks address, headers and method, builds the
 * message and picks a plain or TLS stream; exchange_on then resolves, connects, shakes hands,
 * writes and reads. Failures up to the end of the answer's headers come back as a ClientError,
 * while later ones still give a Response with its status and a body_error. Both deadlines are
 * fixed points in time set before the exchange starts, so its steps share one budget.
 */
#include "cloud/https_client.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/any_stream.hpp"
#include "cloud/secure_transport.hpp"
#include "support/as_tuple.hpp"
#include "support/crypto.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>


namespace tessarine::cloud {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using support::use_tuple;

using Clock = std::chrono::steady_clock;

// Beneath TLS, the stream's own time-out reaches the caller as a cancelled operation.
bool is_timeout(const error_code& ec, Clock::time_point deadline)
{
    // An aborted operation counts as a time-out only once the deadline has passed; before that it
    // keeps its own error.
    return ec == beast::error::timeout || ec == asio::error::timed_out
        || (ec == asio::error::operation_aborted && Clock::now() >= deadline);
}

using transport::describe;
using transport::timed_out;

// Holds references, so the endpoint and options must outlive the exchange. send_on_strand keeps
// both in its frame while it awaits exchange_on.
struct Exchange {
    const Endpoint& endpoint;
    const ClientOptions& options;
    Clock::time_point deadline;
    Clock::time_point connect_deadline;
};

asio::awaitable<Result<Response, ClientError>> exchange_on(
    transport::AnyStream& stream, const Exchange& exchange, http::request<http::string_body>& request)
{
    const auto& endpoint = exchange.endpoint;

    auto resolving = transport::resolve(endpoint, exchange.connect_deadline, exchange.options.connect_timeout);
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return fail(std::move(resolved).error());
    // The same point in time that bounded the resolution, so a slow lookup leaves less time for
    // connecting.
    stream.expires_at(exchange.connect_deadline);
    auto connecting = stream.async_connect(*resolved, use_tuple);
    auto [connect_error, connected] = co_await std::move(connecting);
    (void)connected;
    if (is_timeout(connect_error, exchange.connect_deadline))
        co_return fail(timed_out("connecting", exchange.options.connect_timeout, endpoint));
    if (connect_error)
        co_return fail(ClientError(ClientError::Kind::Connect, describe("connecting", connect_error, endpoint)));

    // Replaces the connect deadline for all remaining steps. With 30 seconds in total and 8 spent
    // on resolving and connecting, handshake, request and answer share the other 22.
    stream.expires_at(exchange.deadline);
    if (endpoint.tls) {
        auto handshaking = stream.async_handshake(use_tuple);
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

    // One buffer serves both reads: reading the header may already take in the first bytes of the
    // body, which the body read must find there.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Must be set before the header is read, because a declared length is checked against it at
    // that point.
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
    // Starts from the header's error so that a declared length over the limit, which skips the
    // body read, reaches the same body_limit branch as a body that grows too long while being
    // read.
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

    stream.shutdown();
    stream.close();
    co_return response;
}

}

bool is_valid_header_value(std::string_view text)
{
    // The bytes are taken as unsigned, so those from 0x80 up pass instead of comparing as
    // negative. A tab (0x09) is refused, and an empty text is valid.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string status_text(unsigned status)
{
    auto known = http::int_to_status(status);
    // A code that Beast does not list maps to unknown, so 299 gives "299 <unknown status code>".
    if (known == http::status::unknown)
        return std::to_string(status) + " <unknown status code>";
    auto reason = http::obsolete_reason(known);
    return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

namespace {

// Header values and the body may be secrets: they are wiped once the request is over.
struct RequestWipe {
    // Refers to the coroutine's own parameter, which outlives the guard; the destructor runs on
    // each way out, refusals included.
    Request& request;
    ~RequestWipe()
    {
        for (auto& header : request.headers)
            support::secure_zero(header.value.data(), header.value.size());
        if (request.json_body)
            support::secure_zero(request.json_body->data(), request.json_body->size());
    }
};

// The checks on address, headers and method come before any stream exists, so a Refused error
// means that nothing was sent.
asio::awaitable<Result<Response, ClientError>> send_on_strand(Request request, ClientOptions options)
{
    RequestWipe wipe {request};
    auto parsed = parse_endpoint(request.url, SchemeFamily::Http, options.address_owner);
    if (!parsed)
        co_return fail(ClientError(ClientError::Kind::Refused, parsed.error().text()));
    const Endpoint& endpoint = *parsed;
    for (const auto& header : request.headers) {
        // Names go through the same check as values, and must not be empty. The error text carries
        // the name but never the value.
        if (header.name.empty() || !is_valid_header_value(header.name) || !is_valid_header_value(header.value))
            co_return fail(ClientError(ClientError::Kind::Refused, "request header " + header.name + " holds a character that is not allowed"));
    }
    // The match is case-sensitive: "POST" is known, "post" is refused.
    auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown)
        co_return fail(ClientError(ClientError::Kind::Refused, "unknown request method"));

    http::request<http::string_body> message {verb, endpoint.target, 11};
    message.set(http::field::host, endpoint.host_header());
    // set replaces a field of the same name, so of two headers with one name the last wins, and a
    // caller's Host header would replace the one above. Content-Type is set afterwards and wins
    // when there is a JSON body.
    for (const auto& header : request.headers)
        message.set(header.name, header.value);
    if (request.json_body) {
        message.set(http::field::content_type, "application/json");
        message.body() = *request.json_body;
    }
    // Derives Content-Length from the body, so it has to come after the body is in place.
    message.prepare_payload();

    auto now = Clock::now();
    // The connect deadline never lies beyond the total one: with a connect time-out of 10 seconds
    // and a total of 5, both fall 5 seconds from now.
    Exchange exchange {endpoint, options, now + options.total_timeout,
        now + std::min(options.connect_timeout, options.total_timeout)};
    auto executor = co_await asio::this_coro::executor;

    if (!endpoint.tls) {
        auto stream = transport::AnyStream::plain(executor);
        auto exchanging = exchange_on(stream, exchange, message);
        auto exchanging_result = co_await std::move(exchanging);
        co_return exchanging_result;
    }

    auto context = transport::client_context(options);
    if (!context)
        co_return fail(std::move(context).error());
    // The context is declared before the stream and so is destroyed after it.
    auto stream = transport::AnyStream::tls(executor, *context);
    // The expected peer has to be set before the handshake in exchange_on, which is where the
    // certificate is checked.
    if (!stream.expect_peer(endpoint))
        co_return fail(ClientError(ClientError::Kind::Tls, "setting up peer verification failed (" + endpoint.authority() + ")"));
    auto exchanging = exchange_on(stream, exchange, message);
    auto exchanging_result = co_await std::move(exchanging);
    co_return exchanging_result;
}

}

asio::awaitable<Result<Response, ClientError>> send(Request request, ClientOptions options)
{
    // Each request on a strand of its own, whatever runs the caller: the resolution time-out's
    // handler and the request's steps must never run at once.
    auto executor = co_await asio::this_coro::executor;
    // Request and options are moved into the spawned coroutine, which owns them until it ends. An
    // exception thrown there is rethrown at the await below.
    auto sending = asio::co_spawn(asio::make_strand(executor), send_on_strand(std::move(request), std::move(options)), asio::use_awaitable);
    auto sent = co_await std::move(sending);
    co_return sent;
}

}
