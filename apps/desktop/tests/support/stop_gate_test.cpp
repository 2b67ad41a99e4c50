/*
 * These tests pin down how a gate shuts: closing refuses new passes, waits for those still held,
 * and reports whether they all came back within its limit.
 */
#include "support/stop_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessarine::support {
namespace {

using namespace std::chrono_literals;

TEST(StopGate, CloseWaitsForThePassesOutAndHandsOutNoMore)
{
    StopGate gate;
    auto pass = gate.enter();
    ASSERT_TRUE(pass.has_value());
    std::atomic<bool> closing {false};
    std::atomic<bool> returned {false};
    std::thread holder([&] {
        while (!closing.load())
            std::this_thread::yield();
        // The gate is closed while the work runs: no new work may start, the running one ends.
        while (!gate.closed())
            std::this_thread::yield();
        EXPECT_FALSE(gate.enter().has_value());
        // Set before the pass is given back, so the check after close shows that close waited for
        // the holder.
        returned = true;
        pass.reset();
    });
    closing = true;
    EXPECT_TRUE(gate.close(60s));
    EXPECT_TRUE(returned.load());
    holder.join();
    EXPECT_FALSE(gate.enter().has_value());
}

TEST(StopGate, CloseGivesUpAfterItsLimitWhileAPassIsOut)
{
    StopGate gate;
    // A copy shares the gate's state: a pass taken through it holds up the original, and closing
    // the original closes it.
    auto copy = gate;
    auto pass = copy.enter();
    ASSERT_TRUE(pass.has_value());
    EXPECT_FALSE(gate.close(10ms));
    EXPECT_TRUE(copy.closed());
    pass.reset();
    // With no pass left out, even a zero limit succeeds, and a gate that gave up once can be
    // closed again.
    EXPECT_TRUE(gate.close(0ms));
}

}
}
