#include "database/async.hpp"
#include "runtime.hpp"
#include "support/blocking.hpp"
#include "support/crypto.hpp"
#include "support/database_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace tessarine {
namespace {

using namespace std::chrono_literals;

class AsyncShutdownTest : public testing::DatabaseTest { };

// A call still running on another pool when the runtime that awaits it is torn down (as at exit)
// finishes without touching the destroyed runtime, and the pools stay usable.
TEST_F(AsyncShutdownTest, AnAnswerForARuntimeThatIsGoneIsDroppedSafely)
{
    std::atomic<int> entered {0};
    std::atomic<int> finished {0};
    {
        runtime::Runtime runtime(1);
        auto slow = [&] {
            ++entered;
            std::this_thread::sleep_for(300ms);
            ++finished;
        };
        runtime.spawn("database call", [](database::Pool pool, std::function<void()> work) -> boost::asio::awaitable<void> {
            auto call = database::run(pool, [work](database::Connection&) -> database::Result<int> {
                work();
                return 1;
            });
            co_await std::move(call);
        }(pool(), slow));
        runtime.spawn("blocking call", [](std::function<void()> work) -> boost::asio::awaitable<void> {
            auto call = support::blocking::run([work] {
                work();
                return 1;
            });
            co_await std::move(call);
        }(slow));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (entered < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(entered, 2);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(finished, 2);

    runtime::Runtime next(1);
    auto answer = next.block_on(database::run(pool(), [](database::Connection& db) -> database::Result<std::int64_t> {
        auto count = testing::query_int(db, "SELECT COUNT(*) FROM devices");
        return count.value_or(-1);
    }));
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, 0);
    EXPECT_EQ(next.block_on(support::blocking::run([] { return 7; })), 7);
}

// Registered before any pool exists, so it runs after the exit's own handlers: by then no thread
// but this one may be left, or OpenSSL's clean-up would strand what those threads hold.
void fail_if_threads_outlive_the_exit_handlers()
{
    auto threads = [] {
        std::error_code error;
        auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
        return error ? -1 : std::distance(tasks, std::filesystem::directory_iterator());
    };
    // A joined thread leaves the task list a moment after the join returns.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (threads() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (auto left = threads(); left != 1) {
        std::fprintf(stderr, "%ld threads at the end of the exit\n", static_cast<long>(left));
        std::_Exit(3);
    }
}

// The owner closed its pool, but a call's answer was stranded with the runtime that awaited it, so
// the pool's threads are still referenced when the process exits. They used OpenSSL (random
// bytes), and are joined before OpenSSL's exit clean-up runs.
TEST(AsyncShutdownDeathTest, PoolThreadsStillReferencedAtExitAreJoinedFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(fail_if_threads_outlive_the_exit_handlers);
            testing::TempDir dir;
            auto pool = database::connect((dir / "agent.db").string());
            if (!pool)
                std::_Exit(4);
            std::atomic<bool> entered {false};
            {
                runtime::Runtime runtime(1);
                runtime.spawn("database call", [](database::Pool owned, std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
                    auto call = database::run(owned, [&flag](database::Connection&) -> database::Result<int> {
                        (void)support::random_bytes(16);
                        flag = true;
                        std::this_thread::sleep_for(200ms);
                        return 1;
                    });
                    co_await std::move(call);
                }(*pool, entered));
                while (!entered)
                    std::this_thread::sleep_for(1ms);
            }
            pool->close();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}
}
