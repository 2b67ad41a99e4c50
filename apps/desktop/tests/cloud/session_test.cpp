#include "cloud/link.hpp"
#include "cloud/session.hpp"
#include "config.hpp"
#include "link_fixture.hpp"
#include "maintenance.hpp"
#include "support/failing_disk.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace tessarine::testing {
namespace {

using cloud::CloudConnectionState;

std::string new_id() { return support::new_uuid_text(); }

// An OPEN_POSITION command as the service sends it, valid for the next ten minutes.
std::string trade_command(const std::string& command_id)
{
    auto now = support::utc_now();
    return R"({"type":"TRADE_COMMAND","command":{"action":"OPEN_POSITION","payload":{"command_id":")" + command_id
        + R"(","signal_id":")" + new_id() + R"(","account_id":"33333333-3333-4333-8333-333333333333",)"
        + R"("terminal_id":"44444444-4444-4444-8444-444444444444","symbol":"EURUSD","side":"BUY","volume":0.1,)"
        + R"("stop_loss":null,"take_profit":null,"allowed_slippage_points":null,"magic_number":0,"comment":null,)"
        + R"("issued_at":")" + support::format_json_time(now) + R"(","expires_at":")"
        + support::format_json_time(now + std::chrono::minutes(10)) + R"("}}})";
}

std::string envelope(const std::string& message_id, const std::string& payload, int version = 2)
{
    return R"({"protocol_version":)" + std::to_string(version) + R"(,"message_id":")" + message_id
        + R"(","sent_at":"2026-03-01T08:15:30Z","payload":)" + payload + "}";
}

class CloudSessionTest : public CloudLinkTest {
protected:
    // Sends raw texts from the service, each logged for redelivery.
    void inject(const std::vector<std::string>& texts)
    {
        std::string line = R"({"cmd":"inject","texts":[)";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0)
                line += ",";
            support::json::append_string(line, texts[i]);
        }
        cloud().command(line + "]}");
    }

    // Sends these bytes as one text message, whether or not they are UTF-8, logged for redelivery.
    void inject_bytes(const std::string& bytes)
    {
        std::string hex;
        for (unsigned char byte : bytes)
            hex += fmt::format("{:02x}", byte);
        cloud().command(R"({"cmd":"inject_bytes","hex":")" + hex + "\"}");
    }

    std::size_t acks_for(const std::string& message_id)
    {
        std::size_t n = 0;
        auto stats = ws_stats();
        for (const auto& ack : stats.find("acks")->as_array())
            n += ack.is_string() && ack.as_string() == message_id;
        return n;
    }

    std::optional<std::string> resume_point()
    {
        auto db = lease();
        return query_text(*db, "SELECT value_json FROM agent_settings WHERE key = 'cloud_resume_after'");
    }

    std::vector<support::json::Value> hellos() { return ws_stats().find("hellos")->as_array(); }

    // How often the service received the EVENT of this outbox row.
    std::uint64_t sends_of(const std::string& event_id)
    {
        auto stats = ws_stats();
        const auto* counts = stats.find("event_counts");
        const auto* n = counts ? counts->find(event_id) : nullptr;
        return n ? n->as_u64() : 0;
    }

    struct SentCommand {
        std::string command_id = new_id();
        std::string message = new_id();
        std::string text = envelope(message, trade_command(command_id));
    };
    // A new trade command in a message of its own, sent by the service.
    SentCommand send_command()
    {
        SentCommand sent;
        inject({sent.text});
        return sent;
    }

    // Whether the status shows the service's end of the connection: the stream's end, or the read
    // error it ended on.
    static bool shows_end(const cloud::CloudStatus& now)
    {
        auto detail = now.detail.value_or("");
        return detail == "cloud connection ended" || detail.starts_with("WebSocket read failed: ");
    }

    std::int64_t commands_with(const std::string& command_id)
    {
        return count("SELECT COUNT(*) FROM commands WHERE command_id = '" + command_id + "'");
    }
    std::int64_t intakes_of(const std::string& command_id)
    {
        return count("SELECT COUNT(*) FROM command_events WHERE status = 'RECEIVED' AND command_id = '" + command_id + "'");
    }
};

TEST_F(CloudSessionTest, TradeCommandsAreStoredAcceptedOnceAndAcknowledgedAfterTheCommit)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto connected = status();
    EXPECT_EQ(connected.reconnect_attempt, 0u);
    EXPECT_EQ(connected.detail, std::nullopt);
    EXPECT_TRUE(connected.connected_at.has_value());
    ASSERT_TRUE(wait_until([&] { return hellos().size() == 1; }));
    EXPECT_TRUE(hellos()[0].is_null());
    auto headers = ws_stats().find("headers")->as_array().at(0);
    EXPECT_EQ(headers.find("version")->as_string(), "2");
    EXPECT_TRUE(headers.find("authorization")->as_string().starts_with("Bearer at-"));
    EXPECT_EQ(ws_stats().find("token_headers")->as_array().at(0).as_string(), std::string("Bearer ") + credential);

    auto command_id = new_id();
    auto first = new_id();
    auto first_text = envelope(first, trade_command(command_id));
    inject({first_text});
    ASSERT_TRUE(wait_until([&] { return acks_for(first) == 1; }));
    EXPECT_EQ(commands_with(command_id), 1);
    EXPECT_EQ(intakes_of(command_id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands WHERE command_id = '" + command_id
                  + "' AND status = 'QUEUED_FOR_EA' AND action = 'OPEN_POSITION' AND protocol_version = 2"),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_id = '" + first + "' AND message_type = 'TRADE_COMMAND'"), 1);
    EXPECT_EQ(resume_point(), "\"" + first + "\"");

    // The same message again, and a new message for the same command: acknowledged, not taken again.
    auto second = new_id();
    inject({first_text, envelope(second, trade_command(command_id))});
    ASSERT_TRUE(wait_until([&] { return acks_for(first) == 2 && acks_for(second) == 1; }));
    EXPECT_EQ(commands_with(command_id), 1);
    EXPECT_EQ(intakes_of(command_id), 1);
    EXPECT_EQ(resume_point(), "\"" + second + "\"");

    // Heartbeats and acknowledgements of unknown events are stored and move the resume point,
    // and nothing answers them.
    auto heartbeat = new_id();
    auto stray_ack = new_id();
    inject({envelope(heartbeat, R"({"type":"HEARTBEAT","note":"x"})"),
        envelope(stray_ack, R"({"event_id":")" + new_id() + R"(","type":"EVENT_ACKNOWLEDGED"})")});
    ASSERT_TRUE(wait_until([&] { return resume_point() == "\"" + stray_ack + "\""; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_id IN ('" + heartbeat + "', '" + stray_ack + "')"), 2);
    EXPECT_EQ(acks_for(heartbeat) + acks_for(stray_ack), 0u);
    EXPECT_TRUE(status().last_message_at > connected.connected_at);

    // A pairing change closes the connection with a Close frame, and the next HELLO names the
    // last message taken.
    signal_pairing_change();
    ASSERT_TRUE(wait_until([&] { return hellos().size() == 2; }));
    EXPECT_EQ(hellos()[1].as_string(), stray_ack);
    EXPECT_EQ(stat_count("agent_closes"), 1u);
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    EXPECT_EQ(status().reconnect_attempt, 0u);
}

TEST_F(CloudSessionTest, AFullQueueTakesNoNewCommandButStillAcknowledgesKnownOnes)
{
    auto known = new_id();
    {
        auto db = lease();
        exec_sql(*db, "BEGIN");
        exec_sql(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                      "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
                      "SELECT printf('00000000-0000-4000-8000-%012d', i), 2, 'a', 't', 'OPEN_POSITION', "
                      "CASE i % 3 WHEN 0 THEN 'RECEIVED' WHEN 1 THEN 'VALIDATING' ELSE 'QUEUED_FOR_EA' END, '{}', "
                      "'2026-01-01T00:00:00+00:00' FROM n");
        exec_sql(*db, "UPDATE commands SET command_id = '" + known + "' WHERE command_id = '00000000-0000-4000-8000-000000000001'");
        exec_sql(*db, "COMMIT");
    }
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));

    auto duplicate = new_id();
    auto fresh = new_id();
    auto fresh_command = new_id();
    inject({envelope(duplicate, trade_command(known)), envelope(fresh, trade_command(fresh_command))});
    ASSERT_TRUE(wait_until([&] { return status().detail == std::optional<std::string>("durable command queue is at capacity"); }));
    EXPECT_EQ(acks_for(duplicate), 1u);
    EXPECT_EQ(acks_for(fresh), 0u);
    EXPECT_EQ(commands_with(fresh_command), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_id = '" + fresh + "'"), 0);
    EXPECT_EQ(resume_point(), "\"" + duplicate + "\"");
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 10000);
    // A full queue is never parked: the message comes back after every reconnect.
    ASSERT_TRUE(wait_until([&] { return hellos().size() >= 4; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED'"), 0);
    EXPECT_EQ(commands_with(fresh_command), 0);
}

TEST_F(CloudSessionTest, EveryFailureShowsItsTextAndARisingAttempt)
{
    LogCapture logs;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string ws_url;
        std::string detail_prefix;
        bool exact = true;
    };
    auto port = std::to_string(cloud().port());
    const Case cases[] = {
        {"token refused", [&] { cloud().script("token", R"([{"kind":"status","status":401,"body":{}},{"kind":"status","status":401,"body":{}}])"); },
            "", "token refresh was rejected with status 401 Unauthorized"},
        {"short lifetime", [&] { cloud().script("token", R"([{"kind":"token","lifetime":29},{"kind":"token","lifetime":29}])"); },
            "", "cloud returned an unusably short access token lifetime"},
        {"empty token", [&] { cloud().script("token", R"([{"kind":"token","token":"","lifetime":10},{"kind":"token","token":"","lifetime":10}])"); },
            "", "cloud returned an empty access token"},
        {"null lifetime", [&] { cloud().script("token", R"([{"kind":"token","lifetime":null},{"kind":"token","lifetime":null}])"); },
            "", "invalid token response: invalid type: null, expected u64 at line 1 column ", false},
        {"token with a line break", [&] { cloud().script("token", R"([{"kind":"token","token":"a\r\nX-Evil: 1"},{"kind":"token","token":"a\r\nX-Evil: 1"}])"); },
            "", "cloud returned an invalid access token"},
        {"plain ws", [] {}, "ws://127.0.0.1:" + port + "/v1/agent", "cloud WebSocket URL must use wss"},
        {"upper-case scheme", [] {}, "WSS://127.0.0.1:" + port + "/v1/agent", "cloud WebSocket URL must use wss"},
        {"placeholder host", [] {}, std::string(default_cloud_ws_url), "invalid WebSocket URL: cloud service address is the built-in placeholder", false},
        {"handshake refused", [&] { cloud().script("token", R"([{"kind":"token","valid":false},{"kind":"token","valid":false}])"); },
            "", "WebSocket connection failed: WebSocket handshake failed: The WebSocket handshake was declined by the remote peer (127.0.0.1:" + port + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens_before = ws_stats().find("token_requests")->as_u64();
        c.arrange();
        store_credential();
        start_link(settings(c.ws_url), options());
        auto shows = [&](std::uint32_t attempt) {
            auto now = status();
            return now.state == CloudConnectionState::BackingOff && now.reconnect_attempt == attempt && now.detail
                && (c.exact ? *now.detail == c.detail_prefix : now.detail->starts_with(c.detail_prefix));
        };
        EXPECT_TRUE(wait_until([&] { return shows(1); })) << status().detail.value_or("(none)");
        EXPECT_TRUE(wait_until([&] { return shows(2); })) << status().detail.value_or("(none)");
        EXPECT_FALSE(status().connected_at.has_value());
        // The token is always asked for first; the address of the socket is judged after it.
        EXPECT_GT(ws_stats().find("token_requests")->as_u64(), tokens_before);
        EXPECT_EQ(status().detail->find(credential), std::string::npos);
        stop_link();
    }
    EXPECT_EQ(stat_count("connections"), 0u);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find(credential), std::string::npos) << line;
}

TEST_F(CloudSessionTest, AnUntrustedServiceAndABadCredentialFailBeforeAnythingIsTaken)
{
    store_credential();
    auto untrusted = options();
    untrusted.session.client.extra_ca_file.reset();
    start_link(settings(), untrusted);
    ASSERT_TRUE(wait_until([&] { return status().detail.value_or("").starts_with("token refresh failed: TLS handshake failed: "); }))
        << status().detail.value_or("(none)");
    EXPECT_EQ(ws_stats().find("token_requests")->as_u64(), 0u);
    stop_link();

    // A credential that is not text, and one that would split the request.
    const std::pair<std::string, std::string> credentials[] = {
        {std::string("cred-\xff\xfe", 7), "stored cloud credential is invalid"},
        {"cred\r\nX-Evil: 1", "token refresh failed: request header Authorization holds a character that is not allowed"},
    };
    for (const auto& [stored, detail] : credentials) {
        std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
        ASSERT_OK(secure_store::write(data_dir(), "cloud-credential.bin", bytes));
        start_link();
        EXPECT_TRUE(wait_until([&] { return status().detail == std::optional<std::string>(detail); })) << status().detail.value_or("(none)");
        stop_link();
    }
    EXPECT_EQ(ws_stats().find("token_requests")->as_u64(), 0u);
}

TEST_F(CloudSessionTest, TheServiceEndingTheConnectionIsReportedAndTheLinkComesBack)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    ASSERT_TRUE(wait_until([&] { return hellos().size() == 1; }));

    // A ping from the service is answered with the same payload.
    cloud().command(R"({"cmd":"ws_ping","data":"are-you-there"})");
    ASSERT_TRUE(wait_until([&] { return stat_count("pongs") == 1; }));
    EXPECT_EQ(ws_stats().find("pongs")->as_array()[0].as_string(), "are-you-there");

    // The status after a failure keeps the time of the last message of that connection. The link
    // is held in its back-off while the status is read.
    auto before = status().last_message_at;
    hold_backoffs();
    cloud().command(R"({"cmd":"ws_close","code":4000,"message":"maintenance"})");
    cloud::CloudStatus closed;
    ASSERT_TRUE(wait_until([&] {
        closed = status();
        return closed.state == CloudConnectionState::BackingOff;
    }));
    EXPECT_EQ(closed.detail, std::optional<std::string>("cloud closed connection: 4000 maintenance"));
    EXPECT_EQ(closed.last_message_at, before);
    EXPECT_EQ(closed.connected_at, std::nullopt) << cloud::to_json(closed);
    release_backoffs();
    ASSERT_TRUE(wait_until([&] { return hellos().size() == 2 && status().state == CloudConnectionState::Connected; }));

    // A dropped connection shows as ended, not as whatever send failed on it after.
    hold_backoffs();
    cloud().command(R"({"cmd":"ws_drop"})");
    ASSERT_TRUE(wait_for_state(CloudConnectionState::BackingOff));
    EXPECT_TRUE(shows_end(status())) << status().detail.value_or("(none)");
    release_backoffs();
    ASSERT_TRUE(wait_until([&] { return hellos().size() == 3; }));

    // A silent service: no pongs and no texts end the connection at a heartbeat tick, binary
    // frames not counting as traffic.
    cloud().command(R"({"cmd":"ws_config","answer_pings":false})");
    auto next_binary = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] {
        if (std::chrono::steady_clock::now() >= next_binary) {
            cloud().command(R"({"cmd":"ws_binary"})");
            next_binary += std::chrono::milliseconds(300);
        }
        return connection_ended_with("cloud heartbeat timed out");
    }));

    // A service that answers pings keeps the connection for many heartbeat periods.
    cloud().command(R"({"cmd":"ws_config","answer_pings":true})");
    ASSERT_TRUE(wait_until([&] { return status().state == CloudConnectionState::Connected && hellos().size() == stat_count("connections"); }));
    auto connections = stat_count("connections");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(stat_count("connections"), connections);
    EXPECT_EQ(status().state, CloudConnectionState::Connected);
}

// The service drops the connection while the session is busy, and a ping or an EVENT is due when the
// session looks again: the send fails on the ended connection, and the end is what is reported.
TEST_F(CloudSessionTest, ASendFailingOnAConnectionTheServiceEndedReportsTheEnd)
{
    cloud().command(R"({"cmd":"ws_config","auto_ack_events":false})");
    store_credential();
    // The serve loop's sources, in the order it looks at them from its drawn start.
    constexpr std::uint64_t heartbeat = 2, outbox = 3, sources = 5;
    const std::pair<const char*, std::uint64_t> cases[] = {{"ping", heartbeat}, {"EVENT", outbox}};
    for (const auto& [name, source] : cases) {
        SCOPED_TRACE(name);
        auto first = new_id();
        auto second = new_id();
        exec_sql(*lease(), "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES ('"
                + first + "', 'COMMAND_RESULT', '{}', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'), ('"
                + second + "', 'COMMAND_RESULT', '{}', '2026-01-01T00:00:01+00:00', '2026-01-01T00:00:00+00:00')");
        // The first look starts at the outbox, every later one at the case's source.
        auto link = options();
        auto looks = std::make_shared<std::atomic<int>>(0);
        link.session.random = [looks, source, draw = link.session.random](std::uint64_t low, std::uint64_t high) {
            if (low == 0 && high == sources - 1)
                return looks->fetch_add(1) == 0 ? outbox : source;
            return draw(low, high);
        };
        // The write lock held keeps the session recording the first EVENT as sent, its first
        // heartbeat still due, while the service drops the connection and the reader queues the end.
        // Half a second is ample for the reader and well inside the 2 s the session's write waits
        // for the lock.
        auto holder = lease();
        exec_sql(*holder, "BEGIN IMMEDIATE");
        start_link(settings(), link);
        ASSERT_TRUE(wait_until([&] { return sends_of(first) == 1; }));
        cloud().command(R"({"cmd":"ws_drop"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        hold_backoffs();
        exec_sql(*holder, "COMMIT");

        ASSERT_TRUE(wait_for_state(CloudConnectionState::BackingOff));
        EXPECT_TRUE(shows_end(status())) << status().detail.value_or("(none)");
        EXPECT_EQ(count("SELECT attempt_count FROM outbound_events WHERE id = '" + first + "'"), 1);
        stop_link();
        exec_sql(*lease(), "DELETE FROM outbound_events");
    }
}

TEST_F(CloudSessionTest, TheTokenIsRenewedWithANewConnectionAndNoCloseFrame)
{
    cloud().script("token", R"([{"kind":"token","lifetime":30},{"kind":"token","lifetime":30},{"kind":"token","lifetime":30}])");
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto first = status().connected_at;
    // 30 s scaled: a new token and connection after about 3 s.
    ASSERT_TRUE(wait_until([&] { return stat_count("connections") >= 2 && status().state == CloudConnectionState::Connected; }));
    EXPECT_GT(status().connected_at, first);
    EXPECT_GE(ws_stats().find("token_requests")->as_u64(), 2u);
    EXPECT_EQ(stat_count("agent_closes"), 0u);
    EXPECT_EQ(status().reconnect_attempt, 0u);

    EXPECT_EQ(cloud::renewal_delay(3600).count(), 3600 * double(0.8f));
    EXPECT_EQ(cloud::renewal_delay(30).count(), 30.0);
    EXPECT_EQ(cloud::renewal_delay(37).count(), 30.0);
    EXPECT_EQ(cloud::renewal_delay(38).count(), 38 * double(0.8f));
    EXPECT_EQ(cloud::renewal_delay(UINT64_MAX).count(), 86400.0);
}

TEST_F(CloudSessionTest, OutboxRowsGoOutOneAtATimeUntilAcknowledgedAndPoisonRowsAreSteppedOver)
{
    auto old_id = new_id();
    auto new_row = new_id();
    {
        auto db = lease();
        exec_sql(*db, "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES "
                      "('not-a-uuid', 'SIGNAL', '{}', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'), "
                      "('" + new_id() + "', 'SIGNAL', '{not json', '2026-01-01T00:00:01+00:00', '2026-01-01T00:00:00+00:00'), "
                      "('" + old_id + "', 'COMMAND_RESULT', '{\"z\":1,\"a\":{\"y\":2,\"b\":3}}', '2026-01-01T00:00:02+00:00', '2026-01-01T00:00:00+00:00'), "
                      "('" + new_row + "', 'ACCOUNT_SNAPSHOT', '[1,2]', '2026-01-01T00:00:03+00:00', '2026-01-01T00:00:00+00:00')");
    }
    cloud().command(R"({"cmd":"ws_config","auto_ack_events":false})");
    store_credential();
    start_link();
    // Unacknowledged rows go out again with the same id.
    ASSERT_TRUE(wait_until([&] { return sends_of(old_id) >= 2 && sends_of(new_row) >= 2; }));
    EXPECT_GE(count("SELECT attempt_count FROM outbound_events WHERE id = '" + old_id + "'"), 2);
    EXPECT_EQ(status().state, CloudConnectionState::Connected);

    support::json::Value sent;
    auto stats = ws_stats();
    for (const auto& envelope : stats.find("received")->as_array()) {
        const auto* payload = envelope.find("payload");
        if (payload && payload->find("event_id") && payload->find("event_id")->as_string() == old_id)
            sent = *payload;
    }
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(support::json::to_string(sent),
        R"({"type":"EVENT","event_id":")" + old_id + R"(","event_type":"COMMAND_RESULT","payload":{"a":{"b":3,"y":2},"z":1}})");

    // Once the service acknowledges, the rows are delivered and no longer sent.
    cloud().command(R"({"cmd":"ws_config","auto_ack_events":true})");
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NOT NULL") == 2; }));
    auto settled = sends_of(old_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(sends_of(old_id), settled);

    // The poison rows never went out and never ended the connection; they were stepped over
    // until parked.
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM outbound_events WHERE attempt_count = 6 AND sent_at IS NULL") == 2; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NULL AND next_attempt_at > '2026-12-31'"), 2);
    EXPECT_EQ(sends_of("not-a-uuid"), 0u);
    EXPECT_EQ(stat_count("connections"), 1u);
}

TEST_F(CloudSessionTest, EventsTheServiceNeverAcknowledgesDoNotHoldBackNewerOnes)
{
    // More unacknowledged rows than the resend delay has ticks: an older one is always due again.
    std::vector<std::string> rows;
    {
        auto db = lease();
        for (int i = 0; i < 20; ++i) {
            rows.push_back(new_id());
            exec_sql(*db, fmt::format("INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) "
                                      "VALUES ('{}', 'POSITION_EVENT', '{{}}', '2026-01-01T00:00:{:02}+00:00', '2026-01-01T00:00:00+00:00')",
                rows.back(), i));
        }
    }
    cloud().command(R"({"cmd":"ws_config","auto_ack_events":false})");
    store_credential();
    start_link();
    auto unsent = [&] { return std::ranges::count_if(rows, [&](const auto& id) { return sends_of(id) == 0; }); };
    // Every row is offered, however many older ones are waiting for their acknowledgement.
    ASSERT_TRUE(wait_until([&] { return unsent() == 0; }, std::chrono::seconds(30))) << unsent() << " rows never sent";

    // A fill's result queued now goes out too, while the old rows keep being offered.
    auto fresh = new_id();
    {
        auto db = lease();
        auto now = support::format_sql_time(support::utc_now());
        exec_sql(*db, "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES ('" + fresh
                + "', 'COMMAND_RESULT', '{\"status\":\"FILLED\"}', '" + now + "', '" + now + "')");
    }
    auto before = sends_of(rows.front());
    EXPECT_TRUE(wait_until([&] { return sends_of(fresh) >= 1; }));
    EXPECT_TRUE(wait_until([&] { return sends_of(rows.front()) > before && sends_of(rows.back()) >= 2; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NOT NULL"), 0);
    EXPECT_EQ(stat_count("connections"), 1u);
}

TEST_F(CloudSessionTest, AMessageThatCanNeverBeTakenIsParkedAfterThreeDeliveriesAndLaterCommandsRun)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));

    auto bad = new_id();
    auto version_three = new_id();
    std::string oversize = envelope(new_id(), R"({"type":"HEARTBEAT","pad":")" + std::string(protocol::max_cloud_message_bytes, 'x') + "\"}");
    oversize.resize(protocol::max_cloud_message_bytes + 1, ' ');
    // Padded to exactly the limit: taken.
    auto at_limit = new_id();
    auto at_limit_text = envelope(at_limit, R"({"type":"HEARTBEAT","pad":""})");
    at_limit_text.insert(at_limit_text.size() - 3, protocol::max_cloud_message_bytes - at_limit_text.size(), 'y');
    ASSERT_EQ(at_limit_text.size(), protocol::max_cloud_message_bytes);
    inject({envelope(bad, R"({"type":"TRADE_COMMAND","command":{"action":"OPEN_SESAME","payload":{}}})"),
        envelope(version_three, R"({"type":"HEARTBEAT"})", 3), oversize, at_limit_text});

    // Each failure ends the connection and the message comes back after the resume point.
    EXPECT_TRUE(wait_until([&] { return status().detail.value_or("").starts_with("invalid cloud message: unknown variant `OPEN_SESAME`"); }));
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM cloud_inbox WHERE message_id = '" + at_limit + "'") == 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED' AND message_id = '" + bad + "' "
                    "AND json_extract(payload_json, '$.error') LIKE 'invalid cloud message: unknown variant `OPEN_SESAME`%'"),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED' AND message_id = '" + version_three + "' "
                    "AND json_extract(payload_json, '$.error') = 'unsupported protocol version 3'"),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED' AND message_id LIKE 'sha256:%' "
                    "AND json_extract(payload_json, '$.error') = 'cloud message exceeded size limit'"),
        1);
    EXPECT_EQ(resume_point(), "\"" + at_limit + "\"");
    EXPECT_EQ(acks_for(bad), 0u);

    // The channel goes on: a later command is taken and acknowledged.
    auto command_id = new_id();
    auto later = new_id();
    inject({envelope(later, trade_command(command_id))});
    ASSERT_TRUE(wait_until([&] { return acks_for(later) == 1; }));
    EXPECT_EQ(commands_with(command_id), 1);
}

// A text that is not UTF-8 is one unreadable message, not a broken connection: refused and parked
// like any other, it cannot hold back the commands the service sends after it.
TEST_F(CloudSessionTest, ATextThatIsNotUtf8IsParkedAndTheCommandBehindItRuns)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    inject_bytes(envelope(new_id(), std::string(R"({"type":"HEARTBEAT","note":"caf)") + "\xe9" + R"("})"));
    auto [command_id, message, text] = send_command();

    ASSERT_TRUE(wait_until([&] { return acks_for(message) == 1; }, std::chrono::seconds(30))) << status().detail.value_or("(none)");
    EXPECT_EQ(commands_with(command_id), 1);
    EXPECT_EQ(intakes_of(command_id), 1);
    // Two deliveries ended their connections with the reader's text; the third was parked and the
    // command behind it taken on the same connection.
    EXPECT_TRUE(connection_ended_with("invalid cloud message: invalid unicode code point at line 1 column 149"));
    EXPECT_EQ(stat_count("connections"), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED' AND message_id LIKE 'sha256:%' "
                    "AND json_extract(payload_json, '$.error') LIKE 'invalid cloud message: invalid unicode code point%'"),
        1);
}

// Only the service's word for an event it received marks the event delivered.
TEST_F(CloudSessionTest, AnAcknowledgementForAnEventNeverSentLeavesItQueued)
{
    auto event_id = new_id();
    {
        // Queued, and not due before the acknowledgement comes.
        auto db = lease();
        exec_sql(*db, "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES ('" + event_id
                + "', 'COMMAND_RESULT', '{\"status\":\"FILLED\"}', '2026-01-01T00:00:00+00:00', '2999-01-01T00:00:00+00:00')");
    }
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto stray = new_id();
    inject({envelope(stray, R"({"type":"EVENT_ACKNOWLEDGED","event_id":")" + event_id + "\"}")});
    ASSERT_TRUE(wait_until([&] { return resume_point() == "\"" + stray + "\""; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NULL AND id = '" + event_id + "'"), 1);

    // Once due, it goes out, and the service's acknowledgement of it is taken.
    exec_sql(*lease(), "UPDATE outbound_events SET next_attempt_at = '2026-01-01T00:00:00+00:00'");
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NOT NULL") == 1; }));
    EXPECT_EQ(sends_of(event_id), 1u);
}

TEST_F(CloudSessionTest, ACommandCommittedButNeverAcknowledgedRunsOnceAfterARestart)
{
    cloud().command(R"({"cmd":"ws_config","record_acks":false})");
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto [command_id, message, text] = send_command();
    ASSERT_TRUE(wait_until([&] { return commands_with(command_id) == 1; }));
    // The agent stops with the command committed; the service never took its acknowledgement.
    stop_link();

    start_link();
    ASSERT_TRUE(wait_until([&] { return hellos().size() == 2; }));
    EXPECT_EQ(hellos()[1].as_string(), message);
    auto acks = acks_for(message);
    inject({text});
    ASSERT_TRUE(wait_until([&] { return acks_for(message) == acks + 1; }));
    EXPECT_EQ(commands_with(command_id), 1);
    EXPECT_EQ(intakes_of(command_id), 1);
}

// Clearing local history keeps what tells a command already taken from a new one: the service
// sending it again after a clearing gets its acknowledgement, and the terminal gets no second order.
TEST_F(CloudSessionTest, ACommandSentAgainAfterLocalHistoryWasClearedIsNotTakenAgain)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto [command_id, message, text] = send_command();
    ASSERT_TRUE(wait_until([&] { return acks_for(message) == 1; }));
    // The terminal filled it.
    exec_sql(*lease(), "UPDATE commands SET status = 'FILLED', completed_at = received_at WHERE command_id = '" + command_id + "'");

    auto cleared = maintenance::clear_local_history(*lease(), true);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM command_events"), 0);

    inject({text});
    ASSERT_TRUE(wait_until([&] { return acks_for(message) == 2; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands WHERE command_id = '" + command_id + "' AND status = 'FILLED'"), 1);
    EXPECT_EQ(intakes_of(command_id), 0);
}

TEST_F(CloudSessionTest, TheHttpsModeOnlyReportsTheLinkUp)
{
    ::unsetenv("MOCK_CLOUD");
    std::string not_text("\xff\xfe", 2);
    std::vector<std::uint8_t> bytes(not_text.begin(), not_text.end());
    ASSERT_OK(secure_store::write(data_dir(), "cloud-credential.bin", bytes));
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    EXPECT_EQ(status().detail, std::optional<std::string>("real cloud backend (HTTPS)"));
    EXPECT_TRUE(status().last_message_at.has_value());
    EXPECT_EQ(ws_stats().find("token_requests")->as_u64(), 0u);
    // A pairing change ends the call with success; the next pass connects again.
    auto first = status().connected_at;
    signal_pairing_change();
    ASSERT_TRUE(wait_until([&] { return status().state == CloudConnectionState::Connected && status().connected_at != first; }));
}

TEST_F(CloudSessionTest, EveryDropAfterAWorkingConnectionIsRetriedAtTheFirstBackOffStep)
{
    store_credential();
    start_link();
    // The first back-off step draws from 1 to 2 s; the next ones from 2 to 4 s and 4 to 8 s.
    const std::pair<std::uint64_t, std::uint64_t> first_step {1'000, 2'000}, second_step {2'000, 4'000}, third_step {4'000, 8'000};
    auto drop_and_reconnect = [&](std::size_t connections) {
        cloud().command(R"({"cmd":"ws_drop"})");
        return wait_until([&] { return stat_count("connections") == connections + 1 && status().state == CloudConnectionState::Connected; });
    };
    // Eight connections that each took a message, then dropped; how long each took to come back
    // is recorded.
    std::string reconnects;
    auto dropped_at = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_until([&] { return stat_count("connections") == i && status().state == CloudConnectionState::Connected; }));
        if (i > 1)
            reconnects += fmt::format("{}{}", i > 2 ? " " : "",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped_at).count());
        auto heartbeat = new_id();
        inject({envelope(heartbeat, R"({"type":"HEARTBEAT"})")});
        ASSERT_TRUE(wait_until([&] { return resume_point() == "\"" + heartbeat + "\""; }));
        dropped_at = std::chrono::steady_clock::now();
        cloud().command(R"({"cmd":"ws_drop"})");
        ASSERT_TRUE(wait_until([&] { return backoff_draws().size() == i; }));
    }
    ASSERT_TRUE(wait_until([&] { return stat_count("connections") == 9 && status().state == CloudConnectionState::Connected; }));
    reconnects += fmt::format(" {}", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped_at).count());
    RecordProperty("reconnect_ms", reconnects);
    auto draws = backoff_draws();
    for (std::size_t i = 0; i < draws.size(); ++i)
        EXPECT_EQ(draws[i], first_step) << "drop " << i + 1;

    // Connections that neither took a message nor stayed up for the working time climb the steps.
    ASSERT_TRUE(drop_and_reconnect(9));
    ASSERT_TRUE(drop_and_reconnect(10));
    // One that stayed up for the working time (30 s, scaled) starts the steps over again.
    auto connected_at = status().connected_at;
    ASSERT_TRUE(connected_at.has_value());
    ASSERT_TRUE(wait_until([&] { return support::utc_now() - *connected_at > std::chrono::milliseconds(3'200); }));
    ASSERT_TRUE(drop_and_reconnect(11));
    draws = backoff_draws();
    ASSERT_EQ(draws.size(), 11u);
    EXPECT_EQ(draws[8], second_step);
    EXPECT_EQ(draws[9], third_step);
    EXPECT_EQ(draws[10], first_step);
}

TEST_F(CloudSessionTest, AParkedMessageDeliveredAgainIsDroppedWithoutEndingTheConnection)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    // Longer than the limit and, cut short, no JSON: known only by its digest.
    std::string oversize = envelope(new_id(), R"({"type":"HEARTBEAT","pad":")" + std::string(protocol::max_cloud_message_bytes, 'x') + "\"}");
    oversize.resize(protocol::max_cloud_message_bytes + 1);
    inject({oversize});
    // Two deliveries end the connection; the third is parked.
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED'") == 1; }, std::chrono::seconds(120)));
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto connections = stat_count("connections");
    EXPECT_EQ(connections, 3u);

    // Two more reconnects: the service delivers the parked message again each time, ahead of a
    // trade command. The command is taken at once and the connection stays.
    for (std::size_t reconnect = 1; reconnect <= 2; ++reconnect) {
        SCOPED_TRACE(reconnect);
        cloud().command(R"({"cmd":"ws_drop"})");
        ASSERT_TRUE(wait_until([&] { return hellos().size() == connections + reconnect && status().state == CloudConnectionState::Connected; }));
        auto command_id = new_id();
        auto message = new_id();
        inject({envelope(message, trade_command(command_id))});
        ASSERT_TRUE(wait_until([&] { return acks_for(message) == 1; }));
        EXPECT_EQ(commands_with(command_id), 1);
        EXPECT_EQ(stat_count("connections"), connections + reconnect);
        EXPECT_EQ(status().state, CloudConnectionState::Connected);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox WHERE message_type = 'PARKED'"), 1);
    // How long each command waited for its acknowledgement, as the service measured it.
    std::string latencies;
    auto stats = ws_stats();
    for (const auto& latency : stats.find("ack_latencies_ms")->as_array())
        latencies += fmt::format("{}{:.1f}", latencies.empty() ? "" : " ", latency.as_f64());
    RecordProperty("ack_latencies_ms", latencies);
}

TEST_F(CloudSessionTest, ADatabaseFailureRollsTheMessageBackAndIsReportedOnce)
{
    // The database's own text for a refused command, as any insert meets it.
    std::string refused;
    {
        auto db = lease();
        exec_sql(*db, "CREATE TRIGGER refuse_commands BEFORE INSERT ON commands BEGIN SELECT RAISE(ABORT, 'commands are refused'); END");
        auto inserted = support::sqlite::execute(*db,
            "INSERT OR IGNORE INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
            "received_at) VALUES ('x', 2, 'a', 't', 'OPEN_POSITION', 'RECEIVED', '{}', 'now')");
        ASSERT_FALSE(inserted.has_value());
        refused = inserted.error().text();
    }
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    auto message = new_id();
    auto command_id = new_id();
    inject({envelope(message, trade_command(command_id))});
    ASSERT_TRUE(wait_until([&] { return connection_ended_with("cloud persistence failed: " + refused); }));
    // Rolled back whole: no inbox row, no command, no resume point, no acknowledgement; and never
    // parked, however often it comes back.
    ASSERT_TRUE(wait_until([&] { return hellos().size() >= 4; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox"), 0);
    EXPECT_EQ(commands_with(command_id), 0);
    EXPECT_EQ(resume_point(), std::nullopt);
    EXPECT_EQ(acks_for(message), 0u);

    // Once the database takes it, the command delivered again is taken and acknowledged.
    {
        auto db = lease();
        exec_sql(*db, "DROP TRIGGER refuse_commands");
    }
    ASSERT_TRUE(wait_until([&] { return acks_for(message) == 1; }));
    EXPECT_EQ(commands_with(command_id), 1);

    // The outbox's statements are worded the same way: here the step over a row no EVENT can carry.
    std::string read_only;
    {
        // The row and the trigger arrive together; the refused update inside undoes only itself.
        auto db = lease();
        exec_sql(*db, "BEGIN");
        exec_sql(*db, "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES "
                      "('not-a-uuid', 'SIGNAL', '{}', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        exec_sql(*db, "CREATE TRIGGER refuse_updates BEFORE UPDATE ON outbound_events BEGIN SELECT RAISE(ABORT, 'outbox is read-only'); END");
        auto updated = support::sqlite::execute(*db, "UPDATE outbound_events SET attempt_count = 1");
        ASSERT_FALSE(updated.has_value());
        read_only = updated.error().text();
        exec_sql(*db, "COMMIT");
    }
    EXPECT_TRUE(wait_until([&] { return connection_ended_with("cloud persistence failed: " + read_only); }));
}

// A command whose commit the disk refused was never taken: the service hears nothing from the agent
// about it, sends it again after the reconnect, and it is taken and acknowledged once there is room.
TEST_F(CloudSessionTest, ACommandTheDiskCouldNotTakeIsNeitherAcknowledgedNorParked)
{
    store_credential();
    start_link();
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    std::optional<FailingDisk> disk(std::in_place, dir());
    auto sent = send_command();
    ASSERT_TRUE(wait_until([&] {
        return connection_ended_with("cloud persistence failed: error returned from database: (code: 13) database or disk is full");
    }));
    ASSERT_TRUE(wait_until([&] { return hellos().size() >= 4; }));
    EXPECT_EQ(acks_for(sent.message), 0u);
    // Read while the disk still fails: once it takes writes again, the next connection may store
    // the command at any moment.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_inbox"), 0);
    EXPECT_EQ(commands_with(sent.command_id), 0);
    disk.reset();

    ASSERT_TRUE(wait_until([&] { return acks_for(sent.message) == 1; }));
    EXPECT_EQ(commands_with(sent.command_id), 1);
    EXPECT_EQ(intakes_of(sent.command_id), 1);
}

}
}
