#include "database.hpp"

#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/embedded.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tessarine::database {

namespace sqlite = support::sqlite;
using SteadyClock = std::chrono::steady_clock;

Result<Connection> open_connection(const std::string& path, const PoolOptions& options)
{
    auto opened = Connection::open(path, Connection::Mode::ReadWriteCreate);
    if (!opened)
        return std::unexpected(Error::from(opened.error()));
    Connection db = std::move(*opened);
    auto settings = db.exec(fmt::format("PRAGMA busy_timeout = {};"
                                        "PRAGMA journal_mode = WAL;"
                                        "PRAGMA synchronous = NORMAL;"
                                        "PRAGMA foreign_keys = ON;",
        options.busy_timeout.count()));
    if (!settings)
        return std::unexpected(Error::from(settings.error()));
    return db;
}

// ---------------------------------------------------------------------------------------------
// Pool

namespace {

// Every connection stayed taken for as long as an acquire may wait: a busy database as a lock held
// elsewhere is one, so callers that wait out a lock (a live message is not fetched again) wait this out too.
Error pool_timed_out()
{
    return Error::from(sqlite::Error {SQLITE_BUSY, "pool timed out while waiting for an open connection"});
}

// The commands inserted through the pool, each with when its commit took place on both clocks.
class NewCommandLog {
public:
    struct Committed {
        support::TimePoint system;
        SteadyClock::time_point monotonic;
    };

    void note(std::int64_t rowid, const Committed& at)
    {
        auto [entry, added] = m_entries.try_emplace(rowid, at);
        if (!added) {
            drop_offset(entry->second);
            entry->second = at;
        }
        ++m_offsets[offset(at)];
    }
    void forget(std::int64_t rowid)
    {
        auto entry = m_entries.find(rowid);
        if (entry == m_entries.end())
            return;
        drop_offset(entry->second);
        m_entries.erase(entry);
    }
    const Committed* find(std::int64_t rowid) const
    {
        auto entry = m_entries.find(rowid);
        return entry == m_entries.end() ? nullptr : &entry->second;
    }
    // The latest of their commit times moved on by the time since, read without walking them all:
    // each is its commit's lead of the system time over the monotonic clock, plus `monotonic`.
    std::optional<support::TimePoint> latest(SteadyClock::time_point monotonic) const
    {
        if (m_offsets.empty())
            return std::nullopt;
        return support::TimePoint(m_offsets.rbegin()->first + std::chrono::duration_cast<support::Nanoseconds>(monotonic.time_since_epoch()));
    }
    const std::unordered_map<std::int64_t, Committed>& entries() const { return m_entries; }

private:
    static support::Nanoseconds offset(const Committed& at)
    {
        return at.system.time_since_epoch() - std::chrono::duration_cast<support::Nanoseconds>(at.monotonic.time_since_epoch());
    }
    void drop_offset(const Committed& at)
    {
        auto counted = m_offsets.find(offset(at));
        if (counted != m_offsets.end() && --counted->second == 0)
            m_offsets.erase(counted);
    }

    std::unordered_map<std::int64_t, Committed> m_entries;
    // How many of them committed with each lead.
    std::map<support::Nanoseconds, std::size_t> m_offsets;
};

// The commands inserted through the pool's connections, with when each insert committed.
struct NewCommandTimes {
    // Cleared for good when a connection is found outside write-ahead-log mode.
    std::atomic<bool> reliable = true;

    const support::Clock* clock = &support::SystemClock::instance();
    std::mutex mutex;
    NewCommandLog log;
    // When a caller was last told to look which of them left the queue.
    std::optional<SteadyClock::time_point> reviewed_at;
};

// Notes the `commands` rows one connection inserts, and when their transaction commits. SQLite
// reports each inserted row to the update hook while the transaction runs, and calls the
// write-ahead-log hook once the commit has taken place. Replacing the write-ahead-log hook turns
// off automatic checkpoints, which pooled connections leave to the background checkpointer anyway.
class NewCommandWatch {
public:
    NewCommandWatch(sqlite3* db, std::shared_ptr<NewCommandTimes> times) : m_db(db), m_times(std::move(times))
    {
        sqlite3_update_hook(m_db, &NewCommandWatch::on_row, this);
        sqlite3_rollback_hook(m_db, &NewCommandWatch::on_rollback, this);
        sqlite3_wal_hook(m_db, &NewCommandWatch::on_commit, this);
    }
    ~NewCommandWatch()
    {
        sqlite3_update_hook(m_db, nullptr, nullptr);
        sqlite3_rollback_hook(m_db, nullptr, nullptr);
        sqlite3_wal_hook(m_db, nullptr, nullptr);
    }
    NewCommandWatch(const NewCommandWatch&) = delete;
    NewCommandWatch& operator=(const NewCommandWatch&) = delete;

private:
    static void on_row(void* self, int operation, const char*, const char* table, sqlite3_int64 rowid)
    {
        auto& watch = *static_cast<NewCommandWatch*>(self);
        // Outside write-ahead-log mode no commit reaches on_commit to take them.
        if (operation == SQLITE_INSERT && std::string_view(table) == "commands"
            && watch.m_times->reliable.load(std::memory_order_relaxed))
            watch.m_inserted.push_back(rowid);
    }
    static void on_rollback(void* self) { static_cast<NewCommandWatch*>(self)->m_inserted.clear(); }
    static int on_commit(void* self, sqlite3*, const char*, int)
    {
        auto& watch = *static_cast<NewCommandWatch*>(self);
        if (watch.m_inserted.empty())
            return SQLITE_OK;
        NewCommandLog::Committed at {watch.m_times->clock->now(), watch.m_times->clock->monotonic_now()};
        std::lock_guard lock(watch.m_times->mutex);
        for (auto rowid : watch.m_inserted)
            watch.m_times->log.note(rowid, at);
        watch.m_inserted.clear();
        return SQLITE_OK;
    }

    sqlite3* m_db;
    std::shared_ptr<NewCommandTimes> m_times;
    // Touched only on the thread that runs the connection's statements.
    std::vector<std::int64_t> m_inserted;
};

// The time the pool's own work has held the write lock, counted on while it holds it: the background
// task emptying the write-ahead log, and the repair of the trade ledger at the first open after an
// upgrade. Either may overlap the other.
class OwnHolds {
public:
    void begin()
    {
        std::lock_guard lock(m_mutex);
        if (m_holders++ == 0)
            m_begun = SteadyClock::now();
    }
    void end()
    {
        std::lock_guard lock(m_mutex);
        if (m_holders == 0 || --m_holders > 0)
            return;
        m_spent += SteadyClock::now() - m_begun;
    }
    struct Spent {
        SteadyClock::duration time;
        bool ongoing;
    };
    Spent spent(SteadyClock::time_point now) const
    {
        std::lock_guard lock(m_mutex);
        return {m_spent + (m_holders > 0 ? now - m_begun : SteadyClock::duration::zero()), m_holders > 0};
    }

    // After a repair that failed or was stopped: the writers it held, and every commit after it, are
    // refused, since they would act on a ledger that misses trades.
    void refuse() { m_refused.store(true, std::memory_order_release); }
    bool refused() const { return m_refused.load(std::memory_order_acquire); }

private:
    mutable std::mutex m_mutex;
    int m_holders = 0;
    SteadyClock::time_point m_begun {};
    SteadyClock::duration m_spent {};
    std::atomic<bool> m_refused = false;
};

// How a pooled connection waits for a lock: up to its busy timeout, as SQLite's own handler, but
// the time the pool's own work holds the lock does not count. Emptying the log syncs it and the
// database file to disk, which on a busy disk takes seconds, and the repair of the ledger after an
// upgrade takes seconds at a long history: a commit must not be refused for the pool's own work,
// which ends however long it takes. Only that time is left out: a lock held elsewhere, which the
// emptying tries for and leaves, still fails the wait after its timeout, however often the
// emptying comes by meanwhile. A writer held by a repair that fails goes on once it has rolled
// back, and its commit, as every commit after it, is refused (`refused_commit_code`).
class PooledBusyWait {
public:
    PooledBusyWait(sqlite3* db, std::chrono::milliseconds timeout, std::shared_ptr<const OwnHolds> holds)
        : m_db(db), m_timeout(timeout), m_holds(std::move(holds))
    {
        sqlite3_busy_handler(m_db, &PooledBusyWait::on_busy, this);
        sqlite3_commit_hook(m_db, &PooledBusyWait::on_commit, this);
    }
    ~PooledBusyWait()
    {
        sqlite3_busy_handler(m_db, nullptr, nullptr);
        sqlite3_commit_hook(m_db, nullptr, nullptr);
    }
    PooledBusyWait(const PooledBusyWait&) = delete;
    PooledBusyWait& operator=(const PooledBusyWait&) = delete;

private:
    static int on_busy(void* self, int count)
    {
        auto& wait = *static_cast<PooledBusyWait*>(self);
        auto now = SteadyClock::now();
        auto held = wait.m_holds->spent(now);
        if (count == 0) {
            wait.m_since = now;
            wait.m_held_before = held.time;
        }
        auto counted = (now - wait.m_since) - (held.time - wait.m_held_before);
        auto left = wait.m_timeout - counted;
        if (left <= SteadyClock::duration::zero())
            return 0;
        // SQLite's own steps: short at first, for the brief locks most waits are for. While the
        // pool holds the lock nothing is counted, and what is left may be a moment.
        static constexpr std::array<int, 8> steps_ms {1, 2, 5, 10, 15, 20, 25, 50};
        auto step = std::chrono::milliseconds(steps_ms[std::min<std::size_t>(static_cast<std::size_t>(count), steps_ms.size() - 1)]);
        std::this_thread::sleep_for(held.ongoing ? step : std::min<SteadyClock::duration>(left, step));
        return 1;
    }
    static int on_commit(void* self) { return static_cast<PooledBusyWait*>(self)->m_holds->refused() ? 1 : 0; }

    sqlite3* m_db;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<const OwnHolds> m_holds;
    // When the wait began, and the time the pool had held the lock by then.
    SteadyClock::time_point m_since {};
    SteadyClock::duration m_held_before {};
};

}

struct Lease::Slot {
    Connection connection;
    SteadyClock::time_point created;
    SteadyClock::time_point idle_since;
    std::unique_ptr<NewCommandWatch> watch;
    std::unique_ptr<PooledBusyWait> busy;
};

namespace {

// How long an emptying checkpoint may wait in all, for the write lock and then for the readers
// still on the log: the commits it holds back wait about that long at most, besides the copy and
// the syncs to disk, which pooled connections wait for however long they take.
constexpr std::chrono::milliseconds emptying_wait {20};

// The log is emptied only once a passive checkpoint has left at most this many frames to copy, so
// that the copy made while the write lock is held is short.
constexpr std::int64_t emptying_backlog = 256;

// Passive rounds a checkpoint makes at most to bring what is left to copy down to that.
constexpr int passive_rounds = 4;

// Past this many times its limit the log is emptied however much is left to copy: readers that
// stay on it round after round must not let it grow without end.
constexpr std::int64_t log_limit_overrun = 4;

struct LogState {
    std::int64_t frames = 0;
    std::int64_t copied = 0;
    std::int64_t left() const { return frames - copied; }
};

// Runs one checkpoint of the given mode and answers what the log holds after it.
sqlite::Result<LogState> checkpoint(Connection& db, std::string_view mode)
{
    TRY_ASSIGN(auto statement, db.prepare(fmt::format("PRAGMA wal_checkpoint({})", mode)));
    TRY_ASSIGN(bool row, statement.step());
    if (!row)
        return LogState {};
    return LogState {statement.int64(1), statement.int64(2)};
}

// A busy handler that gives up at one deadline however many locks it waits on. An emptying
// checkpoint waits on several while it holds the write lock, and the writers wait with it: a busy
// timeout that bounds each wait on its own, and under steady reads ran its full time, starved them.
class SharedDeadline {
public:
    explicit SharedDeadline(sqlite3* db) : m_db(db) { sqlite3_busy_handler(m_db, &SharedDeadline::on_busy, this); }
    ~SharedDeadline() { sqlite3_busy_handler(m_db, nullptr, nullptr); }
    SharedDeadline(const SharedDeadline&) = delete;
    SharedDeadline& operator=(const SharedDeadline&) = delete;

    void start(std::chrono::milliseconds budget) { m_until = SteadyClock::now() + budget; }

private:
    static int on_busy(void* self, int)
    {
        auto until = static_cast<SharedDeadline*>(self)->m_until;
        auto now = SteadyClock::now();
        if (now >= until)
            return 0;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, std::chrono::microseconds(500)));
        return 1;
    }

    sqlite3* m_db;
    SteadyClock::time_point m_until {};
};

// Moves the write-ahead log into the database file in the background, every checkpoint interval and
// once more when it stops, on a connection of its own: pooled connections never checkpoint, so no
// request waits for a checkpoint and its sync to disk. A passive checkpoint never waits, but the log
// only starts over when a commit finds it all copied, which commits that follow each other with no
// pause never do: past its limit the log is emptied, the writers held back for that moment.
class Checkpointer {
public:
    Checkpointer(std::string path, PoolOptions options, std::shared_ptr<OwnHolds> emptying)
        : m_path(std::move(path))
        , m_options(options)
        , m_emptying(std::move(emptying))
        , m_thread([this] { run(); })
    {
    }
    ~Checkpointer() { stop(); }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Ends the task after its last checkpoint; later calls do nothing.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        std::call_once(m_joined, [&] { m_thread.join(); });
    }

private:
    struct Link {
        explicit Link(Connection connection) : db(std::move(connection)), deadline(db.handle()) { }
        Connection db;
        SharedDeadline deadline;
    };

    void run()
    {
        std::unique_ptr<Link> link;
        bool stopping = false;
        while (!stopping) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait_for(lock, m_options.checkpoint_interval, [&] { return m_stopping; });
                stopping = m_stopping;
            }
            if (!link) {
                auto opened = open_connection(m_path, m_options);
                if (!opened)
                    continue;
                link = std::make_unique<Link>(std::move(*opened));
            }
            auto done = checkpoint_round(*link);
            if (!done) {
                if (!done.error().is_busy())
                    log::warn(log_target, "background checkpoint failed", {{"error", done.error().text()}});
                if (link->db.is_broken())
                    link.reset();
            }
        }
    }

    // PASSIVE never waits for readers or writers; what it cannot copy now, a later round does.
    // Past the limit, TRUNCATE takes the write lock, copies what is left and waits for the readers
    // still on the log, all within one short deadline; held up longer, it leaves the log as it is
    // for a later round. It runs only once little is left to copy, as the copy holds writers back
    // too, unless the log has long outgrown its limit.
    sqlite::Result<void> checkpoint_round(Link& link)
    {
        link.deadline.start(emptying_wait);
        TRY_ASSIGN(auto log, checkpoint(link.db, "PASSIVE"));
        if (log.frames <= m_options.log_frames_limit)
            return {};
        for (int i = 1; i < passive_rounds && log.left() > emptying_backlog; ++i) {
            TRY_ASSIGN(log, checkpoint(link.db, "PASSIVE"));
        }
        if (log.left() > emptying_backlog && log.frames <= m_options.log_frames_limit * log_limit_overrun)
            return {};
        link.deadline.start(emptying_wait);
        m_emptying->begin();
        auto emptied = checkpoint(link.db, "TRUNCATE");
        m_emptying->end();
        TRY(emptied);
        return {};
    }

    std::string m_path;
    PoolOptions m_options;
    std::shared_ptr<OwnHolds> m_emptying;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::once_flag m_joined;
    std::thread m_thread;
};

// The repair of the trade ledger at the first open after an upgrade, on a connection and a thread of
// its own. Its write transaction begins before the open answers, so every writer of the pool waits
// for its commit and then sees the repaired ledger; a repair that fails or is stopped leaves nothing
// of itself, refuses those writers and every commit after it, and the next start repeats it.
class LedgerRepair {
public:
    // Begins the transaction on `db`, which is made for the repair alone.
    static Result<std::unique_ptr<LedgerRepair>> start(Connection db, std::shared_ptr<OwnHolds> holds)
    {
        if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun)
            return std::unexpected(Error::from(begun.error()));
        std::unique_ptr<LedgerRepair> repair(new LedgerRepair(std::move(db), std::move(holds)));
        repair->m_holds->begin();
        try {
            repair->m_thread = std::thread([repair = repair.get()] { repair->run(); });
        } catch (const std::system_error& e) {
            repair->m_holds->refuse();
            (void)repair->m_db->exec("ROLLBACK");
            repair->m_holds->end();
            return std::unexpected(
                Error {fmt::format("the repair of the trade ledger could not start: {}", e.what()), {}});
        }
        return repair;
    }
    // A pool dropped without its close lets the repair finish.
    ~LedgerRepair() { join(); }
    LedgerRepair(const LedgerRepair&) = delete;
    LedgerRepair& operator=(const LedgerRepair&) = delete;

    // Interrupts the repair where it is and waits for its rollback; later calls, and calls after it
    // has ended, wait for nothing.
    void stop()
    {
        m_stopping.store(true, std::memory_order_relaxed);
        join();
    }

    Result<void> wait() const
    {
        std::unique_lock lock(m_mutex);
        m_ended.wait(lock, [&] { return m_outcome.has_value(); });
        return *m_outcome;
    }

    // While it runs: keeps `then` for its thread to call with the outcome as it ends, and answers
    // true. Once it has ended, answers false.
    bool when_running(std::function<void(Result<void>)> then)
    {
        std::lock_guard lock(m_mutex);
        if (m_ending)
            return false;
        m_waiting.push_back(std::move(then));
        return true;
    }

private:
    void join()
    {
        std::call_once(m_joined, [&] {
            if (m_thread.joinable())
                m_thread.join();
        });
    }

    LedgerRepair(Connection db, std::shared_ptr<OwnHolds> holds) : m_db(std::move(db)), m_holds(std::move(holds))
    {
        // Asked between steps of every statement: a stop need not wait for the rebuild to end.
        sqlite3_progress_handler(m_db->handle(), 1000, &LedgerRepair::on_progress, this);
    }

    // A stop refuses the pool's commits before it interrupts: SQLite rolls the repair's transaction
    // back as the interrupted statement fails, and a writer it held could commit in that moment on
    // the ledger left unrepaired.
    static int on_progress(void* self)
    {
        auto& repair = *static_cast<LedgerRepair*>(self);
        if (!repair.m_stopping.load(std::memory_order_relaxed))
            return 0;
        repair.m_holds->refuse();
        return 1;
    }

    void run()
    {
        auto began = SteadyClock::now();
        Result<void> done;
        {
            // The repairs' own transactions are parts of this one, with no savepoint to journal for.
            sqlite::FlatTransaction flat(*m_db);
            done = run_backfills(*m_db);
            if (done && flat.spoilt())
                done = std::unexpected(Error {"a part of the repair of the trade ledger was taken back", {}});
        }
        auto committing = SteadyClock::now();
        if (done) {
            if (auto committed = m_db->exec("COMMIT"); !committed)
                done = std::unexpected(Error::from(committed.error()));
        }
        if (!done) {
            // Refused before the lock is let go: no writer it held may commit in between.
            m_holds->refuse();
            (void)m_db->exec("ROLLBACK");
        }
        m_holds->end();
        m_db.reset();
        auto ms = [](SteadyClock::duration d) {
            return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        if (done) {
            log::info(log_target, "the repair of the trade ledger committed",
                {{"repair_ms", ms(committing - began)}, {"commit_ms", ms(SteadyClock::now() - committing)}});
        } else if (m_stopping.load(std::memory_order_relaxed)) {
            done = std::unexpected(
                Error {"the repair of the trade ledger was stopped; it runs again at the next start", {}});
            log::warn(log_target,
                "the repair of the trade ledger was stopped; nothing is saved until the next start repeats it");
        } else {
            log::error(log_target, "the repair of the trade ledger failed; nothing is saved until the next start repeats it",
                {{"error", done.error().text()}});
        }
        // Those kept are called before the outcome is told to anyone who waits for it.
        std::vector<std::function<void(Result<void>)>> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
            waiting.swap(m_waiting);
        }
        for (auto& then : waiting)
            then(done);
        {
            std::lock_guard lock(m_mutex);
            m_outcome = std::move(done);
        }
        m_ended.notify_all();
    }

    std::optional<Connection> m_db;
    std::shared_ptr<OwnHolds> m_holds;
    std::atomic<bool> m_stopping = false;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    std::optional<Result<void>> m_outcome;
    std::vector<std::function<void(Result<void>)>> m_waiting;
    bool m_ending = false;
    std::once_flag m_joined;
    std::thread m_thread;
};

}

struct Pool::State {
    std::string path;
    PoolOptions options;

    mutable std::mutex mutex;
    std::condition_variable returned;
    std::deque<std::unique_ptr<Lease::Slot>> idle; // most recently returned at the back
    std::size_t open = 0;                          // idle, leased and being opened
    std::size_t waiting = 0;                       // acquires waiting for a connection
    bool closed = false;

    std::mutex workers_mutex;
    std::shared_ptr<Workers> workers;

    std::unique_ptr<Checkpointer> checkpointer;
    std::shared_ptr<OwnHolds> own_holds = std::make_shared<OwnHolds>();
    // The repair of the ledger that the open began, when it did.
    std::unique_ptr<LedgerRepair> repair;
    std::shared_ptr<NewCommandTimes> new_commands = std::make_shared<NewCommandTimes>();

    bool expired(const Lease::Slot& slot, SteadyClock::time_point now) const
    {
        return now - slot.created >= options.max_lifetime;
    }

    // Takes the idle connections that have outlived the idle time-out while more than the minimum
    // are open; the caller closes them outside the lock.
    void take_stale_idle(SteadyClock::time_point now, std::vector<std::unique_ptr<Lease::Slot>>& out)
    {
        for (auto it = idle.begin(); it != idle.end() && open > options.min_connections;) {
            if (now - (*it)->idle_since >= options.idle_timeout) {
                out.push_back(std::move(*it));
                it = idle.erase(it);
                --open;
            } else {
                ++it;
            }
        }
    }

    Result<std::unique_ptr<Lease::Slot>> open_slot() const
    {
        TRY_ASSIGN(auto connection, open_connection(path, options));
        // The background task checkpoints instead.
        if (auto off = connection.exec("PRAGMA wal_autocheckpoint = 0"); !off)
            return std::unexpected(Error::from(off.error()));
        // A database that cannot keep a write-ahead log (one in memory, say) commits without the
        // hook that notes new commands.
        auto mode = connection.prepare("PRAGMA journal_mode");
        if (!mode)
            return std::unexpected(Error::from(mode.error()));
        if (auto row = mode->step(); !row)
            return std::unexpected(Error::from(row.error()));
        if (mode->optional_text(0) != "wal")
            new_commands->reliable = false;
        mode->reset();
        auto now = SteadyClock::now();
        auto watch = std::make_unique<NewCommandWatch>(connection.handle(), new_commands);
        auto busy = std::make_unique<PooledBusyWait>(connection.handle(), options.busy_timeout, own_holds);
        return std::make_unique<Lease::Slot>(Lease::Slot {std::move(connection), now, now, std::move(watch), std::move(busy)});
    }

    void release(std::unique_ptr<Lease::Slot> slot)
    {
        if (slot->connection.in_transaction())
            (void)slot->connection.exec("ROLLBACK");
        auto now = SteadyClock::now();
        std::vector<std::unique_ptr<Lease::Slot>> to_close;
        bool replace = false;
        {
            std::lock_guard lock(mutex);
            // A connection that failed in a way that makes it unusable is replaced, not reused.
            if (closed || expired(*slot, now) || slot->connection.is_broken()) {
                to_close.push_back(std::move(slot));
                --open;
                replace = !closed && open < options.min_connections;
                if (replace)
                    ++open;
            } else {
                slot->idle_since = now;
                idle.push_back(std::move(slot));
                take_stale_idle(now, to_close);
            }
        }
        to_close.clear();
        if (replace) {
            auto fresh = open_slot();
            std::lock_guard lock(mutex);
            if (fresh && !closed) {
                idle.push_back(std::move(*fresh));
            } else {
                --open;
            }
        }
        returned.notify_all();
    }
};

Lease::Lease(std::shared_ptr<void> pool, std::unique_ptr<Slot> slot)
    : m_pool(std::move(pool))
    , m_slot(std::move(slot))
    , m_connection(&m_slot->connection)
{
}

Lease::Lease(Lease&& other) noexcept
    : m_pool(std::move(other.m_pool))
    , m_slot(std::move(other.m_slot))
    , m_connection(std::exchange(other.m_connection, nullptr))
{
}

Lease::~Lease()
{
    if (m_slot)
        std::static_pointer_cast<Pool::State>(m_pool)->release(std::move(m_slot));
}

Result<Pool> Pool::open(const std::string& path, PoolOptions options)
{
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
    options.min_connections = std::min(options.min_connections, options.max_connections);
    auto state = std::make_shared<State>();
    state->path = path;
    state->options = options;
    if (options.clock)
        state->new_commands->clock = options.clock;
    Pool pool(state);
    auto deadline = SteadyClock::now() + options.acquire_timeout;
    for (std::size_t i = 0; i < options.min_connections; ++i) {
        if (SteadyClock::now() >= deadline)
            return std::unexpected(pool_timed_out());
        TRY_ASSIGN(auto slot, state->open_slot());
        std::lock_guard lock(state->mutex);
        state->idle.push_back(std::move(slot));
        ++state->open;
    }
    TRY_ASSIGN(auto lease, pool.acquire());
    state->checkpointer = std::make_unique<Checkpointer>(path, options, state->own_holds);
    return pool;
}

Result<Lease> Pool::acquire() const
{
    auto& state = *m_state;
    auto start = SteadyClock::now();
    auto deadline = start + state.options.acquire_timeout;
    auto handed_out = [&](std::unique_ptr<Lease::Slot> slot) -> Result<Lease> {
        auto waited = SteadyClock::now() - start;
        if (waited > state.options.slow_acquire_threshold) {
            log::warn(log_target, "acquired connection, but time to acquire exceeded slow threshold",
                {{"elapsed_ms", std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())}});
        }
        return Lease(m_state, std::move(slot));
    };

    std::unique_lock lock(state.mutex);
    while (true) {
        if (state.closed)
            return std::unexpected(Error {"attempted to acquire a connection on a closed pool", {}});
        auto now = SteadyClock::now();
        if (!state.idle.empty()) {
            auto slot = std::move(state.idle.back());
            state.idle.pop_back();
            lock.unlock();
            // No test query: a connection that breaks shows it by its first error and is then
            // replaced when it comes back. A too old one is closed and the search goes on.
            if (!state.expired(*slot, now))
                return handed_out(std::move(slot));
            slot.reset();
            lock.lock();
            --state.open;
            continue;
        }
        if (state.open < state.options.max_connections) {
            ++state.open;
            lock.unlock();
            auto slot = state.open_slot();
            if (!slot) {
                lock.lock();
                --state.open;
                state.returned.notify_all();
                return std::unexpected(slot.error());
            }
            return handed_out(std::move(*slot));
        }
        ++state.waiting;
        auto waited = state.returned.wait_until(lock, deadline);
        --state.waiting;
        if (waited == std::cv_status::timeout && state.idle.empty() && state.open >= state.options.max_connections)
            return std::unexpected(pool_timed_out());
    }
}

Result<void> Pool::repaired() const
{
    if (!m_state->repair)
        return {};
    return m_state->repair->wait();
}

bool Pool::when_repaired(std::function<void(Result<void>)> then) const
{
    return m_state->repair && m_state->repair->when_running(std::move(then));
}

void Pool::stop_repair() const
{
    if (m_state->repair)
        m_state->repair->stop();
}

void Pool::close() const
{
    auto& state = *m_state;
    std::deque<std::unique_ptr<Lease::Slot>> idle;
    std::shared_ptr<Workers> workers;
    {
        std::lock_guard lock(state.mutex);
        state.closed = true;
        idle.swap(state.idle);
        state.open -= idle.size();
    }
    // The writers it holds are refused once it has stopped, and give their connections back.
    stop_repair();
    idle.clear();
    {
        std::unique_lock lock(state.mutex);
        state.returned.wait(lock, [&] { return state.open == 0; });
    }
    // Its last round runs after every pooled connection has closed.
    if (state.checkpointer)
        state.checkpointer->stop();
    {
        std::lock_guard lock(state.workers_mutex);
        workers = std::move(state.workers);
    }
    // The worker threads are joined here, when this was the last reference.
    workers.reset();
}

bool Pool::is_closed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

const std::string& Pool::path() const { return m_state->path; }
const PoolOptions& Pool::options() const { return m_state->options; }

std::size_t Pool::size() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->open;
}

std::optional<Pool::NewCommand> Pool::new_command(std::int64_t rowid) const
{
    auto& times = *m_state->new_commands;
    auto monotonic = times.clock->monotonic_now();
    std::lock_guard lock(times.mutex);
    const auto* found = times.log.find(rowid);
    if (!found)
        return std::nullopt;
    return NewCommand {found->system, monotonic - found->monotonic};
}

Pool::NewCommands Pool::new_commands() const
{
    constexpr auto review_interval = std::chrono::minutes(1);
    auto& times = *m_state->new_commands;
    auto monotonic = times.clock->monotonic_now();
    NewCommands answer;
    std::lock_guard lock(times.mutex);
    answer.latest = times.log.latest(monotonic);
    const auto& entries = times.log.entries();
    if (!entries.empty() && (!times.reviewed_at || monotonic - *times.reviewed_at >= review_interval)) {
        times.reviewed_at = monotonic;
        answer.to_review.reserve(entries.size());
        for (const auto& entry : entries)
            answer.to_review.push_back(entry.first);
    }
    return answer;
}

void Pool::forget_new_commands(std::span<const std::int64_t> rowids) const
{
    auto& times = *m_state->new_commands;
    std::lock_guard lock(times.mutex);
    for (auto rowid : rowids)
        times.log.forget(rowid);
}

std::size_t Pool::idle() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->idle.size();
}

std::size_t Pool::waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

std::shared_ptr<Pool::Workers> Pool::workers() const
{
    std::lock_guard lock(m_state->workers_mutex);
    if (!m_state->workers)
        m_state->workers = make_workers(m_state->options.max_connections);
    return m_state->workers;
}

// ---------------------------------------------------------------------------------------------
// Migrations

Result<std::vector<Migration>> embedded_migrations()
{
    std::vector<Migration> migrations;
    for (const auto& file : embedded::migrations()) {
        std::string_view name = file.path;
        auto underscore = name.find('_');
        constexpr std::string_view extension = ".sql";
        std::int64_t version = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + std::min(underscore, name.size()), version);
        if (underscore == std::string_view::npos || ec != std::errc() || end != name.data() + underscore
            || !name.ends_with(extension) || version <= 0)
            return std::unexpected(Error {fmt::format("embedded migration has a malformed name: {}", name), {}});
        std::string description(name.substr(underscore + 1, name.size() - underscore - 1 - extension.size()));
        std::replace(description.begin(), description.end(), '_', ' ');
        migrations.push_back(Migration {version, std::move(description), file.data, support::sha384(file.data)});
    }
    std::sort(migrations.begin(), migrations.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    return migrations;
}

namespace {

constexpr std::string_view create_ledger = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

struct Recorded {
    std::int64_t version;
    support::Bytes checksum;
};

sqlite::Result<std::vector<Recorded>> read_ledger(Connection& db)
{
    TRY_ASSIGN(auto stmt, db.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version"));
    std::vector<Recorded> rows;
    while (true) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            break;
        rows.push_back(Recorded {stmt.int64(0), stmt.blob(1)});
    }
    return rows;
}

Error while_executing(std::int64_t version, const sqlite::Error& e)
{
    return Error {fmt::format("while executing migration {}: {}", version, e.text()), e};
}

// Applies one migration in its own transaction; answers false when another process recorded it
// meanwhile.
Result<bool> apply(Connection& db, const Migration& migration)
{
    auto started = SteadyClock::now();
    auto fail = [&](const sqlite::Error& e) { return std::unexpected(while_executing(migration.version, e)); };
    auto tx = sqlite::Transaction::begin(db);
    if (!tx)
        return fail(tx.error());
    {
        // Finished before the script runs: a pending statement would keep its tables locked.
        auto check = db.prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = ?");
        if (!check)
            return fail(check.error());
        if (auto bound = check->bind(1, migration.version); !bound)
            return fail(bound.error());
        auto stepped = check->step();
        if (!stepped)
            return fail(stepped.error());
        if (check->int64(0) > 0)
            return false;
    }
    if (auto ran = db.exec(migration.sql); !ran)
        return fail(ran.error());
    support::Bytes checksum(migration.checksum.begin(), migration.checksum.end());
    auto recorded = sqlite::execute(db,
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, TRUE, ?, -1)",
        migration.version, migration.description, sqlite::Value(checksum));
    if (!recorded)
        return fail(recorded.error());
    if (auto committed = tx->commit(); !committed)
        return fail(committed.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started).count();
    auto timed = sqlite::execute(db, "UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
        std::int64_t(elapsed), migration.version);
    if (!timed)
        return std::unexpected(Error::from(timed.error()));
    return true;
}

}

Result<MigrationReport> migrate(Connection& db, std::span<const Migration> migrations)
{
    auto sql_error = [](const sqlite::Error& e) { return Error::from(e); };
    TRY_MAP(db.exec(create_ledger), sql_error);

    {
        auto stmt = db.prepare("SELECT MIN(version) FROM schema_migrations WHERE NOT success");
        if (!stmt)
            return std::unexpected(sql_error(stmt.error()));
        TRY_MAP(stmt->step(), sql_error);
        if (!stmt->is_null(0))
            return std::unexpected(Error {fmt::format("migration {} is partially applied; fix the database and "
                                                      "remove its row from schema_migrations",
                                              stmt->int64(0)),
                {}});
    }

    auto recorded = read_ledger(db);
    if (!recorded)
        return std::unexpected(Error::from(recorded.error()));

    MigrationReport report;
    for (const auto& row : *recorded) {
        bool known = std::any_of(migrations.begin(), migrations.end(), [&](const auto& m) { return m.version == row.version; });
        if (!known) {
            report.unknown_version = row.version;
            return report;
        }
    }

    for (const auto& migration : migrations) {
        auto found = std::find_if(recorded->begin(), recorded->end(), [&](const auto& r) { return r.version == migration.version; });
        if (found != recorded->end()) {
            if (!std::equal(found->checksum.begin(), found->checksum.end(), migration.checksum.begin(), migration.checksum.end()))
                return std::unexpected(Error {fmt::format("migration {} was previously applied but has been modified", migration.version), {}});
            continue;
        }
        TRY_ASSIGN(bool applied, apply(db, migration));
        if (applied)
            report.applied.push_back(migration.version);
    }
    return report;
}

// ---------------------------------------------------------------------------------------------
// Back-fills

namespace {

// Whether a query finds a row; the back-fills ask before they scan.
Result<bool> finds_row(Connection& db, std::string_view sql)
{
    auto stmt = db.prepare(sql);
    if (!stmt)
        return std::unexpected(Error::from(stmt.error()));
    auto row = stmt->step();
    if (!row)
        return std::unexpected(Error::from(row.error()));
    return *row;
}

// A name from the schema, quoted for a statement.
std::string quoted_name(std::string_view name)
{
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"')
            quoted += c;
    }
    return quoted + "\"";
}

// Fills `table` in one transaction through `fill`, a part of the repairs' one transaction when they
// run together (its commit then takes no time of its own). When the table holds no row at the
// start, as after an upgrade from a build without it, its indexes are dropped first and made again
// once the rows are in: an index built over the finished table sorts its keys once, where one kept in place
// takes each row at a random spot and rewrites its pages over and over. They are made again from
// the definitions the schema itself holds, so they come back exactly as they were. Unique ones stay,
// since they decide which rows are kept, and a failure anywhere takes back the drops with the rows.
// So do the partial indexes named in `untouched`, which no row the fill writes can enter: kept in
// place they cost a test of each row, made again a pass over the whole table.
Result<void> fill_in_one_transaction(Connection& db, std::string_view table,
    const std::function<Result<void>()>& fill, std::initializer_list<std::string_view> untouched = {})
{
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return std::unexpected(Error::from(transaction.error()));
    TRY_ASSIGN(bool holds_rows, finds_row(db, fmt::format("SELECT 1 FROM {} LIMIT 1", quoted_name(table))));
    std::vector<std::string> definitions;
    if (!holds_rows) {
        auto indexes = db.prepare(R"sql(
SELECT s.name, s.sql FROM sqlite_schema s JOIN pragma_index_list(?) l ON l.name = s.name
WHERE s.type = 'index' AND s.sql IS NOT NULL AND NOT l."unique"
)sql");
        if (!indexes)
            return std::unexpected(Error::from(indexes.error()));
        if (auto bound = indexes->bind_all(table); !bound)
            return std::unexpected(Error::from(bound.error()));
        std::vector<std::string> names;
        while (true) {
            auto row = indexes->step();
            if (!row)
                return std::unexpected(Error::from(row.error()));
            if (!*row)
                break;
            auto name = indexes->text(0);
            if (std::ranges::find(untouched, name) != untouched.end())
                continue;
            names.push_back(std::move(name));
            definitions.push_back(indexes->text(1));
        }
        indexes->reset();
        for (const auto& name : names) {
            if (auto dropped = db.exec(fmt::format("DROP INDEX {}", quoted_name(name))); !dropped)
                return std::unexpected(Error::from(dropped.error()));
        }
    }
    auto began = SteadyClock::now();
    TRY(fill());
    auto filled = SteadyClock::now();
    if (!definitions.empty()) {
        log::info(log_target, "indexing the filled table",
            {{"table", std::string(table)}, {"indexes", std::int64_t(definitions.size())}});
        for (const auto& definition : definitions) {
            if (auto made = db.exec(definition); !made)
                return std::unexpected(Error::from(made.error()));
        }
    }
    auto indexed = SteadyClock::now();
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(Error::from(committed.error()));
    // Where a slow first open spends its time.
    auto ms = [](SteadyClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    log::info(log_target, "filled table committed",
        {{"table", std::string(table)}, {"fill_ms", ms(filled - began)}, {"indexes_ms", ms(indexed - filled)},
            {"commit_ms", ms(SteadyClock::now() - indexed)}});
    return {};
}

}

// The ledger is rebuilt in rowid ranges of signals this long, with a progress line after each.
constexpr std::int64_t backfill_batch = 100'000;

namespace {

// Signals per read of the rebuild: the reads held ahead of the writer take some tens of megabytes at
// the most, and a statement's own cost is lost among its rows.
constexpr std::int64_t backfill_read = 5'000;
// Reading threads at most: with three, the writer is the slower side already.
constexpr int max_backfill_readers = 3;
// Ledger rows per insert statement: running a statement costs about as much as a few of its rows.
constexpr std::size_t ledger_rows_per_insert = 64;

// The ledger row of each filled entry among the signals of a rowid range, in rowid order. JSON
// columns written by peers are read only when they are valid JSON, so that one malformed stored body
// cannot stop the database from opening. The cross joins keep the signals in the lead: without
// statistics the planner walks every filled command for each range instead. A terminal has at most
// one destination.
constexpr std::string_view filled_entry_rows = R"sql(
SELECT s.signal_id, COALESCE(d.destination_id, c.terminal_id),
       m.account_id, m.source_type, m.channel_id, m.id, m.message_id, s.routed_command_id, s.symbol,
       COALESCE(CASE WHEN json_valid(c.payload_json) THEN json_extract(c.payload_json, '$.payload.symbol') END,
                s.symbol),
       s.side,
       COALESCE(CASE WHEN json_valid(c.payload_json) THEN json_extract(c.payload_json, '$.payload.volume') END, 0),
       json_extract(r.result_json, '$.positionTicket'),
       json_extract(r.result_json, '$.orderTicket'),
       'OPEN',
       COALESCE(s.routed_at, m.received_at),
       CURRENT_TIMESTAMP
FROM normalized_signals s
CROSS JOIN commands c ON c.command_id = s.routed_command_id
CROSS JOIN source_messages m ON m.id = s.source_message_id
CROSS JOIN execution_results r ON r.command_id = c.command_id
LEFT JOIN routing_destinations d ON d.terminal_id = c.terminal_id
WHERE s.rowid > ? AND s.rowid <= ?
  AND s.intent = 'ENTRY'
  AND c.action = 'OPEN_POSITION'
  AND c.status IN ('FILLED', 'PARTIALLY_FILLED')
  AND (CASE WHEN json_valid(r.result_json)
            THEN COALESCE(json_extract(r.result_json, '$.positionTicket'), 0) ELSE 0 END) > 0
)sql";
constexpr std::string_view insert_ledger_rows_into = R"sql(
INSERT OR IGNORE INTO signal_trades (
    signal_id, destination_id, account_id, source_type, channel_id, source_message_id,
    source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume,
    position_ticket, order_ticket, state, opened_at, updated_at)
VALUES )sql";
constexpr std::size_t ledger_row_columns = 17;

// The values of ledger rows, one row after another, each as the query gave it.
using LedgerRows = std::vector<sqlite::Value>;

// Fills `rows`, emptied first, keeping the room it had: a buffer used again for each read is
// touched once, where one allocated afresh for each came from the system page by page (megabytes
// a read, above the allocator's threshold) and went back to it at the end of the read.
Result<LedgerRows> read_filled_entries(Connection& db, std::int64_t after, std::int64_t up_to, LedgerRows rows = {})
{
    auto stmt = db.prepare(filled_entry_rows);
    if (!stmt)
        return std::unexpected(Error::from(stmt.error()));
    if (auto bound = stmt->bind_all(after, up_to); !bound)
        return std::unexpected(Error::from(bound.error()));
    // Room for a row of each signal from the start: grown step by step, the values were moved over
    // and over, each time into memory not yet touched.
    rows.clear();
    rows.reserve(std::size_t(std::max<std::int64_t>(up_to - after, 0)) * ledger_row_columns);
    while (true) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(Error::from(row.error()));
        if (!*row)
            break;
        for (std::size_t column = 0; column < ledger_row_columns; ++column)
            rows.push_back(stmt->value(int(column)));
    }
    return rows;
}

// Inserts the rows in their order, skipping a row whose trade is in the ledger already; answers how
// many went in. The values are lent to the statements, which are done with them on return.
Result<std::int64_t> insert_ledger_rows(Connection& db, const LedgerRows& rows)
{
    auto insert_of = [](std::size_t count) {
        std::string sql(insert_ledger_rows_into);
        for (std::size_t i = 0; i < count; ++i)
            sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        return sql;
    };
    const std::string full = insert_of(ledger_rows_per_insert);
    const std::size_t count = rows.size() / ledger_row_columns;
    std::int64_t added = 0;
    for (std::size_t first = 0; first < count; first += ledger_rows_per_insert) {
        auto these = std::min(ledger_rows_per_insert, count - first);
        auto insert = db.prepare(these == ledger_rows_per_insert ? full : insert_of(these));
        if (!insert)
            return std::unexpected(Error::from(insert.error()));
        for (std::size_t i = 0; i < these * ledger_row_columns; ++i) {
            if (auto bound = insert->bind_lent(int(i) + 1, rows[first * ledger_row_columns + i]); !bound)
                return std::unexpected(Error::from(bound.error()));
        }
        if (auto done = insert->step(); !done)
            return std::unexpected(Error::from(done.error()));
        added += db.changes();
        insert->reset();
    }
    return added;
}

// The file of this connection when other connections can read it beside the write transaction this
// one holds: only with a write-ahead log, where readers and the writer never wait for each other.
std::optional<std::string> file_for_readers(Connection& db)
{
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file)
        return std::nullopt;
    auto mode = db.prepare("PRAGMA journal_mode");
    if (!mode || !mode->step().value_or(false) || mode->optional_text(0) != "wal")
        return std::nullopt;
    return std::string(file);
}

// Threads that read the ledger rows ahead of the writer, each on a connection of its own, and hand
// them over in rowid order: reading them (the joins and the JSON) costs more than writing them. The
// writer holds the write lock from before the first read to after the last, so every read sees the
// history as the writer does; the ledger they write is no part of what they read.
class LedgerReaders {
public:
    // Up to `count` readers; nothing when not one connection could be opened or thread started,
    // and the writer reads for itself.
    static std::unique_ptr<LedgerReaders> start(const std::string& file, std::int64_t last_rowid, std::int64_t reads, int count)
    {
        std::unique_ptr<LedgerReaders> readers(new LedgerReaders(last_rowid, reads, count));
        try {
            for (int i = 0; i < count; ++i) {
                auto db = open_connection(file);
                // Read through a small page cache of their own, not the file mapped into memory: each
                // connection maps it afresh and faults in every page it touches, which made the first
                // open at a million signals take a quarter more time than the reads through the cache.
                if (!db || !db->exec("PRAGMA query_only = 1; PRAGMA mmap_size = 0"))
                    break;
                readers->m_threads.emplace_back([reader = readers.get(), db = std::move(*db)]() mutable { reader->run(db); });
            }
        } catch (const std::system_error&) {
        }
        if (readers->m_threads.empty())
            return nullptr;
        return readers;
    }
    ~LedgerReaders()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_threads.clear();
    }
    LedgerReaders(const LedgerReaders&) = delete;
    LedgerReaders& operator=(const LedgerReaders&) = delete;

    // Hands back rows taken and written, for a later read to fill again.
    void give_back(LedgerRows rows)
    {
        std::lock_guard lock(m_mutex);
        m_spare.push_back(std::move(rows));
    }

    // The rows of the next read, in turn.
    Result<LedgerRows> take()
    {
        Result<LedgerRows> rows;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_done.contains(m_taken); });
            auto found = m_done.find(m_taken);
            rows = std::move(found->second);
            m_done.erase(found);
            ++m_taken;
        }
        m_changed.notify_all();
        return rows;
    }

private:
    LedgerReaders(std::int64_t last_rowid, std::int64_t reads, int count)
        : m_last_rowid(last_rowid)
        , m_reads(reads)
        , m_ahead(2 * count)
    {
    }

    void run(Connection& db)
    {
        while (true) {
            std::int64_t read = 0;
            LedgerRows spare;
            {
                std::unique_lock lock(m_mutex);
                // Only so far ahead of the writer, which keeps what waits for it small.
                m_changed.wait(lock, [&] { return m_stopping || m_next == m_reads || m_next < m_taken + m_ahead; });
                if (m_stopping || m_next == m_reads)
                    return;
                read = m_next++;
                if (!m_spare.empty()) {
                    spare = std::move(m_spare.back());
                    m_spare.pop_back();
                }
            }
            auto rows = read_filled_entries(db, read * backfill_read, std::min(m_last_rowid, (read + 1) * backfill_read), std::move(spare));
            {
                std::lock_guard lock(m_mutex);
                m_done.emplace(read, std::move(rows));
            }
            m_changed.notify_all();
        }
    }

    const std::int64_t m_last_rowid;
    const std::int64_t m_reads;
    const std::int64_t m_ahead;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::int64_t, Result<LedgerRows>> m_done;
    // Buffers the writer is done with.
    std::vector<LedgerRows> m_spare;
    std::int64_t m_next = 0;
    std::int64_t m_taken = 0;
    bool m_stopping = false;
    std::vector<std::jthread> m_threads;
};

}

namespace {

// Whether a filled entry has no ledger row, and whether a ledger row has no link to its opening
// command: each query walks indexes only.
constexpr std::string_view ledger_row_missing = R"sql(
SELECT 1 FROM commands c
WHERE c.status IN ('FILLED', 'PARTIALLY_FILLED')
  AND NOT EXISTS (SELECT 1 FROM signal_trades t WHERE t.command_id = c.command_id)
  AND c.action = 'OPEN_POSITION'
  AND EXISTS (SELECT 1 FROM normalized_signals s WHERE s.routed_command_id = c.command_id AND s.intent = 'ENTRY')
  AND EXISTS (SELECT 1 FROM execution_results r WHERE r.command_id = c.command_id
              AND (CASE WHEN json_valid(r.result_json)
                        THEN COALESCE(json_extract(r.result_json, '$.positionTicket'), 0) ELSE 0 END) > 0)
LIMIT 1
)sql";
constexpr std::string_view opening_link_missing = R"sql(
SELECT 1 FROM signal_trades t
WHERE NOT EXISTS (SELECT 1 FROM signal_trade_commands l WHERE l.command_id = t.command_id)
LIMIT 1
)sql";

// Whether either repair has anything to do.
Result<bool> repairs_due(Connection& db)
{
    TRY_ASSIGN(bool rows, finds_row(db, ledger_row_missing));
    if (rows)
        return true;
    return finds_row(db, opening_link_missing);
}

}

// When every filled entry has its row already, the first query, which walks indexes only, says so
// before any body is read.
//
// The ranges share one transaction: a commit per range would write most of the ledger's pages to
// the log again each time. The rows go in in the signals' order, which decides between trades opened
// at the same time; a row whose trade is in the ledger already is skipped by its primary key.
Result<void> backfill_signal_trades(Connection& db)
{
    TRY_ASSIGN(bool missing, finds_row(db, ledger_row_missing));
    if (!missing)
        return {};
    auto last = db.prepare("SELECT COALESCE(MAX(rowid), 0) FROM normalized_signals");
    if (!last)
        return std::unexpected(Error::from(last.error()));
    if (auto row = last->step(); !row)
        return std::unexpected(Error::from(row.error()));
    const std::int64_t last_rowid = last->int64(0);
    last->reset();
    const std::int64_t reads = (last_rowid + backfill_read - 1) / backfill_read;
    return fill_in_one_transaction(db, "signal_trades", [&]() -> Result<void> {
        // Without other connections to read with, this one reads each range itself before writing it.
        std::unique_ptr<LedgerReaders> readers;
        auto file = file_for_readers(db);
        if (file && reads > 0) {
            auto count = std::min({std::int64_t(std::thread::hardware_concurrency()) - 1, std::int64_t(max_backfill_readers), reads});
            readers = LedgerReaders::start(*file, last_rowid, reads, int(std::max<std::int64_t>(count, 1)));
        }
        std::int64_t added = 0;
        LedgerRows written;
        for (std::int64_t read = 0; read < reads; ++read) {
            const std::int64_t to = std::min(last_rowid, (read + 1) * backfill_read);
            TRY_ASSIGN(auto rows, readers ? readers->take() : read_filled_entries(db, read * backfill_read, to, std::move(written)));
            TRY_ASSIGN(auto inserted, insert_ledger_rows(db, rows));
            added += inserted;
            if (readers)
                readers->give_back(std::move(rows));
            else
                written = std::move(rows);
            if (to % backfill_batch == 0 || to == last_rowid)
                log::info(log_target, "rebuilding the trade ledger of filled entries",
                    {{"signals_checked", to}, {"signals_total", last_rowid}, {"rows_added", added}});
        }
        return {};
    }, {"idx_signal_trades_close_on_fill", "idx_signal_trades_unfilled_order"});
}

Result<void> backfill_opening_links(Connection& db)
{
    TRY_ASSIGN(bool missing, finds_row(db, opening_link_missing));
    if (!missing)
        return {};
    log::info(log_target, "linking the trade ledger to its opening commands");
    // In the order of the links' key, so that each one goes in at the end of it; among ledger rows of
    // one command the first written still wins. The ledger's index of commands gives that order
    // without a sort: after a rebuild its rows are still in the page cache of the repairs.
    return fill_in_one_transaction(db, "signal_trade_commands", [&]() -> Result<void> {
        auto done = sqlite::execute(db, R"sql(
INSERT OR IGNORE INTO signal_trade_commands (command_id, trade_signal_id, destination_id, manage_signal_id, intent, created_at)
SELECT command_id, signal_id, destination_id, NULL, 'OPEN', CURRENT_TIMESTAMP FROM signal_trades ORDER BY command_id, rowid
)sql");
        if (!done)
            return std::unexpected(Error::from(done.error()));
        return {};
    });
}

namespace {

// Settings of the connection that makes the repairs, which is closed when they end: a page cache
// that holds the whole rebuilt ledger with its indexes and links (400 to 650 MiB at a million
// signals, as their ids are short or long), since a page pushed out of a smaller one in the middle of
// the transaction is written to the log and read back from there by each index made afterwards, and
// an index made over a long table sorts its keys in memory instead of in passes over temporary files
// (the cache takes memory only as pages come in); the file mapped into memory, so that reading a page
// of the history is no system call; no foreign key checks, since each row written is made from the
// signal it refers to, which nothing can delete while the repairs hold the write lock, so a check
// would only look it up again; and no checkpoints of its own, which the pool's background task makes.
// They are set outside any transaction, where foreign keys cannot change.
Result<void> use_bulk_settings(Connection& db)
{
    auto set = db.exec("PRAGMA cache_size = -1048576; PRAGMA mmap_size = 4294967296; PRAGMA foreign_keys = 0; "
                       "PRAGMA wal_autocheckpoint = 0");
    if (!set)
        return std::unexpected(Error::from(set.error()));
    return {};
}

}

Result<bool> backfills_recorded(Connection& db)
{
    auto stmt = db.prepare("SELECT value_json FROM agent_settings WHERE key = ?");
    if (!stmt)
        return std::unexpected(Error::from(stmt.error()));
    if (auto bound = stmt->bind_all(backfills_done_key); !bound)
        return std::unexpected(Error::from(bound.error()));
    auto row = stmt->step();
    if (!row)
        return std::unexpected(Error::from(row.error()));
    return *row && stmt->optional_text(0) == std::to_string(backfills_round);
}

Result<void> run_backfills(Connection& db)
{
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return std::unexpected(Error::from(transaction.error()));
    // The repairs' own transactions are parts of this one, with no savepoint to journal for.
    sqlite::FlatTransaction flat(db);
    TRY_ASSIGN(bool recorded, backfills_recorded(db));
    if (recorded)
        return {};
    TRY(backfill_signal_trades(db));
    TRY(backfill_opening_links(db));
    auto done = sqlite::execute(db,
        "INSERT INTO agent_settings (key, value_json, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
        backfills_done_key, std::to_string(backfills_round));
    if (!done)
        return std::unexpected(Error::from(done.error()));
    if (flat.spoilt())
        return std::unexpected(Error {"a part of the repair of the trade ledger was taken back", {}});
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(Error::from(committed.error()));
    return {};
}

Result<void> create_speed_indexes(Connection& db)
{
    const std::string statements[] = {
        // Only what is waiting for a terminal, in hand-over order: a connector's poll finds its next
        // command without sorting, however long the history.
        "CREATE INDEX IF NOT EXISTS idx_commands_terminal_pending ON commands (terminal_id, received_at) "
        "WHERE status IN ('QUEUED_FOR_EA', 'DELIVERED_TO_EA')",
        // Only queued commands, by expiry: the overdue sweep reads the commands that are overdue,
        // earliest first, however many wait for a terminal that is offline.
        fmt::format("CREATE INDEX IF NOT EXISTS idx_commands_queued_expiry ON commands ({}) WHERE status = 'QUEUED_FOR_EA'",
            queued_command_expiry),
        // The same by terminal: a fetch ends its own terminal's overdue commands before it hands one
        // out, however many wait for other terminals.
        fmt::format("CREATE INDEX IF NOT EXISTS idx_commands_terminal_queued_expiry ON commands (terminal_id, {}) "
                    "WHERE status = 'QUEUED_FOR_EA'",
            queued_command_expiry),
        // Only trades whose close waits for their entry's fill, a handful at any time: a queued close
        // asks whether its signal still has one, however many trades the ledger holds.
        "CREATE INDEX IF NOT EXISTS idx_signal_trades_close_on_fill ON signal_trades (close_on_fill_signal_id) "
        "WHERE close_on_fill_signal_id IS NOT NULL",
        // Only the trades a terminal may still hold, a handful at any time: what keeps their messages,
        // signals and commands from the purges and the clearing of history is found without reading
        // the whole ledger (the window's inbox purges every few seconds while it is open).
        "CREATE INDEX IF NOT EXISTS idx_signal_trades_live ON signal_trades (signal_id) "
        "WHERE state IN ('REQUESTED', 'OPEN', 'PENDING')",
        // A destination's routing by the command it made: withdrawing the commands still queued when
        // routing or a destination is switched off reads the queue, not every signal's routing.
        "CREATE INDEX IF NOT EXISTS idx_signal_destination_routing_command ON signal_destination_routing (command_id)",
        // Only pending orders not yet filled, by their order's ticket: a connector's report of a
        // closed position or a filled pending order finds its trade without reading the whole
        // ledger. A new trade is not in it, so routing writes no entry here.
        "CREATE INDEX IF NOT EXISTS idx_signal_trades_unfilled_order ON signal_trades (destination_id, order_ticket) "
        "WHERE position_ticket IS NULL AND state = 'PENDING'",
        // A destination's position reports by arrival: those no entry on its way can claim any more
        // are found without reading the ones it still may.
        "CREATE INDEX IF NOT EXISTS idx_position_reports_arrival ON position_reports (destination_id, received_at)",
        // A channel's messages in the order of their numeric ids: a catch-up finds the newest one
        // stored without sorting the channel's history.
        "CREATE INDEX IF NOT EXISTS idx_source_messages_newest ON source_messages "
        "(account_id, channel_id, length(message_id), message_id)",
        // An account's messages by arrival: routing reads the latest few to see how far this
        // device's clock runs ahead of the chat service's.
        "CREATE INDEX IF NOT EXISTS idx_source_messages_arrival ON source_messages (account_id, received_at)",
        // Only signals not yet routed, a handful at any time: the start-up look for signals a crash
        // left unrouted reads them alone.
        "CREATE INDEX IF NOT EXISTS idx_normalized_signals_review_only ON normalized_signals (signal_id) "
        "WHERE routing_status = 'REVIEW_ONLY'",
        // Only undelivered outbox rows, by type with their attempts: the sync-health counts read it
        // alone, in type order, however long the delivered history. Leading with sent_at lets the
        // planner see that `sent_at IS NULL` narrows it.
        "CREATE INDEX IF NOT EXISTS idx_outbox_unsent_by_type ON outbound_events (sent_at, event_type, attempt_count) "
        "WHERE sent_at IS NULL",
        // Only undelivered outbox rows, oldest first: the oldest waiting event is its first entry, and
        // the pending count reads this narrow index instead of the wide one of every row.
        "CREATE INDEX IF NOT EXISTS idx_outbox_unsent_by_age ON outbound_events (sent_at, created_at) WHERE sent_at IS NULL",
    };
    for (const auto& statement : statements) {
        if (auto made = db.exec(statement); !made)
            return std::unexpected(Error::from(made.error()));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

Result<Pool> connect(const std::string& path, PoolOptions options)
{
    TRY_ASSIGN(auto migrations, embedded_migrations());
    TRY_ASSIGN(auto pool, Pool::open(path, options));
    {
        TRY_ASSIGN(auto lease, pool.acquire());
        TRY_ASSIGN(auto report, migrate(*lease, migrations));
        if (report.unknown_version) {
            log::warn(log_target,
                "the database records a migration this build does not ship, which usually means it has run a newer "
                "version; continuing with the migrations this build does know",
                {{"version", *report.unknown_version}});
        }
        TRY_ASSIGN(bool recorded, backfills_recorded(*lease));
        if (recorded) {
            TRY(create_speed_indexes(*lease));
            return pool;
        }
    }
    // The first open after an upgrade makes the indexes added since and rebuilds the ledger with the
    // settings of long passes, on a connection of its own; every open after it reads the record of
    // the repairs.
    TRY_ASSIGN(auto db, open_connection(path, options));
    TRY(use_bulk_settings(db));
    TRY(create_speed_indexes(db));
    // A new database, or an old one with nothing to repair, only records the repairs.
    TRY_ASSIGN(bool due, repairs_due(db));
    if (!due) {
        TRY(run_backfills(db));
        return pool;
    }
    TRY_ASSIGN(pool.m_state->repair, LedgerRepair::start(std::move(db), pool.m_state->own_holds));
    return pool;
}

}
