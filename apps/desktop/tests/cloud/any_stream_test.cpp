// The erased TLS stream beneath the cloud clients, against the fake service.

#include "cloud/any_stream.hpp"
#include "cloud/secure_transport.hpp"
#include "runtime.hpp"
#include "support/as_tuple.hpp"
#include "support/fake_cloud.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessarine::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using support::use_tuple;

// The caller's buffers after a write over a TLS stream armed with the secret, or the step that
// failed; and the status the service answered.
struct Written {
    std::string failure;
    std::string head;
    std::string rest;
    unsigned status = 0;
};

// Sends head and rest as one write, armed with secret; both are the caller's own bytes, which
// is where the HTTP library's header copies live. An empty rest makes the write one piece.
asio::awaitable<Written> write_armed(const std::string& url, const std::filesystem::path& ca_file, std::string head, std::string rest,
    std::string secret)
{
    Written out;
    cloud::ClientOptions options;
    options.extra_ca_file = ca_file;
    auto context = cloud::transport::client_context(options);
    auto endpoint = cloud::parse_endpoint(url);
    if (!context || !endpoint) {
        out.failure = !context ? context.error().text() : endpoint.error().text();
        co_return out;
    }
    auto executor = co_await asio::this_coro::executor;
    auto stream = cloud::transport::AnyStream::tls(executor, *context);
    auto deadline = cloud::transport::Clock::now() + std::chrono::seconds(30);
    auto resolving = cloud::transport::resolve(*endpoint, deadline, std::chrono::seconds(30));
    auto resolved = co_await std::move(resolving);
    if (!stream.expect_peer(*endpoint) || !resolved) {
        out.failure = "setting up the connection failed";
        co_return out;
    }
    stream.expires_at(deadline);
    auto connecting = stream.async_connect(*resolved, use_tuple);
    auto [connect_error, connected] = co_await std::move(connecting);
    (void)connected;
    auto handshaking = stream.async_handshake(use_tuple);
    auto [handshake_error] = co_await std::move(handshaking);
    if (connect_error || handshake_error) {
        out.failure = (connect_error ? connect_error : handshake_error).message();
        co_return out;
    }

    stream.arm(secret);
    std::vector<asio::const_buffer> pieces {asio::buffer(head)};
    if (!rest.empty())
        pieces.push_back(asio::buffer(rest));
    auto writing = asio::async_write(stream, pieces, use_tuple);
    auto [write_error, written] = co_await std::move(writing);
    (void)written;
    stream.disarm();
    out.head = head;
    out.rest = rest;
    if (write_error) {
        out.failure = write_error.message();
        co_return out;
    }
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto reading = http::async_read(stream, buffer, response, use_tuple);
    auto [read_error, read] = co_await std::move(reading);
    (void)read;
    if (read_error)
        out.failure = read_error.message();
    out.status = response.result_int();
    co_return out;
}

// A library that copies a header field and never wipes it hands the stream its copy: once the
// write is done the stream overwrites the secret there, and the service still got it whole. The
// pieces of a write, or two writes, may cut the secret anywhere.
TEST(AnyStreamTest, AnArmedSecretIsOverwrittenInTheCallersBuffersOnlyAfterItWasSent)
{
    FakeCloud cloud;
    ASSERT_TRUE(cloud.started());
    runtime::Runtime runtime {1};
    const std::string secret = "cred-7f3a9c1e5b2d";
    auto request_line = "POST /v1/devices/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud.port()) + "\r\n";
    auto authorization = "Authorization: Bearer " + secret + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // What the caller's bytes hold where the secret was, NULs shown as dots.
    auto at_secret = [&](const std::string& text, std::size_t at) {
        auto bytes = text.substr(at, secret.size());
        std::replace(bytes.begin(), bytes.end(), '\0', '.');
        return bytes;
    };
    struct Case {
        std::string name;
        std::string head;
        std::string rest;
    };
    std::vector<Case> cases = {
        {"one piece", request_line + authorization, ""},
        {"the secret in the second piece", request_line, authorization},
    };
    const auto secret_at = authorization.find(secret);
    for (std::size_t cut = 1; cut < secret.size(); ++cut) {
        auto whole = request_line + authorization;
        auto at = request_line.size() + secret_at + cut;
        cases.push_back({"the pieces cut the secret after " + std::to_string(cut) + " bytes", whole.substr(0, at), whole.substr(at)});
    }
    // The stream sends at most so much at once; the next write starts inside the secret. The
    // service takes no header field longer than 8 KiB.
    std::string padding;
    for (auto left = cloud::transport::TlsStream::max_gathered_bytes - 5 - request_line.size() - secret_at; left > 0;) {
        std::size_t line = left >= 4100 ? 4000 : left;
        padding += "X-Padding: " + std::string(line - 13, 'p') + "\r\n";
        left -= line;
    }
    cases.push_back({"two writes cut the secret", request_line + padding + authorization, ""});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto out = runtime.block_on(write_armed(cloud.base_url() + "/v1/devices/token", cloud.ca_file(), c.head, c.rest, secret));
        ASSERT_EQ(out.failure, "");
        auto written = c.head + c.rest;
        auto at = written.find(secret);
        written.replace(at, secret.size(), secret.size(), '\0');
        EXPECT_TRUE(out.head + out.rest == written) << at_secret(out.head + out.rest, at);
        // Not a credential the service knows; what matters is that it arrived as it was written.
        EXPECT_EQ(out.status, 401u);
        auto stats = cloud.command(R"({"cmd":"ws_stats"})");
        const auto* headers = stats.is_object() ? stats.find("token_headers") : nullptr;
        ASSERT_TRUE(headers && headers->is_array() && headers->as_array().size() == i + 1) << support::json::to_string(stats);
        EXPECT_EQ(support::json::to_string(headers->as_array().back()), "\"Bearer " + secret + "\"");
    }
}

}
}
