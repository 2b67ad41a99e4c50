#include "cloud/link.hpp"
#include "link_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

namespace tessarine::testing {
namespace {

using cloud::CloudConnectionState;

TEST(CloudBackoff, DelaysAreWholeMillisecondsSpreadOverEachAttemptsRange)
{
    std::mt19937_64 generator(7);
    cloud::RandomSource random = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(generator);
    };
    const std::pair<std::uint32_t, std::int64_t> cases[] = {
        {0, 1'000}, {1, 2'000}, {2, 4'000}, {3, 8'000}, {4, 16'000}, {5, 32'000}, {6, 60'000}, {7, 60'000},
        {1000, 60'000}, {std::numeric_limits<std::uint32_t>::max(), 60'000},
    };
    for (auto [attempt, longest] : cases) {
        std::int64_t low = longest, high = 0;
        for (int draw = 0; draw < 400; ++draw) {
            auto delay = cloud::backoff_delay(attempt, random).count();
            low = std::min<std::int64_t>(low, delay);
            high = std::max<std::int64_t>(high, delay);
        }
        EXPECT_GE(low, longest / 2) << attempt;
        EXPECT_LE(high, longest) << attempt;
        // Uniform over the whole range: both ends are approached.
        EXPECT_LT(low, longest / 2 + longest / 20) << attempt;
        EXPECT_GT(high, longest - longest / 20) << attempt;
    }
    // The thread's own generator stays inside the same bounds.
    for (int draw = 0; draw < 100; ++draw) {
        auto delay = cloud::backoff_delay(3).count();
        EXPECT_TRUE(delay >= 4'000 && delay <= 8'000) << delay;
    }
}

TEST(CloudBackoff, TheWaitEndsEarlyOnlyForAPairingChange)
{
    runtime::Runtime runtime(1);
    auto [handle, receiver] = cloud::make_handle();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime.block_on(cloud::sleep_or_pairing_change(std::chrono::milliseconds(50), receiver)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));

    // A change made before the wait counts, and is then seen.
    cloud::signal_pairing_change(handle->pairing_changed);
    EXPECT_TRUE(runtime.block_on(cloud::sleep_or_pairing_change(std::chrono::hours(1), receiver)));
    EXPECT_FALSE(receiver.has_changed());

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cloud::signal_pairing_change(handle->pairing_changed);
    });
    EXPECT_TRUE(runtime.block_on(cloud::sleep_or_pairing_change(std::chrono::hours(1), receiver)));
    signaller.join();

    // A closed watch ends the wait at once, as no change.
    handle.reset();
    EXPECT_FALSE(runtime.block_on(cloud::sleep_or_pairing_change(std::chrono::hours(1), receiver)));
}

// A stand-in connection that records the status it starts under and fails with a numbered text.
class LinkTaskTest : public CloudLinkTest {
protected:
    struct Call {
        cloud::CloudStatus status;
        std::string stored;
    };

    cloud::LinkOptions stub_options(double scale)
    {
        auto link = options();
        link.session.time_scale = scale;
        link.connect = [this](support::SecretBytes stored, const cloud::CloudSettings&, database::Pool, cloud::StatusLock& status,
                           cloud::PairingChangeReceiver&, cloud::SessionOptions) -> boost::asio::awaitable<Result<void, TextError>> {
            auto reading = cloud::read_status(status);
            auto seen = co_await std::move(reading);
            std::lock_guard lock(m_mutex);
            m_calls.push_back({seen, std::string(stored.view().begin(), stored.view().end())});
            if (m_succeed)
                co_return Result<void, TextError> {};
            co_return fail(TextError {"boom " + std::to_string(m_calls.size())});
        };
        return link;
    }

    std::vector<Call> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::atomic<bool> m_succeed = false;
};

TEST_F(LinkTaskTest, WithoutACredentialTheLinkWaitsUnpairedUntilAPairingChange)
{
    start_link(settings(), stub_options(0.01));
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Unpaired));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(cloud::to_json(status()), R"({"state":"UNPAIRED","connectedAt":null,"lastMessageAt":null,"reconnectAttempt":0,"detail":null})");

    store_credential("cred-stub");
    signal_pairing_change();
    // Failures raise the attempt by one each; every connection gets the stored bytes unchanged.
    ASSERT_TRUE(wait_until([&] { return calls().size() >= 4; }));
    auto seen = calls();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].status.state, CloudConnectionState::Connecting);
        EXPECT_EQ(seen[i].status.reconnect_attempt, i);
        EXPECT_EQ(seen[i].status.detail, std::nullopt);
        EXPECT_EQ(seen[i].stored, "cred-stub");
    }
    // A success resets the counter and the next pass starts at once.
    m_succeed = true;
    ASSERT_TRUE(wait_until([&] {
        auto now = calls();
        return now.size() >= 3 && now[now.size() - 1].status.reconnect_attempt == 0 && now[now.size() - 2].status.reconnect_attempt == 0;
    }));
}

TEST_F(LinkTaskTest, APairingChangeDuringABackOffRetriesAtOnceFromAttemptZero)
{
    store_credential("cred-stub");
    // One second of back-off becomes a hundred: only the pairing change can end the wait.
    start_link(settings(), stub_options(100));
    ASSERT_TRUE(wait_until([&] { return status().state == CloudConnectionState::BackingOff; }));
    auto backing_off = status();
    EXPECT_EQ(backing_off.reconnect_attempt, 1u);
    EXPECT_EQ(backing_off.detail, std::optional<std::string>("boom 1"));
    signal_pairing_change();
    ASSERT_TRUE(wait_until([&] { return calls().size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(calls()[1].status.reconnect_attempt, 0u);
}

TEST_F(LinkTaskTest, AnUnreadableCredentialBacksOffAndARemovedOneShowsUnpaired)
{
    {
        std::ofstream garbage(data_dir() / "cloud-credential.bin", std::ios::binary);
        garbage << "not sealed by this device";
    }
    auto expected = secure_store::read(data_dir(), "cloud-credential.bin");
    ASSERT_FALSE(expected.has_value());
    start_link(settings(), stub_options(0.01));
    ASSERT_TRUE(wait_until([&] { return status().reconnect_attempt >= 2; }));
    auto failing = status();
    EXPECT_EQ(failing.state, CloudConnectionState::BackingOff);
    EXPECT_EQ(failing.detail, std::optional<std::string>(expected.error().text()));

    // Gone without a pairing change: unpaired with attempt 0, the counter itself kept.
    std::filesystem::remove(data_dir() / "cloud-credential.bin");
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Unpaired));
    EXPECT_EQ(status().reconnect_attempt, 0u);
    store_credential("cred-stub");
    signal_pairing_change();
    ASSERT_TRUE(wait_until([&] { return !calls().empty(); }));
    EXPECT_GE(calls()[0].status.reconnect_attempt, 2u);
    EXPECT_EQ(calls()[0].status.state, CloudConnectionState::Connecting);
}

TEST_F(LinkTaskTest, StartSpawnsTheLinkTask)
{
    store_credential("cred-stub");
    ::unsetenv("MOCK_CLOUD");
    runtime::Runtime runtime(2);
    auto handle = cloud::start(settings(), pool(), data_dir(), runtime, client());
    EXPECT_TRUE(wait_until([&] { return runtime.block_on(cloud::read_status(*handle->status)).detail == std::optional<std::string>("real cloud backend (HTTPS)"); }));
    runtime.stop();
    handle.reset();
}

}
}
