#include "support/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <memory>

namespace tessarine::support::net {

namespace asio = boost::asio;

Result<Target, std::string> parse_target(std::string_view url, std::string_view plain_scheme, std::string_view secure_scheme)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return fail(std::string("the URL is not valid"));
    Target target;
    auto scheme = parsed->scheme();
    if (scheme == secure_scheme)
        target.secure = true;
    else if (scheme != plain_scheme)
        return fail("the URL's scheme is neither " + std::string(plain_scheme) + " nor " + std::string(secure_scheme));
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return fail(std::string("the URL has no host"));
    target.host = std::string(parsed->encoded_host_address());
    bool has_port = parsed->has_port() && !parsed->port().empty();
    target.port = has_port ? std::string(parsed->port()) : (target.secure ? "443" : "80");
    auto host_text = std::string(parsed->encoded_host());
    target.host_header = has_port ? host_text + ":" + target.port : host_text;
    target.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query())
        target.path_and_query += "?" + std::string(parsed->encoded_query());
    return target;
}

asio::awaitable<Resolved> resolve_until(std::string host, std::string port, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    struct Shared {
        explicit Shared(const asio::any_io_executor& e) : resolver(e) {}
        asio::ip::tcp::resolver resolver;
        bool timed_out = false;
    };
    auto shared = std::make_shared<Shared>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([shared](boost::system::error_code ec) {
        if (!ec) {
            shared->timed_out = true;
            shared->resolver.cancel();
        }
    });
    auto [error, endpoints] = co_await shared->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    co_return Resolved { error, std::move(endpoints), shared->timed_out };
}

}
