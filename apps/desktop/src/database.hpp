#pragma once

// The one way into the database: `connect` opens the file, brings the schema up to date with the
// embedded migrations, starts the repair of the trade ledger when it is due and hands back the
// connection pool that every module uses afterwards.
//
// Use from a plain thread:
//     TRY_ASSIGN(auto lease, pool.acquire());
//     TRY(execute(*lease, "UPDATE ...", a, b));
// or `pool.run([&](Connection& db) -> Result<T, E> { ... })`. From a coroutine, the form in
// database/async.hpp runs the same function on the pool's worker threads. A write transaction that
// reads before it writes opens with `Transaction::begin(db)` (BEGIN IMMEDIATE, the default).

#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessarine::support {
class Clock;
}

namespace tessarine::database {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::database";

using support::sqlite::Connection;

// What a pooled connection's commit fails with once the repair of the trade ledger has failed or
// been stopped (SQLite's code of a commit its hook refused): nothing is written on a ledger that
// misses trades, until a later start has repaired it.
inline constexpr int refused_commit_code = 531;
inline constexpr std::string_view refused_commit_text =
    "the change was not saved: the repair of the trade ledger did not finish; it runs again at the next start";

// An error of the database layer; its text is what callers show or log.
struct Error {
    std::string message;
    // The SQLite error behind it, when there is one (busy, constraint and the like).
    std::optional<support::sqlite::Error> cause;

    static Error from(const support::sqlite::Error& e)
    {
        if (e.code == refused_commit_code)
            return Error {std::string(refused_commit_text), e};
        return Error {e.text(), e};
    }
    const std::string& text() const { return message; }
    bool is_busy() const { return cause && cause->is_busy(); }
};

template<typename T>
using Result = std::expected<T, Error>;

struct PoolOptions {
    std::size_t max_connections = 4;
    // Opened before the pool is handed out and kept for the pool's life.
    std::size_t min_connections = 1;
    // Also the deadline for opening the pool.
    std::chrono::milliseconds acquire_timeout {30'000};
    // Idle connections above the minimum are closed after this long.
    std::chrono::milliseconds idle_timeout {600'000};
    // A connection older than this is closed and replaced.
    std::chrono::milliseconds max_lifetime {1'800'000};
    // An acquire slower than this is logged as a warning.
    std::chrono::milliseconds slow_acquire_threshold {2'000};
    // How long a statement waits for a lock held by another connection.
    std::chrono::milliseconds busy_timeout {2'000};
    // How often the background task moves the write-ahead log into the database file; pooled
    // connections never do it themselves.
    std::chrono::milliseconds checkpoint_interval {1'000};
    // Frames of the write-ahead log past which the background task waits for a pause in the
    // traffic and empties the log: commits that follow each other with no pause never let a
    // passive checkpoint start the log over. 16,384 frames of 4 KiB pages are 64 MiB.
    std::int64_t log_frames_limit = 16'384;
    // What the commits of new commands are timed by; the system's clock when none is given.
    const support::Clock* clock = nullptr;
};

// Opens one connection with the settings every pooled connection has: created when missing, WAL
// journal, synchronous NORMAL, the busy timeout and enforced foreign keys.
[[nodiscard]] Result<Connection> open_connection(const std::string& path, const PoolOptions& = {});

class Pool;

// A connection taken from the pool; it goes back when the lease ends. An open transaction left
// behind by its user is rolled back first.
class Lease {
public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    Connection& connection() { return *m_connection; }
    Connection& operator*() { return *m_connection; }
    Connection* operator->() { return m_connection; }

private:
    friend class Pool;
    struct Slot;
    Lease(std::shared_ptr<void> pool, std::unique_ptr<Slot>);
    std::shared_ptr<void> m_pool;
    std::unique_ptr<Slot> m_slot;
    Connection* m_connection = nullptr;
};

namespace detail {

template<typename E>
E to_error(const Error& e)
{
    if constexpr (std::is_constructible_v<E, const Error&>)
        return E(e);
    else if constexpr (std::is_constructible_v<E, std::string>)
        return E(e.text());
    else
        return E {e.text()};
}

template<typename T>
struct is_expected : std::false_type { };
template<typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type { };

}

// A cheap shared handle: copies refer to the same connections.
class Pool {
public:
    [[nodiscard]] static Result<Pool> open(const std::string& path, PoolOptions = {});

    // Waits for a free connection up to the acquire time-out. Never call it while the same thread
    // holds as many leases as the pool has connections.
    [[nodiscard]] Result<Lease> acquire() const;

    // Runs fn(Connection&) on a leased connection. fn answers std::expected<T, E>; a failure to
    // acquire becomes an E made from the database error.
    template<typename F>
    auto run(F&& fn) const -> std::invoke_result_t<F&, Connection&>
    {
        using R = std::invoke_result_t<F&, Connection&>;
        static_assert(detail::is_expected<R>::value, "the function must answer std::expected");
        auto lease = acquire();
        if (!lease)
            return std::unexpected(detail::to_error<typename R::error_type>(lease.error()));
        return fn(lease->connection());
    }

    // Waits until the repair of the trade ledger that the open began has committed, and answers at
    // once when it began none. Its failure, or its stop by `close`, is answered as the error; the
    // pool's commits are refused from then on.
    [[nodiscard]] Result<void> repaired() const;
    // While the repair that the open began still runs, keeps `then` to be called with what
    // `repaired` answers, on the repair's own thread as it ends (so it must be short), and answers
    // true. Otherwise answers false and calls nothing: `repaired` answers at once.
    [[nodiscard]] bool when_repaired(std::function<void(Result<void>)> then) const;
    // Stops a repair of the ledger still running and waits for its rollback, as `close` does: a quit
    // need not wait for it, and the next start repeats it.
    void stop_repair() const;

    // Marks the pool closed, stops a repair of the ledger still running, closes the idle connections
    // and waits until every lease has ended and its connection is closed. Later acquires fail. Must
    // not be called while holding a lease.
    void close() const;
    bool is_closed() const;

    const std::string& path() const;
    const PoolOptions& options() const;
    // Connections open now, and those of them waiting in the pool.
    std::size_t size() const;
    std::size_t idle() const;
    // Acquires waiting for a connection to come back.
    std::size_t waiting() const;

    // A row of `commands` that this pool's connections inserted: the system time of its commit, and
    // how long ago that was on the monotonic clock, which a change of the system time leaves alone.
    // None from before the pool was opened, nor when the database keeps no write-ahead log.
    struct NewCommand {
        support::TimePoint committed_at;
        support::Nanoseconds since_commit;
    };
    [[nodiscard]] std::optional<NewCommand> new_command(std::int64_t rowid) const;
    struct NewCommands {
        // The latest of their commit times moved on by the time since: the system time as it would
        // read now had it not been set since the earliest of them. Nothing when there are none.
        std::optional<support::TimePoint> latest;
        // Every one of them, given to one caller a minute, to forget those no longer waiting for their
        // terminal.
        std::vector<std::int64_t> to_review;
    };
    [[nodiscard]] NewCommands new_commands() const;
    void forget_new_commands(std::span<const std::int64_t> rowids) const;

    // Threads that serve the asynchronous form (database/async.hpp); made on first use.
    class Workers;
    std::shared_ptr<Workers> workers() const;

    struct State;

private:
    friend Result<Pool> connect(const std::string& path, PoolOptions);
    explicit Pool(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    static std::shared_ptr<Workers> make_workers(std::size_t threads);
    std::shared_ptr<State> m_state;
};

// One embedded migration script.
struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string_view sql;
    std::array<std::uint8_t, 48> checksum {};
};

// The scripts compiled into this program, in version order. The version and the description come
// from the file name: "0006_phase6a_telegram.sql" is version 6, "phase6a telegram".
[[nodiscard]] Result<std::vector<Migration>> embedded_migrations();

struct MigrationReport {
    std::vector<std::int64_t> applied;
    // Set when the database records a version this build does not ship; nothing was applied.
    std::optional<std::int64_t> unknown_version;
};

// Brings the database on this connection up to the given migrations, recording each one in the
// ledger table `schema_migrations`.
[[nodiscard]] Result<MigrationReport> migrate(Connection&, std::span<const Migration>);

// Repairs of a database written before the trade ledger: missing ledger rows of filled entries,
// then missing links of every ledger row to its opening command. Each first asks, over indexes,
// whether there is anything to repair; the first logs its progress.
[[nodiscard]] Result<void> backfill_signal_trades(Connection&);
[[nodiscard]] Result<void> backfill_opening_links(Connection&);

// The settings row that records that both repairs have run to completion on this database, and
// the round of repairs it records: a later build that adds a repair raises the round.
inline constexpr std::string_view backfills_done_key = "trade_ledger_backfilled";
inline constexpr int backfills_round = 1;

// Whether this database records the current round of repairs as complete.
[[nodiscard]] Result<bool> backfills_recorded(Connection&);

// Runs both repairs unless this database records them as complete, then records them, all in one
// write transaction (the caller's, when it holds one): a repair that fails leaves nothing of itself,
// and every open after the first reads one row.
[[nodiscard]] Result<void> run_backfills(Connection&);

// Indexes that serve the request path and are no part of the migrated schema: made at every open
// when missing, so the migration ledger stays as the scripts define it.
[[nodiscard]] Result<void> create_speed_indexes(Connection&);

// The expiry of a command as the overdue sweep compares it, and as the index of queued commands'
// expiries holds it: a query finds that index only when it spells the expression the same way. A
// payload that is not JSON has no expiry, so one bad row cannot fail every sweep or insert.
inline constexpr std::string_view queued_command_expiry =
    "CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.payload.expires_at') END";

// Opens the database at path (the file is created, its folder is not), applies the pending
// embedded migrations and answers the pool. Unless the back-fills are recorded as done, it begins
// their write transaction on a connection of its own before it answers, and they run on to its
// commit on a thread of their own: every writer of the pool waits for that commit however long it
// takes, the busy timeout counting none of it, and so sees the repaired ledger. Readers go on
// beside it and see the ledger as it was; `Pool::repaired` waits for it.
[[nodiscard]] Result<Pool> connect(const std::string& path, PoolOptions = {});

}
