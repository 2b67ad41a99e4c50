#include "support/channels.hpp"

#include "support/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

namespace tessarine::support::channels {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template<typename T>
std::vector<T> drain_values(BroadcastReceiver<T>& receiver)
{
    std::vector<T> values;
    for (;;) {
        auto result = receiver.try_recv();
        if (result.status != RecvStatus::Value)
            return values;
        values.push_back(*result.value);
    }
}

TEST(Broadcast, LaggingReceiverLearnsTheLossAndGoesOnWithTheOldestHeld)
{
    auto [sender, receiver] = broadcast<int>(4);
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(sender.send(i));

    auto lagged = receiver.try_recv();
    EXPECT_EQ(lagged.status, RecvStatus::Lagged);
    EXPECT_EQ(lagged.missed, 3u);
    EXPECT_EQ(drain_values(receiver), (std::vector<int> { 3, 4, 5, 6 }));
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, EveryReceiverSeesEveryValueFromItsSubscription)
{
    auto [sender, first] = broadcast<std::string>(8);
    sender.send("a");
    auto second = sender.subscribe();
    sender.send("b");
    EXPECT_EQ(drain_values(first), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(drain_values(second), (std::vector<std::string> { "b" }));
    EXPECT_EQ(sender.receiver_count(), 2u);
}

TEST(Broadcast, SendWithoutReceiversFailsAndDroppingSendersCloses)
{
    auto [sender, receiver] = broadcast<int>(2);
    {
        auto dropped = std::move(receiver);
    }
    EXPECT_FALSE(sender.send(1));

    auto fresh = sender.subscribe();
    sender.send(2);
    {
        auto copy = sender;
        auto gone = std::move(sender);
    }
    // What was sent is still read before the end shows.
    auto value = fresh.try_recv();
    ASSERT_EQ(value.status, RecvStatus::Value);
    EXPECT_EQ(*value.value, 2);
    EXPECT_EQ(fresh.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(fresh.recv_blocking().status, RecvStatus::Closed);
}

TEST(Broadcast, CoroutineReceivesFromAnotherThreadInOrderUntilClosed)
{
    asio::io_context io;
    auto [sender, receiver] = broadcast<int>(2048);
    std::vector<int> received;
    RecvStatus last = RecvStatus::Empty;

    asio::co_spawn(
        io,
        [&, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto result = co_await receiver.recv();
                if (result.status != RecvStatus::Value) {
                    last = result.status;
                    co_return;
                }
                received.push_back(*result.value);
            }
        },
        asio::detached);

    // The waiting coroutine alone must keep run() going until the producer is done.
    std::thread producer([sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        for (int i = 0; i < 1000; ++i)
            sender.send(i);
    });
    io.run();
    producer.join();

    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(received[std::size_t(i)], i);
    EXPECT_EQ(last, RecvStatus::Closed);
}

TEST(Broadcast, ACancelledWaitLosesNothing)
{
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [sender, receiver] = broadcast<int>(4);
    bool timed_out = false;
    std::optional<int> after;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 20ms);
            auto first = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
            timed_out = first.index() == 1;
            sender.send(7);
            auto next = co_await receiver.recv();
            if (next.status == RecvStatus::Value)
                after = *next.value;
        },
        asio::detached);
    io.run();

    EXPECT_TRUE(timed_out);
    EXPECT_EQ(after, 7);
}

TEST(Broadcast, AHeldBackSenderWaitsForTheSlowestReceiverAndLosesNothing)
{
    auto [sender, slow] = broadcast<int>(4);
    auto fast = sender.subscribe();
    for (int i = 0; i < 4; ++i) {
        int value = i;
        EXPECT_EQ(sender.try_send(value), SendStatus::Sent);
    }
    drain_values(fast);
    // The slowest receiver decides; the refused value stays with the caller.
    int fifth = 4;
    EXPECT_EQ(sender.try_send(fifth), SendStatus::Full);
    EXPECT_EQ(fifth, 4);
    EXPECT_EQ(sender.unread(), 4u);
    EXPECT_FALSE(sender.wait_for_room_blocking(10ms));
    { auto gone = std::move(fast); }

    // A coroutine sender against a thread that reads slowly: every value once, in order.
    asio::io_context io;
    std::vector<int> received;
    bool lagged = false;
    std::thread reader([&, slow = std::move(slow)]() mutable {
        for (;;) {
            auto result = slow.recv_blocking();
            if (result.status == RecvStatus::Lagged)
                lagged = true;
            if (result.status != RecvStatus::Value)
                return;
            received.push_back(*result.value);
            if (received.size() % 100 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    asio::co_spawn(
        io,
        [sender = std::move(sender)]() mutable -> asio::awaitable<void> {
            for (int i = 4; i < 1000; ++i) {
                int value = i;
                while (sender.try_send(value) == SendStatus::Full)
                    co_await sender.wait_for_room();
            }
        },
        asio::detached);
    io.run();
    reader.join();
    EXPECT_FALSE(lagged);
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(received[std::size_t(i)], i);
}

TEST(Broadcast, AReceiverGoingAwayReleasesAWaitingSender)
{
    auto [sender, receiver] = broadcast<int>(1);
    int value = 1;
    ASSERT_EQ(sender.try_send(value), SendStatus::Sent);
    std::atomic<bool> released { false };
    std::thread waiting([&, sender = sender] {
        released = sender.wait_for_room_blocking(30s);
    });
    { auto gone = std::move(receiver); }
    waiting.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(sender.try_send(value), SendStatus::NoReceiver);
}

// A sender kept alive where it can no longer be released (a task of a stopped loop) must not keep
// the receivers waiting: close ends the channel for them after what was sent, and frees a sender
// waiting for room.
TEST(Broadcast, CloseEndsTheChannelWhileSendersStillLiveAndReleasesAWaitingSender)
{
    auto [sender, receiver] = broadcast<int>(2);
    int value = 1;
    ASSERT_EQ(sender.try_send(value), SendStatus::Sent);
    value = 2;
    ASSERT_EQ(sender.try_send(value), SendStatus::Sent);
    std::atomic<bool> released { false };
    std::thread waiting([&, kept = sender] { released = kept.wait_for_room_blocking(30s); });
    sender.close();
    waiting.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(drain_values(receiver), (std::vector<int> { 1, 2 }));
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(receiver.recv_blocking(30s).status, RecvStatus::Closed);
    value = 3;
    EXPECT_EQ(sender.try_send(value), SendStatus::NoReceiver);
    EXPECT_FALSE(sender.send(3));
}

TEST(Broadcast, BlockingReceiveTimesOutEmpty)
{
    auto [sender, receiver] = broadcast<int>(1);
    EXPECT_EQ(receiver.recv_blocking(10ms).status, RecvStatus::Empty);
    std::thread later([&] {
        std::this_thread::sleep_for(10ms);
        sender.send(5);
    });
    auto result = receiver.recv_blocking(5s);
    later.join();
    ASSERT_EQ(result.status, RecvStatus::Value);
    EXPECT_EQ(*result.value, 5);
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd)
{
    auto [sender, receiver] = watch<std::string>("UNINITIALIZED");
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow(), "UNINITIALIZED");
    EXPECT_EQ(receiver.changed_blocking(10ms), WatchStatus::Unchanged);

    sender.send("WAITING_FOR_CODE");
    sender.send("READY");
    auto late = sender.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(receiver.changed_blocking(), WatchStatus::Changed);
    EXPECT_EQ(receiver.borrow(), "READY");
    EXPECT_FALSE(receiver.has_changed());

    std::vector<std::string> seen;
    WatchStatus end = WatchStatus::Unchanged;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&, receiver]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto status = co_await receiver.changed();
                if (status != WatchStatus::Changed) {
                    end = status;
                    co_return;
                }
                seen.push_back(receiver.borrow());
            }
        },
        asio::detached);
    std::thread writer([sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        sender.send("CLOSED");
    });
    io.run();
    writer.join();
    EXPECT_EQ(seen, (std::vector<std::string> { "CLOSED" }));
    EXPECT_EQ(end, WatchStatus::Closed);
}

TEST(AsyncRwLock, WritersExcludeEveryoneAcrossThreads)
{
    AsyncRwLock<long> counter(0);
    asio::thread_pool pool(4);
    constexpr int tasks = 200;
    std::atomic<int> inconsistent { 0 };

    for (int i = 0; i < tasks; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                {
                    auto guard = co_await counter.write();
                    long before = *guard;
                    std::this_thread::yield();
                    *guard = before + 1;
                }
                auto reading = co_await counter.read();
                if (*reading < 1)
                    ++inconsistent;
            },
            asio::detached);
    }
    std::thread blocking_writer([&] {
        for (int i = 0; i < tasks; ++i) {
            auto guard = counter.write_blocking();
            ++*guard;
        }
    });
    blocking_writer.join();
    pool.join();
    EXPECT_EQ(*counter.read_blocking(), 2 * tasks);
    EXPECT_EQ(inconsistent.load(), 0);
}

TEST(AsyncRwLock, AWaitingWriterHoldsBackNewReaders)
{
    AsyncRwLock<int> lock(1);
    auto reader = std::make_optional(lock.read_blocking());
    EXPECT_TRUE(lock.try_read().has_value());

    std::atomic<bool> written { false };
    std::thread writer([&] {
        auto guard = lock.write_blocking();
        *guard = 2;
        written = true;
    });
    // Until the writer is queued, new readers may still enter.
    while (lock.try_read().has_value())
        std::this_thread::yield();
    EXPECT_FALSE(written.load());
    reader.reset();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(*lock.read_blocking(), 2);
}

TEST(OneShot, ReplyReachesAWaitingCoroutineOnceAndADroppedSenderIsReported)
{
    asio::io_context io;
    auto [sender, receiver] = oneshot<std::string>();
    auto [silent, abandoned] = oneshot<std::string>();
    std::optional<OneShotResult<std::string>> replied;
    std::optional<OneShotResult<std::string>> dropped;

    asio::co_spawn(io, [&, &receiver = receiver]() -> asio::awaitable<void> { replied = co_await receiver.recv(); }, asio::detached);
    asio::co_spawn(io, [&, &abandoned = abandoned]() -> asio::awaitable<void> { dropped = co_await abandoned.recv(); }, asio::detached);
    std::thread replier([sender = std::move(sender), silent = std::move(silent)]() mutable {
        std::this_thread::sleep_for(10ms);
        sender.send("ok");
        // A second reply is ignored; silent goes away without one.
        sender.send("again");
        { auto gone = std::move(silent); }
    });
    io.run();
    replier.join();

    ASSERT_TRUE(replied && dropped);
    EXPECT_EQ(replied->status, OneShotStatus::Value);
    EXPECT_EQ(replied->value, "ok");
    EXPECT_EQ(receiver.try_recv().status, OneShotStatus::Dropped);
    EXPECT_EQ(dropped->status, OneShotStatus::Dropped);
}

TEST(OneShot, ATimerRacedAgainstTheWaitWinsAndTheReplyStillArrivesLater)
{
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [sender, receiver] = oneshot<int>();
    bool timed_out = false;

    asio::co_spawn(
        io,
        [&, &receiver = receiver]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 20ms);
            auto first = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
            timed_out = first.index() == 1;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(receiver.recv_blocking(1ms).status, OneShotStatus::Empty);
    sender.send(3);
    auto late = receiver.recv_blocking(5s);
    EXPECT_EQ(late.status, OneShotStatus::Value);
    EXPECT_EQ(late.value, 3);
}

TEST(StopSignal, StaysTriggeredAndWakesThreadsAndCoroutines)
{
    asio::io_context io;
    StopSignal signal;
    StopSignal copy = signal;
    EXPECT_FALSE(signal.wait_blocking(1ms));
    std::optional<bool> cancelled;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled = co_await copy.wait(); }, asio::detached);
    std::atomic<bool> thread_saw { false };
    std::thread waiter([&] { thread_saw = signal.wait_blocking(); });
    std::thread trigger([&] {
        std::this_thread::sleep_for(10ms);
        signal.trigger();
    });
    io.run();
    trigger.join();
    waiter.join();

    EXPECT_EQ(cancelled, false);
    EXPECT_TRUE(thread_saw);
    EXPECT_TRUE(copy.triggered());
    signal.trigger();
    EXPECT_TRUE(signal.wait_blocking(0ms));
}

}
}
