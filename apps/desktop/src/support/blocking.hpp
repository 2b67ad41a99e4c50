#pragma once

// Blocking work (file-system scans, hashing, process waits) runs on a small pool of its own that the
// calling coroutine awaits, so the async runtime's workers never stall on it:
//
//     auto found = co_await support::blocking::run([&] { return scan(); });
//
// The function's result is handed back by value; it must not throw.

#include "support/handback.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace tessarine::support::blocking {

// A few threads, made on first use and kept until the process ends.
boost::asio::thread_pool::executor_type executor();

template<typename F>
auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "the function must answer a value");
    // The initiation is a named object: GCC 12 destroys temporaries of a co_await expression twice.
    auto initiation = [fn = std::move(fn)](auto handler) mutable {
        support::Handback<decltype(handler)> handback(std::move(handler));
        boost::asio::post(executor(), [fn = std::move(fn), handback = std::move(handback)]() mutable {
            handback.deliver(fn());
        });
    };
    R result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
}

}
