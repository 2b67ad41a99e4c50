/*
 * Runs a real bridge server over a migrated database file in a temporary directory and talks to it
 * through blocking sockets. BridgeHarness starts the server on a free port and waits until it has
 * left its starting state; its request helpers build an HttpRequest, which is sent as raw text and
 * parsed into an HttpAnswer. Tests can also look behind the server, through SQL on the same pool
 * and through the notifications it published. The bridge, and by default the pool, read the
 * harness's clock. A restart keeps the file but replaces the pool, the channel and the server, so
 * the port has to be read again afterwards.
 */
#pragma once
// A real bridge on a loopback port over a fresh database file, and a plain-socket HTTP client.
#include "connectors/local/bridge/server.hpp"
#include "runtime.hpp"
#include "connectors/local/bridge/session.hpp"
#include "database.hpp"
#include "notifications.hpp"
#include "support/crypto.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::testing {

namespace bridge = connectors::local::bridge;

// A status of 0 means that no complete HTTP head came back, for instance because the connection
// was refused or timed out.
struct HttpAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
};

// Sends the request and reads until the server closes. A timeout bounds each send and read.
inline std::string raw_exchange(std::uint16_t port, const std::string& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero leaves the socket without a limit, so a server that never closes would hang the test.
    if (timeout.count() > 0) {
        // The milliseconds are split into whole seconds and microseconds: 1500 becomes 1 s and
        // 500000 µs.
        timeval wait {static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection gives an empty reply, which parse_answer turns into status 0.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // One send may take just part of the text, hence the loop. MSG_NOSIGNAL makes a closed
        // connection an error return; without it SIGPIPE would end the whole test process.
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    // Ends when the server closes, on an error or on a timeout, and keeps whatever arrived before.
    // A send that broke off still gets here, so an early answer to an oversized request isn't
    // lost.
    while (true) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

inline HttpAnswer parse_answer(const std::string& reply)
{
    HttpAnswer answer;
    auto head_end = reply.find("\r\n\r\n");
    // Twelve characters are the least that hold a status, as in "HTTP/1.1 200", where the three
    // digits start at index 9.
    if (reply.size() < 12 || head_end == std::string::npos)
        return answer;
    answer.status = std::stoi(reply.substr(9, 3));
    auto head = reply.substr(0, head_end);
    // The search is case-sensitive. If this is the last header, no CRLF follows it in head, and
    // the oversized length simply makes substr take the rest.
    auto at = head.find("Content-Type: ");
    if (at != std::string::npos)
        answer.content_type = head.substr(at + 14, head.find("\r\n", at) - at - 14);
    // The body is the raw rest after the blank line; no transfer encoding is undone.
    answer.body = reply.substr(head_end + 4);
    return answer;
}

// An absent optional leaves its header out, so tests can send requests without authorization or
// content type.
struct HttpRequest {
    std::string method = "POST";
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type = "application/json";
    std::string body;
};

inline HttpAnswer http(std::uint16_t port, const HttpRequest& r, std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
{
    // "Connection: close" is what ends the exchange: raw_exchange reads until the server closes.
    std::string text = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (r.authorization)
        text += "Authorization: " + *r.authorization + "\r\n";
    if (r.content_type && r.method != "GET")
        text += "Content-Type: " + *r.content_type + "\r\n";
    // The length is counted from the body, so it always matches. GET and HEAD get none, yet the
    // body is still appended below, so leave it empty for them.
    if (r.method != "GET" && r.method != "HEAD")
        text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    text += "\r\n" + r.body;
    return parse_answer(raw_exchange(port, text, timeout));
}

// Reads one text member of a flat JSON object; enough for the replies the tests look at.
inline std::string member(const std::string& json, const std::string& key)
{
    // The first match wins, and there must be no blank between the key, the colon and the value.
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return {};
    // Skips the key, its two quotes and the colon: 15 characters for sessionToken.
    at += key.size() + 3;
    // A text value ends at the next quote, so escaped quotes aren't understood. Other values, such
    // as numbers or null, are returned as written.
    if (json[at] == '"') {
        auto end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    auto end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// Both the harness's default and the token that register_terminal sends, so a harness built with
// another token can't use that helper.
inline constexpr std::string_view test_bootstrap_token = "bootstrap-token-for-tests-0123456789abcdef";

template<typename T>
T value_of(support::sqlite::Result<T> result)
{
    // A failure is recorded and a default value returned, so the test runs on to its later checks;
    // T must therefore be default-constructible.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result ? std::move(*result) : T {};
}

// One bridge with its database file; restart() keeps the file and starts a new bridge on it.
class BridgeHarness {
public:
    explicit BridgeHarness(std::optional<std::string> bootstrap = std::string(test_bootstrap_token),
        database::PoolOptions options = {})
        : m_bootstrap(std::move(bootstrap))
        , m_options(options)
    {
        start();
    }
    // Stops the server and closes the pool explicitly, while the members they use still exist.
    ~BridgeHarness() { stop(); }

    void start()
    {
        auto options = m_options;
        // A clock in the given options wins for the pool; the bridge gets the harness's clock
        // either way.
        if (!options.clock)
            options.clock = &clock;
        auto pool = connect_migrated((m_dir / "agent.db").string(), options);
        EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().text());
        m_pool.emplace(std::move(*pool));
        // Each start makes a new channel. Notifications not yet collected from the old one are
        // lost at a restart, so call notifications() before it if they matter.
        auto [sender, receiver] = notifications::notification_channel();
        m_receiver.emplace(std::move(receiver));
        // Port 0 lets the system pick a free port, so harnesses running side by side don't
        // collide.
        m_handle.emplace(bridge::start(m_runtime.io(), 0, m_bootstrap, *m_pool, std::move(sender), &clock));
        // Waits at most about 2.5 seconds, 500 rounds of 5 ms. Running out isn't reported here; a
        // test sees it in status().
        for (int i = 0; i < 500; ++i) {
            bridge::BridgeStatus status = *m_handle->status->read_blocking();
            if (status.state != bridge::BridgeStatus::State::Starting)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        bridge::BridgeStatus status = *m_handle->status->read_blocking();
        if (status.address)
            port = static_cast<std::uint16_t>(std::stoi(status.address->substr(status.address->find(':') + 1)));
    }

    // The server has to finish before the pool it works on is closed. The checks make a second
    // call harmless, as when a test stops the harness before the destructor does.
    void stop()
    {
        if (m_handle) {
            m_handle->stop_and_wait();
            m_handle.reset();
        }
        if (m_pool) {
            m_pool->close();
            m_pool.reset();
        }
    }

    void restart()
    {
        stop();
        start();
    }

    // Valid while a bridge is running; after stop() there is no handle to read from.
    bridge::BridgeStatus status() const { return *m_handle->status->read_blocking(); }
    database::Pool& pool() { return *m_pool; }
    std::string database_path() const { return (m_dir / "agent.db").string(); }

    // Everything published on the notification channel so far.
    std::vector<notifications::AgentNotification> notifications()
    {
        // Takes what is waiting without blocking and adds it to what earlier calls collected, so
        // the answer is the whole history, not just the news.
        while (true) {
            auto received = m_receiver->try_recv();
            if (!received.value)
                break;
            m_notifications.push_back(std::move(*received.value));
        }
        return m_notifications;
    }

    template<typename... Args>
    std::int64_t count(const std::string& sql, const Args&... args)
    {
        // The lease returns to the pool when the method ends, so none is held across a request to
        // the bridge.
        auto lease = m_pool->acquire();
        EXPECT_TRUE(lease.has_value());
        auto statement = lease->connection().prepare(sql);
        EXPECT_TRUE(statement.has_value()) << sql;
        EXPECT_TRUE(statement->bind_all(args...).has_value());
        auto row = statement->step();
        EXPECT_TRUE(row.has_value() && *row) << sql;
        return statement->int64(0);
    }

    template<typename... Args>
    std::string text(const std::string& sql, const Args&... args)
    {
        auto lease = m_pool->acquire();
        auto statement = lease->connection().prepare(sql);
        EXPECT_TRUE(statement.has_value()) << sql;
        EXPECT_TRUE(statement->bind_all(args...).has_value());
        auto row = statement->step();
        // A missing row and a NULL both read as empty text; use count() to tell them apart.
        if (!row || !*row || statement->is_null(0))
            return {};
        return statement->text(0);
    }

    template<typename... Args>
    void exec(const std::string& sql, const Args&... args)
    {
        auto lease = m_pool->acquire();
        auto done = support::sqlite::execute(lease->connection(), sql, args...);
        EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().text());
    }

    // Routing on since `since` for signals up to `max_age_seconds` old, `terminal` its one
    // destination, XAUUSD traded as XAUUSD, and each of `channels` followed on the Telegram account
    // "telegram:default" and allowed to manage its trades.
    void route_channels_to(const std::string& terminal, std::initializer_list<std::string_view> channels, int max_age_seconds,
        support::TimePoint since)
    {
        // One timestamp serves the settings, the destination, the mapping, the account and the
        // channels, so none of them was enabled later than another.
        auto at = support::format_sql_time(since);
        exec("UPDATE local_routing_settings SET enabled = 1, enabled_at = ?, fixed_volume = 0.01, max_signal_age_seconds = ? "
             "WHERE id = 1",
            at, max_age_seconds);
        // The terminal's id doubles as the destination's id.
        exec("INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, enabled_at, created_at, "
             "updated_at) VALUES (?, 'MT5_LOCAL', ?, 1, ?, ?, ?)",
            terminal, terminal, at, at, at);
        exec("INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, updated_at) "
             "VALUES ('XAUUSD', 'XAUUSD', 0.01, 100, 0.01, ?)",
            at);
        exec("INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
             "VALUES ('telegram:default', 'x', 'READY', ?, ?)",
            at, at);
        for (auto channel : channels) {
            exec("INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, manage_enabled) "
                 "VALUES ('telegram:default', ?, 'Gold Room', 'channel', ?, 1)",
                std::string(channel), at);
        }
    }

    HttpAnswer call(HttpRequest request) { return http(port, request); }

    HttpAnswer post(const std::string& target, const std::string& body, const std::optional<std::string>& token)
    {
        HttpRequest r;
        r.target = target;
        r.body = body;
        if (token)
            r.authorization = "Bearer " + *token;
        return http(port, r);
    }

    HttpAnswer get(const std::string& target, const std::optional<std::string>& token)
    {
        HttpRequest r;
        r.method = "GET";
        r.target = target;
        if (token)
            r.authorization = "Bearer " + *token;
        return http(port, r);
    }

    // The values are joined in without escaping, so they must not contain quotes or backslashes.
    static std::string registration(const std::string& command_id, const std::string& terminal_id,
        const std::string& installation_id, const std::string& display_name = "MT5 Demo")
    {
        return R"({"commandId":")" + command_id + R"(","terminalId":")" + terminal_id + R"(","displayName":")" + display_name
            + R"(","accountLogin":"12345","broker":"Demo Broker","installationId":")" + installation_id
            + R"(","eaVersion":"1.0.0","accountMode":"DEMO","marginMode":"hedging"})";
    }

    // Registers a terminal with the bootstrap token; answers its session token.
    std::string register_terminal(const std::string& terminal_id, const std::string& installation_id = "")
    {
        // The default id uses the first eight characters of the terminal's id; terminals that
        // share them need an explicit installation id to stay apart.
        auto installation = installation_id.empty() ? "inst-" + terminal_id.substr(0, 8) : installation_id;
        // A new command id each time makes registering the same terminal again a separate command.
        auto answer = post("/v1/ea/register", registration(support::new_uuid_text(), terminal_id, installation),
            std::string(test_bootstrap_token));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return member(answer.body, "sessionToken");
    }

    // The pool and the bridge hold its address. As the first member it is destroyed last, after
    // both of them.
    support::ManualClock clock {support::utc_now()};
    std::uint16_t port = 0;

private:
    TempDir m_dir;
    std::optional<std::string> m_bootstrap;
    database::PoolOptions m_options;
    // Stands before the pool and the handle so that it outlives them: the bridge runs on its io
    // context.
    runtime::Runtime m_runtime {4};
    std::optional<database::Pool> m_pool;
    std::optional<bridge::BridgeHandle> m_handle;
    std::optional<notifications::NotificationReceiver> m_receiver;
    std::vector<notifications::AgentNotification> m_notifications;
};

}
