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

Runtime::Runtime(unsigned threads) : m_work(boost::asio::make_work_guard(m_context))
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

void Runtime::spawn(std::string name, boost::asio::awaitable<void> task)
{
    boost::asio::co_spawn(m_context, std::move(task), [name = std::move(name)](std::exception_ptr escaped) {
        if (!escaped)
            return;
        try {
            std::rethrow_exception(escaped);
        } catch (const std::exception& error) {
            log::error(log_target, "a background task ended with an exception", {{"task", name}, {"error", error.what()}});
        } catch (...) {
            log::error(log_target, "a background task ended with an exception", {{"task", name}});
        }
    });
}

}
