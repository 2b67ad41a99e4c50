#pragma once

// The completion token of awaited Asio operations that hand back their error as a value. Pulls in
// Asio: include it only from the implementation files of I/O.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarine::support {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}
