#pragma once

// Name resolution with a deadline, for the implementation files of outbound connections. This
// header pulls in Asio: include it only from those .cpp files.

#include "support/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace tessarine::support::net {

struct Resolved {
    boost::system::error_code error;
    boost::asio::ip::tcp::resolver::results_type endpoints;
    bool timed_out = false;
};

// Resolves host and port, giving up at deadline. Call it on a strand: the give-up timer's handler
// touches the resolver.
boost::asio::awaitable<Resolved> resolve_until(std::string host, std::string port, std::chrono::steady_clock::time_point deadline);

}
