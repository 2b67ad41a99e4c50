#include "runtime.hpp"

#include "support/log.hpp"

#include <boost/asio/detached.hpp>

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

unsigned Runtime::default_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// A loop run by one thread says so, and its scheduler skips the hand-overs between threads.
Runtime::Runtime(unsigned threads)
    : m_context(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), m_work(boost::asio::make_work_guard(m_context))
{
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { m_context.run(); });
}

void Runtime::stop()
{
    m_work.reset();
    m_context.stop();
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
