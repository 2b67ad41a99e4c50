#pragma once

// The cloud link task run against the fake service's WebSocket, on its own runtime, with every
// period of the session scaled down so a test takes seconds.

#include "cloud/link.hpp"
#include "cloud_fixture.hpp"
#include "secure_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarine::testing {

class CloudLinkTest : public CloudTest {
protected:
    // Periods of 20 s become 2 s, 1 s becomes 100 ms: short, yet far above the pace of a loaded
    // machine, so the heartbeat never times out by accident.
    static constexpr double time_scale = 0.1;
    static constexpr const char* credential = "cred-link-test";

    void SetUp() override
    {
        CloudTest::SetUp();
        ::setenv("MOCK_CLOUD", "1", 1);
    }

    void TearDown() override
    {
        stop_link();
        ::unsetenv("MOCK_CLOUD");
    }

    void store_credential(std::string_view value = credential)
    {
        std::vector<std::uint8_t> bytes(value.begin(), value.end());
        ASSERT_OK(secure_store::write(data_dir(), "cloud-credential.bin", bytes));
        cloud().command(R"({"cmd":"add_credential","credential":")" + std::string(value) + "\"}");
    }

    cloud::CloudSettings settings(std::string ws_url = "")
    {
        if (ws_url.empty())
            ws_url = "wss://127.0.0.1:" + std::to_string(cloud().port()) + "/v1/agent";
        return {cloud().base_url() + "//", ws_url, std::nullopt};
    }

    cloud::LinkOptions options()
    {
        cloud::LinkOptions link;
        link.session.client = client();
        link.session.time_scale = time_scale;
        link.session.handshake_timeout = std::chrono::seconds(5);
        link.session.send_timeout = std::chrono::seconds(5);
        link.session.random = [this](std::uint64_t low, std::uint64_t high) {
            std::unique_lock lock(m_random_mutex);
            // Only the back-off draws from whole seconds' worth of milliseconds.
            if (low >= 500) {
                m_backoff_draws.emplace_back(low, high);
                // Bounded, so that a test failing before its release still ends.
                m_backoff_released.wait_for(lock, std::chrono::seconds(30), [this] { return !m_hold_backoffs; });
            }
            return std::uniform_int_distribution<std::uint64_t>(low, high)(m_random);
        };
        // The real connection, with every error it ends on recorded: a back-off of a tenth of a
        // second shows it in the status too briefly to be sure of seeing it there.
        link.connect = [this](support::SecretBytes stored, const cloud::CloudSettings& link_settings, database::Pool pool,
                           cloud::StatusLock& status, cloud::PairingChangeReceiver& receiver,
                           cloud::SessionOptions session) -> boost::asio::awaitable<Result<void, TextError>> {
            auto connecting = cloud::run_connection(std::move(stored), link_settings, std::move(pool), status, receiver, std::move(session));
            auto outcome = co_await std::move(connecting);
            if (!outcome) {
                std::lock_guard lock(m_random_mutex);
                m_connection_errors.push_back(outcome.error().text());
            }
            co_return outcome;
        };
        return link;
    }

    // Whether some connection ended with exactly this error.
    bool connection_ended_with(const std::string& error)
    {
        std::lock_guard lock(m_random_mutex);
        return std::find(m_connection_errors.begin(), m_connection_errors.end(), error) != m_connection_errors.end();
    }

    // Keeps the link in each back-off, its status showing the failure, until released: a back-off
    // of a tenth of a second is too short to be sure of reading the status within it.
    void hold_backoffs()
    {
        std::lock_guard lock(m_random_mutex);
        m_hold_backoffs = true;
    }
    void release_backoffs()
    {
        {
            std::lock_guard lock(m_random_mutex);
            m_hold_backoffs = false;
        }
        m_backoff_released.notify_all();
    }

    // The ranges the link's back-off delays were drawn from, in order (milliseconds, unscaled).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> backoff_draws()
    {
        std::lock_guard lock(m_random_mutex);
        return m_backoff_draws;
    }

    // Starts the link task; the handle stays with the fixture.
    void start_link(cloud::CloudSettings link_settings, cloud::LinkOptions link)
    {
        if (!m_link_runtime)
            m_link_runtime.emplace(2);
        auto [handle, receiver] = cloud::make_handle();
        m_handle = handle;
        m_link_runtime->spawn("cloud link task",
            cloud::run_link_task(std::move(link_settings), data_dir(), pool(), handle->status, std::move(receiver), std::move(link)));
    }
    void start_link() { start_link(settings(), options()); }

    // Ends the task as the agent's exit does: the runtime stops, the handle goes, then the loop
    // with everything it still held.
    void stop_link()
    {
        release_backoffs();
        if (m_link_runtime)
            m_link_runtime->stop();
        m_handle.reset();
        m_link_runtime.reset();
    }

    void signal_pairing_change() { cloud::signal_pairing_change(m_handle->pairing_changed); }

    cloud::CloudStatus status() { return run(cloud::read_status(*m_handle->status)); }

    bool wait_for_state(cloud::CloudConnectionState state, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return wait_until([&] { return status().state == state; }, limit);
    }

    support::json::Value ws_stats() { return cloud().command(R"({"cmd":"ws_stats"})"); }
    std::size_t stat_count(const char* key)
    {
        auto stats = ws_stats();
        const auto* value = stats.find(key);
        if (!value)
            return 0;
        return value->is_array() ? value->as_array().size() : std::size_t(value->as_u64());
    }

    std::int64_t count(const std::string& sql)
    {
        auto db = lease();
        return query_int(*db, sql).value_or(-1);
    }

    std::shared_ptr<cloud::CloudHandle> m_handle;

private:
    std::mutex m_random_mutex;
    std::mt19937_64 m_random {20261214};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_backoff_draws;
    std::vector<std::string> m_connection_errors;
    bool m_hold_backoffs = false;
    std::condition_variable m_backoff_released;
    std::optional<runtime::Runtime> m_link_runtime;
};

}
