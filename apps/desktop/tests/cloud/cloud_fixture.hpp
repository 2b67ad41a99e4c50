#pragma once

// What the cloud link tests share: a migrated database, a data folder with the device identity,
// the fake cloud service and an async runtime to run the link's coroutines on.

#include "cloud/https_client.hpp"
#include "pairing.hpp"
#include "runtime.hpp"
#include "support/database_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/sqlite.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tessarine::testing {

class CloudTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", m_config_home.path().c_str(), 1);
        ::unsetenv("MOCK_CLOUD");
        DatabaseTest::SetUp();
        ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
        auto db = lease();
        device_id = *query_text(*db, "SELECT id FROM devices");
        public_key = *query_text(*db, "SELECT public_key FROM devices");
    }

    const std::filesystem::path& data_dir() const { return m_data.path(); }

    // The fake service, started on first use.
    FakeCloud& cloud()
    {
        if (!m_cloud) {
            m_cloud.emplace();
            EXPECT_TRUE(m_cloud->started()) << "the fake cloud service did not start";
        }
        return *m_cloud;
    }

    // Trusts the fake's authority. The time-outs leave a loaded machine room for the handshake;
    // tests of a hung service set a short one of their own.
    cloud::ClientOptions client(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        cloud::ClientOptions options;
        options.extra_ca_file = cloud().ca_file();
        options.total_timeout = timeout;
        options.connect_timeout = timeout;
        return options;
    }

    template<typename T>
    T run(boost::asio::awaitable<T> task)
    {
        return m_runtime.block_on(std::move(task));
    }

    // The device row as pairing would leave it, and the fake told about the device.
    void pair_directly()
    {
        auto db = lease();
        exec_sql(*db, "UPDATE devices SET paired_at = '2026-01-01T00:00:00+00:00', display_name = 'Desk'");
        cloud().register_device(device_id, public_key);
    }

    std::optional<std::string> device_column(const std::string& column)
    {
        auto db = lease();
        return query_text(*db, "SELECT " + column + " FROM devices");
    }

    bool credential_exists() const { return std::filesystem::exists(data_dir() / "cloud-credential.bin"); }

    // Polls until the predicate holds, at most `limit`.
    bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (predicate())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return predicate();
    }

    std::string device_id;
    std::string public_key;

private:
    TempDir m_config_home;
    TempDir m_data;
    std::optional<FakeCloud> m_cloud;
    runtime::Runtime m_runtime {2};
};

}
