/*
 * Turns an io_context on worker threads and runs coroutines on it, either with a plain pool or
 * with one thread that pauses between rounds so that events pile up. In the second form handlers
 * lower a shared minimum through offer, and the loop takes and clears it after each round to
 * choose its pause. A work guard keeps an idle loop from returning until stop drops it and joins
 * the threads.
 */
#include "runtime.hpp"

#include "support/log.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <exception>

#include <malloc.h>

namespace tessarine::runtime {

namespace {
constexpr std::string_view log_target = "tessarine_desktop_lib::runtime";
}

void tune_allocator()
{
    // Fixed values: glibc stops moving its thresholds on its own once one is set.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// hardware_concurrency may return 0 when the count is unknown, which also gives 2 here; 8 stays 8.
unsigned Runtime::default_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// A loop run by one thread says so, and its scheduler skips the hand-overs between threads.
Runtime::Runtime(unsigned threads)
    : m_context(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), m_work(boost::asio::make_work_guard(m_context))
{
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { m_context.run(); });
}

Runtime::Runtime(Gather gather) : m_context(1), m_work(boost::asio::make_work_guard(m_context))
{
    m_threads.emplace_back([this, gather] { run_gathering(gather.max_gathering); });
}

// A wait shorter than this saves less than the wake-up that ends it costs.
constexpr std::chrono::milliseconds min_gathering {1};

void Runtime::run_gathering(std::chrono::microseconds max_gathering)
{
    auto& gathering = boost::asio::use_service<Gathering>(m_context);
    while (m_context.run_one() > 0) {
        // poll runs what is ready without blocking: 1 + 3 is a round of four events, 1 + 0 a lone
        // one.
        auto ran = 1 + m_context.poll();
        // A lone event gathers nothing: it came while the thread slept in its wait.
        auto wait = gathering.take();
        if (ran > 1 && wait && *wait >= min_gathering && !m_context.stopped())
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(*wait, max_gathering));
    }
}

void Gathering::offer(std::chrono::nanoseconds wait)
{
    auto offered = wait.count();
    auto least = m_least.load(std::memory_order_relaxed);
    // A failed exchange reloads least, so the loop ends once another thread has stored a value no
    // larger than this offer.
    while (offered < least && !m_least.compare_exchange_weak(least, offered, std::memory_order_relaxed)) {
    }
}

std::optional<std::chrono::nanoseconds> Gathering::take()
{
    // Read and cleared in one step, so an offer made at the same moment counts for this round or
    // the next.
    auto least = m_least.exchange(none, std::memory_order_relaxed);
    if (least == none)
        return std::nullopt;
    return std::chrono::nanoseconds(least);
}

void Runtime::stop()
{
    m_work.reset();
    m_context.stop();
    // After a first stop no thread is joinable, so the destructor can call this again. A worker
    // must not call it, since a thread cannot join itself.
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

Runtime::~Runtime() { stop(); }

void spawn_logged(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string_view target,
    std::string message, std::vector<log::Field> fields)
{
    boost::asio::co_spawn(std::move(executor), std::move(task),
        [target = std::string(target), message = std::move(message), fields = std::move(fields)](std::exception_ptr escaped) mutable {
            if (!escaped)
                return;
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& error) {
                // An exception of another type is still logged, only without this field.
                fields.emplace_back("error", error.what());
            } catch (...) {
            }
            log::error(target, message, fields);
        });
}

void Runtime::spawn(std::string name, boost::asio::awaitable<void> task)
{
    spawn_logged(m_context.get_executor(), std::move(task), log_target, "a background task ended with an exception", {{"task", std::move(name)}});
}

}
