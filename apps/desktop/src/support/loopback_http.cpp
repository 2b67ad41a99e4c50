#include "support/loopback_http.hpp"
#include "support/as_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace tessarine::support::loopback_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using support::use_tuple;

// Takes 0x21 to 0x7E: 'A' (0x41) passes, while a space (0x20), a line feed (0x0A), DEL (0x7F) and
// bytes from 0x80 up do not.
bool is_printable_ascii(unsigned char c) { return c > 0x20 && c < 0x7F; }

TextError failure(std::string_view step, const beast::error_code& ec)
{
    return TextError {std::string(step) + " failed: " + ec.message()};
}

}

bool is_safe_target(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return is_printable_ascii(static_cast<unsigned char>(c)); });
}

bool is_safe_header_value(std::string_view text)
{
    // An empty value passes, since all_of holds for an empty text; a tab does not.
    return std::ranges::all_of(text, [](char c) { return c == ' ' || is_printable_ascii(static_cast<unsigned char>(c)); });
}

asio::awaitable<Result<Answer, TextError>> send(std::uint16_t port, Request request, std::chrono::milliseconds timeout)
{
    // A space would split the request line in the wrong place, and a line break would end it
    // early.
    if (!is_safe_target(request.target) || !is_safe_target(request.method))
        co_return fail(TextError {"the request line holds characters that cannot be sent"});
    for (const auto& [name, value] : request.headers)
        if (!is_safe_target(name) || !is_safe_header_value(value))
            co_return fail(TextError {"a request header holds characters that cannot be sent"});

    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    // One deadline for the whole exchange: connecting, writing and reading.
    stream.expires_after(timeout);

    auto connecting = stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    auto [connect_error] = co_await std::move(connecting);
    if (connect_error)
        co_return fail(failure("connect", connect_error));

    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(request.target);
    message.version(11);
    message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    message.set(http::field::connection, "close");
    // set replaces a field of the same name, so a caller's Host or Connection wins over the two
    // above.
    for (const auto& [name, value] : request.headers)
        message.set(name, value);
    if (request.body) {
        message.body() = std::move(*request.body);
        // Runs after the caller's headers, so that Content-Length follows the real size of the
        // body.
        message.prepare_payload();
    }
    auto writing = http::async_write(stream, message, use_tuple);
    auto [write_error, written] = co_await std::move(writing);
    (void)written;
    if (write_error)
        co_return fail(failure("write", write_error));

    // Both reads share this buffer and parser: the header read may already have taken in part of
    // the body.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_answer_body_bytes);
    auto reading_header = http::async_read_header(stream, buffer, parser, use_tuple);
    auto [header_error, header_bytes] = co_await std::move(reading_header);
    (void)header_bytes;
    if (header_error)
        co_return fail(failure("read", header_error));
    Answer answer {parser.get().result_int(), {}};

    // Once the status is in, the exchange counts as answered: a body that cannot be read is empty.
    auto reading_body = http::async_read(stream, buffer, parser, use_tuple);
    auto [body_error, body_bytes] = co_await std::move(reading_body);
    (void)body_bytes;
    if (!body_error)
        answer.body = std::move(parser.get().body());
    beast::error_code ignored;
    // The other side may have closed already, so an error here does not change the answer.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return answer;
}

}
