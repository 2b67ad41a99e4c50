#include "sources/catch_up.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessarine::sources {
namespace {

using namespace std::chrono_literals;

// A catch-up gives up counting from when its channel began to wait. A new session asks for the
// channel again while its history still fails; were the wait to begin anew with every session, a
// run of reconnects would hold the channel's live messages back for ever. Once the channel is
// caught up, its next wait begins when it is asked for again.
TEST(CatchUpControl, AChannelStillWaitingKeepsTheTimeItBeganToWaitThroughLaterRequests)
{
    CatchUpControl control;
    ASSERT_TRUE(control.request({"42"}));
    auto began = control.waiting_since_of("42");
    std::this_thread::sleep_for(20ms);

    EXPECT_FALSE(control.request({"42", "43"}));
    EXPECT_EQ(control.waiting_since_of("42"), began);
    EXPECT_GT(control.waiting_since_of("43"), began);

    control.done("42", 2);
    EXPECT_FALSE(control.is_pending("42"));
    ASSERT_FALSE(control.request({"42"}));
    EXPECT_GT(control.waiting_since_of("42"), began);
}

}
}
