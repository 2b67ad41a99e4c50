#include "cloud/endpoint.hpp"
#include "cloud/https_client.hpp"
#include "cloud/status.hpp"
#include "cloud_fixture.hpp"
#include "config.hpp"

#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <mutex>


namespace tessarine {
namespace {

TEST(CloudEndpoint, ChecksEveryAddressBeforeAnythingIsSent)
{
    struct Case {
        std::string url;
        bool accepted;
        std::string host_or_error;
    };
    const Case cases[] = {
        {"https://cloud.example.com/base", true, "cloud.example.com"},
        {"https://[::1]:8443", true, "::1"},
        {"http://127.0.0.1:5000", true, "127.0.0.1"},
        {"http://127.8.9.10", true, "127.8.9.10"},
        {"http://localhost:5000/", true, "localhost"},
        {"http://[::1]:5000", true, "::1"},
        {"http://cloud.example.com", false, "cloud service address must use https unless it names this computer"},
        {"http://10.0.0.1:5000", false, "cloud service address must use https unless it names this computer"},
        {"ftp://127.0.0.1", false, "cloud service address must use https"},
        {"HTTPS://cloud.example.com", false, "cloud service address must use https"},
        {"", false, "cloud service address is not a valid URL"},
        {"https://", false, "cloud service address has no host"},
        {std::string(default_cloud_api_url), false,
            "cloud service address is the built-in placeholder; set CLOUD_API_URL and CLOUD_WS_URL"},
        {"https://API.Mirelock.app.evil.test/", false,
            "cloud service address is the built-in placeholder; set CLOUD_API_URL and CLOUD_WS_URL"},
    };
    for (const auto& c : cases) {
        auto parsed = cloud::parse_endpoint(c.url);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.url;
        if (parsed)
            EXPECT_EQ(parsed->host, c.host_or_error) << c.url;
        else
            EXPECT_EQ(parsed.error().text(), c.host_or_error) << c.url;
    }
    auto secure_socket = cloud::parse_endpoint("ws://example.com/v1/agent", cloud::SchemeFamily::WebSocket);
    ASSERT_FALSE(secure_socket.has_value());
    EXPECT_EQ(secure_socket.error().text(), "cloud service address must use wss unless it names this computer");
}

TEST(CloudEndpoint, RoutesJoinWithoutDoubledSlashesAndUserPartsAreLeftOut)
{
    EXPECT_EQ(cloud::join_route("https://h.example///", "/v1/sync/events"), "https://h.example/v1/sync/events");
    EXPECT_EQ(cloud::join_route("https://h.example/api", "/v1/devices/pair"), "https://h.example/api/v1/devices/pair");
    EXPECT_EQ(cloud::without_user_info("https://user:secret@h.example:8443/x@y"), "https://h.example:8443/x@y");
    EXPECT_EQ(cloud::without_user_info("https://h.example/a@b"), "https://h.example/a@b");
}

TEST(CloudMode, MockCloudSelectsTheWebSocketModeUnlessItSaysNo)
{
    const std::pair<const char*, bool> cases[] = {
        {"0", true}, {"  off  ", true}, {"FALSE", true}, {"No", true}, {"\u00a0no\t", true},
        {"", false}, {"1", false}, {"true", false}, {"yes", false}, {"on", false}, {"offline", false},
        {"\xff", true},
    };
    for (auto [value, https] : cases) {
        ::setenv("MOCK_CLOUD", value, 1);
        EXPECT_EQ(cloud::real_cloud_selected(), https) << '"' << value << '"';
    }
    ::unsetenv("MOCK_CLOUD");
    EXPECT_TRUE(cloud::real_cloud_selected());
}

TEST(CloudStatusRecord, StatusWritesAllKeysAndSetStatusKeepsTheLastMessageTime)
{
    runtime::Runtime runtime(1);
    auto [handle, receiver] = cloud::make_handle();
    auto fresh = runtime.block_on(cloud::read_status(*handle->status));
    EXPECT_EQ(cloud::to_json(fresh),
        R"({"state":"UNPAIRED","connectedAt":null,"lastMessageAt":null,"reconnectAttempt":0,"detail":null})");

    auto connected_at = *support::parse_time("2026-03-01T09:30:00Z");
    auto message_at = *support::parse_time("2026-03-01T09:31:02.5Z");
    {
        auto guard = handle->status->write_blocking();
        guard->state = cloud::CloudConnectionState::Connected;
        guard->connected_at = connected_at;
        guard->last_message_at = message_at;
    }
    runtime.block_on(cloud::set_status(*handle->status, cloud::CloudConnectionState::BackingOff, 3, "link dropped"));
    auto after = runtime.block_on(cloud::read_status(*handle->status));
    EXPECT_EQ(cloud::to_json(after),
        R"({"state":"BACKING_OFF","connectedAt":null,"lastMessageAt":"2026-03-01T09:31:02.500Z","reconnectAttempt":3,"detail":"link dropped"})");
}

TEST(CloudStatusRecord, APairingChangeSentBeforeTheWaitIsNotLost)
{
    runtime::Runtime runtime(1);
    auto [handle, receiver] = cloud::make_handle();
    cloud::signal_pairing_change(handle->pairing_changed);
    cloud::signal_pairing_change(handle->pairing_changed);
    EXPECT_EQ(handle->pairing_changed.borrow(), 2u);
    // A burst counts as one change: the first wait ends at once, the second would block.
    auto first = runtime.block_on([](cloud::PairingChangeReceiver& r) -> boost::asio::awaitable<support::channels::WatchStatus> {
        auto status = co_await r.changed();
        co_return status;
    }(receiver));
    EXPECT_EQ(first, support::channels::WatchStatus::Changed);
    EXPECT_FALSE(receiver.has_changed());
}

TEST(CloudClient, StatusTextsCarryTheStandardReason)
{
    EXPECT_EQ(cloud::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(cloud::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(cloud::status_text(299), "299 <unknown status code>");
}

class CloudClientTest : public testing::CloudTest { };

TEST_F(CloudClientTest, RefusesUnsafeRequestsAndKeepsSecretsOutOfItsTexts)
{
    auto base = cloud().base_url();
    cloud::Request split;
    split.url = base + "/v1/sync/events";
    split.headers.push_back({"Authorization", "Bearer secret-token\r\nX-Injected: 1"});
    auto refused = run(cloud::send(split, client()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), cloud::ClientError::Kind::Refused);
    EXPECT_THAT(refused.error().text(), ::testing::Not(::testing::HasSubstr("secret-token")));

    auto port = std::to_string(cloud().port());
    cloud().stop_serving();
    cloud::Request closed;
    closed.url = "https://user:hunter2@127.0.0.1:" + port + "/v1/sync/events";
    closed.json_body = "{}";
    auto failed = run(cloud::send(closed, client()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_connect_or_timeout());
    EXPECT_EQ(failed.error().text(), "connecting failed: Connection refused (127.0.0.1:" + port + ")");
    EXPECT_EQ(cloud().stats().find("requests")->find("sync")->as_u64(), 0u);
}

TEST_F(CloudClientTest, VerifiesThePeerByNameOrAddress)
{
    cloud::Request request;
    request.json_body = "{}";
    // The certificate names localhost and 127.0.0.1; both reach the service.
    for (auto host : {"127.0.0.1", "localhost"}) {
        request.url = "https://" + std::string(host) + ":" + std::to_string(cloud().port()) + "/v1/sync/events";
        auto answer = run(cloud::send(request, client()));
        ASSERT_OK(answer);
        EXPECT_EQ(answer->status, 401u) << host; // reached the service, which does not know the device
    }
    // Without the test authority the system's store does not know the certificate.
    request.url = cloud().base_url() + "/v1/sync/events";
    auto untrusted = run(cloud::send(request, {}));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind(), cloud::ClientError::Kind::Tls);
    EXPECT_THAT(untrusted.error().text(), ::testing::HasSubstr("certificate verify failed"));
}

// Requests at once on a runtime of several threads, each with a resolution deadline so short that
// it falls around the moment resolution ends. Each ends as a time-out or a refused connection, and
// nothing of a finished request is touched after it ended (the sanitizer build checks).
TEST(CloudClient, ResolutionTimeOutsOnABusyRuntimeTouchNothingAfterTheRequest)
{
    runtime::Runtime runtime(4);
    cloud::Request request;
    request.url = "http://localhost:1/v1/sync/events";
    cloud::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(1);
    options.total_timeout = std::chrono::milliseconds(1);
    constexpr int requests = 400;
    std::mutex mutex;
    std::condition_variable finished;
    int left = requests;
    std::vector<std::string> unexpected;
    for (int i = 0; i < requests; ++i) {
        boost::asio::co_spawn(runtime.executor(), cloud::send(request, options), [&](std::exception_ptr error, auto answer) {
            std::lock_guard lock(mutex);
            if (error)
                unexpected.push_back("an exception escaped");
            else if (answer || !answer.error().is_connect_or_timeout())
                unexpected.push_back(answer ? "an answer" : answer.error().text());
            if (--left == 0)
                finished.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(60), [&] { return left == 0; }));
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
}

}
}
