#pragma once

// The async runtime the agent's background tasks run on: one io_context turned by a few worker
// threads, while GTK keeps the main thread.

#include "support/stop_gate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessarine::runtime {

// Process-wide allocator settings, set once at start-up before any thread runs. glibc hands the
// free top of a heap back to the system whenever it passes the trim threshold; under a steady
// request load that can mean one madvise, a cross-CPU TLB flush on a virtual machine, per request.
// A high fixed threshold keeps the memory for reuse; the growth it allows is bounded by the
// process's own peak.
void tune_allocator();

// Runs a task detached on executor; an exception that escapes it is logged at ERROR under target
// as message, with fields and the exception's text as "error".
void spawn_logged(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string_view target,
    std::string message, std::vector<log::Field> fields = {});

// What the handlers of a loop offer its thread: how long the events that come next may wait
// without harm. A handler of a request that came after its connection was quiet for a while offers
// a share of that quiet time; the least offer of a round of handlers stands for the round. Only a
// loop made to gather acts on the offers (Runtime::Gather); elsewhere they are dropped.
class Gathering : public boost::asio::execution_context::service {
public:
    using key_type = Gathering;
    static inline boost::asio::execution_context::id id;

    explicit Gathering(boost::asio::execution_context& context) : service(context) { }

    void offer(std::chrono::nanoseconds wait);
    // The least offer since the last call; nothing when none was made.
    std::optional<std::chrono::nanoseconds> take();

private:
    void shutdown() override { }
    static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> m_least {none};
};

class Runtime {
public:
    // Two threads at least, so one blocking step cannot stall every task.
    static unsigned default_threads();

    // One thread that, after a round of handlers that found several events ready at once, lets
    // the next events gather for as long as every handler of the round offered (Gathering), up to
    // `max_gathering`. Each time the thread wakes for a single event costs more than the answer
    // of an idle poll; gathered, many are answered per wake-up.
    struct Gather {
        std::chrono::microseconds max_gathering;
    };

    explicit Runtime(unsigned threads = default_threads());
    explicit Runtime(Gather);
    // Stops the loop and joins the workers; the loop's objects stay valid until destruction.
    void stop();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return m_context.get_executor(); }
    boost::asio::io_context& io() { return m_context; }

    // Work that a normal stop lets finish (within a bound) before the loop stops.
    const support::StopGate& stop_gate() const { return m_stop_gate; }

    // Runs a task detached; an exception that escapes it is logged with the task's name.
    void spawn(std::string name, boost::asio::awaitable<void> task);

    // Runs a task on the runtime and waits for its result on the calling thread, which must not
    // be one of the runtime's workers.
    template<typename T>
    T block_on(boost::asio::awaitable<T> task)
    {
        return boost::asio::co_spawn(m_context, std::move(task), boost::asio::use_future).get();
    }

private:
    void run_gathering(std::chrono::microseconds max_gathering);

    boost::asio::io_context m_context;
    support::StopGate m_stop_gate;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};


// The loop of the terminal bridge, apart from the runtime: one thread waits for the connectors'
// sockets and answers their requests itself, with no hand-over between threads per request, which
// costs more than the answer of an idle poll. A request the bridge answers slowly delays the
// others; its routes do short database steps only. Polls of connectors that were quiet between
// them gather for up to 5 ms (a twentieth of the quiet time at most; the listener offers it), so
// many terminals polling every 100 ms wake the thread far fewer times than they poll.
struct BridgeLoop {
    static constexpr Runtime::Gather gather {std::chrono::milliseconds(5)};
    Runtime runtime {gather};
};

}
