#pragma once
// The terminal bridge: the local API through which the connector expert advisor in each
// MetaTrader terminal registers, keeps a session, fetches and acknowledges trade commands,
// reports results and posts position and account events. This file holds the routes and their
// shared state; the HTTP rim is in server.cpp.
#include "connectors/local/bridge/http.hpp"
#include "database.hpp"
#include "notifications.hpp"
#include "support/channels.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace tessarine::connectors::local::bridge {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::connectors::local::bridge";

// The failure value of every route body and of the session layer, answered as {"error": message}.
struct ApiError {
    std::uint16_t status = 500;
    std::string message;

    static ApiError unauthorized(std::string message) { return {401, std::move(message)}; }
    static ApiError conflict(std::string message) { return {409, std::move(message)}; }
    bool operator==(const ApiError&) const = default;
};

template<typename T>
using ApiResult = std::expected<T, ApiError>;

ApiError command_not_delivered();
// Logs the database failure; the connector only learns that one happened.
ApiError database_error(const support::sqlite::Error&);
ApiError database_error(const database::Error&);
ApiError transition_error(std::string_view message);

struct BridgeStatus {
    enum class State { Disabled, Starting, Listening, Failed };
    State state = State::Starting;
    std::optional<std::string> address;
    std::uint64_t active_sessions = 0;
    std::optional<std::string> detail;

    // Keys "state", "address", "activeSessions", "detail".
    std::string to_json() const;
    bool operator==(const BridgeStatus&) const = default;
};
std::string_view to_text(BridgeStatus::State);

// The status record behind its read-write lock: the server task writes, the window reads.
using SharedStatus = support::channels::AsyncRwLock<BridgeStatus>;

using Digest = std::array<std::uint8_t, 32>;

// Hashes a key of fixed bytes (a digest, an id) as the bytes it holds.
struct KeyBytesHash {
    template<typename Key>
    std::size_t operator()(const Key& key) const
    {
        const auto& bytes = bytes_of(key);
        return std::hash<std::string_view> {}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    static const Digest& bytes_of(const Digest& digest) { return digest; }
    static const std::array<std::uint8_t, 16>& bytes_of(const support::Uuid& id) { return id.bytes(); }
};

// A map behind a read-write lock that is never held across a database statement. Every request
// looks its session and terminal up: hashed, as no caller needs an order.
template<typename K, typename V>
class LockedTable {
public:
    std::optional<V> find(const K& key) const
    {
        std::shared_lock lock(m_mutex);
        auto it = m_map.find(key);
        if (it == m_map.end())
            return std::nullopt;
        return it->second;
    }
    void put(const K& key, V value)
    {
        std::unique_lock lock(m_mutex);
        m_map.insert_or_assign(key, std::move(value));
    }
    void erase(const K& key)
    {
        std::unique_lock lock(m_mutex);
        m_map.erase(key);
    }
    // Puts the value unless the one stored passes `keep`; answers whether it was put.
    template<typename Keep>
    bool put_unless(const K& key, V value, Keep keep)
    {
        std::unique_lock lock(m_mutex);
        auto it = m_map.find(key);
        if (it != m_map.end() && keep(it->second))
            return false;
        m_map.insert_or_assign(key, std::move(value));
        return true;
    }
    template<typename Pred>
    void erase_if(Pred pred)
    {
        std::unique_lock lock(m_mutex);
        std::erase_if(m_map, [&](const auto& item) { return pred(item.second); });
    }
    std::size_t size() const
    {
        std::shared_lock lock(m_mutex);
        return m_map.size();
    }

private:
    mutable std::shared_mutex m_mutex;
    std::unordered_map<K, V, KeyBytesHash> m_map;
};

struct SessionEntry {
    support::TimePoint expires_at;
    support::Uuid terminal_id;
    // When the expiry was last written to the session's row.
    support::TimePoint written_at;
    // When the session was last used, on the monotonic clock: a session in use lives on when the
    // system time is set forward.
    std::chrono::steady_clock::time_point used_at;
};

struct RegisterResponse {
    support::Uuid command_id;
    std::string session_token;
    support::TimePoint expires_at;
};

struct RegistrationRecord {
    std::string registration_text;
    RegisterResponse response;
    // The digest of the credential or bootstrap token that authorised it.
    Digest authorised_by {};
};

// Keyed by the SHA-256 digest of the session token.
using SessionTable = LockedTable<Digest, SessionEntry>;
// Keyed by the registration's commandId.
using RegistrationTable = LockedTable<support::Uuid, RegistrationRecord>;
// When a fetch of each terminal last marked it as seen.
using SeenMarks = LockedTable<support::Uuid, support::TimePoint>;
// When each command was last handed out, on the monotonic clock, while its lease may still run.
using HandOuts = LockedTable<support::Uuid, std::chrono::steady_clock::time_point>;

// Tells, with the terminal's id, that a connector ended its session in order: whoever hands out
// credentials needs to know at once, since another chart of that terminal may be waiting for one.
using EndedSessions = support::channels::WatchSender<support::Uuid>;

// What every route body receives. Copies share the tables.
struct BridgeState {
    explicit BridgeState(database::Pool pool) : db(std::move(pool)) { }

    database::Pool db;
    std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
    std::shared_ptr<RegistrationTable> registrations = std::make_shared<RegistrationTable>();
    std::shared_ptr<SeenMarks> seen_marks = std::make_shared<SeenMarks>();
    std::shared_ptr<HandOuts> hand_outs = std::make_shared<HandOuts>();
    // When a fetch last ran the sweep of every terminal's overdue commands, in nanoseconds of the
    // bridge's clock.
    std::shared_ptr<std::atomic<std::int64_t>> sweep_at = std::make_shared<std::atomic<std::int64_t>>(0);
    std::optional<notifications::NotificationSender> notifications;
    std::optional<EndedSessions> ended_sessions;
    std::optional<Digest> bootstrap_digest;
    const support::Clock* clock = &support::SystemClock::instance();
};

// The answer that a request's headers alone decide (unknown path, wrong method, no valid session
// or bearer token), or nothing when it goes on to its body; a session found stays in the request.
std::optional<Response> screen(const BridgeState&, Request&);

// Routes one request to its answer. Never throws for bad input.
Response handle(const BridgeState&, Request&&);

}
