#include "database/async.hpp"
#include "runtime.hpp"
#include "support/blocking.hpp"
#include "support/database_fixture.hpp"

#include <atomic>
#include <chrono>
#include <thread>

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

}
}
