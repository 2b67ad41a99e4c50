#include "database.hpp"
#include "database/async.hpp"
#include "support/database_fixture.hpp"
#include "support/failing_disk.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;
using database::Connection;

database::Pool open_pool(const TempDir& dir, database::PoolOptions options)
{
    auto pool = database::Pool::open((dir / "pool.db").string(), options);
    if (!pool)
        throw std::runtime_error(pool.error().text());
    return std::move(*pool);
}

// Options under which the background task empties the log at almost every round it finds written.
database::PoolOptions emptying_at_every_round(std::chrono::milliseconds busy_timeout)
{
    database::PoolOptions options;
    options.busy_timeout = busy_timeout;
    options.checkpoint_interval = 10ms;
    options.log_frames_limit = 1;
    return options;
}

TEST(Pool, HandsOutAtMostTheMaximumAndTimesOut)
{
    TempDir dir;
    database::PoolOptions options;
    options.acquire_timeout = 150ms;
    auto pool = open_pool(dir, options);
    EXPECT_EQ(pool.size(), 1u);

    std::vector<database::Lease> leases;
    for (int i = 0; i < 4; ++i) {
        ASSERT_OK_AND_ASSIGN(auto lease, pool.acquire());
        leases.push_back(std::move(lease));
    }
    EXPECT_EQ(pool.size(), 4u);
    auto started = std::chrono::steady_clock::now();
    auto fifth = pool.acquire();
    ASSERT_FALSE(fifth.has_value());
    EXPECT_EQ(fifth.error().text(), "error returned from database: (code: 5) pool timed out while waiting for an open connection");
    EXPECT_TRUE(fifth.error().is_busy());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

    leases.pop_back();
    ASSERT_OK(pool.acquire());
}

TEST(Pool, AWaiterGetsTheReturnedConnectionAndASlowAcquireIsWarnedAbout)
{
    TempDir dir;
    database::PoolOptions options;
    options.max_connections = 1;
    options.slow_acquire_threshold = 50ms;
    auto pool = open_pool(dir, options);
    std::vector<std::string> lines;
    std::mutex mutex;
    log::set_sink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });

    ASSERT_OK_AND_ASSIGN(auto held, pool.acquire());
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire().has_value(); });
    // The waiter waits from here on, whenever its thread got to run; it has then waited longer
    // than the threshold once the connection comes back.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pool.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.waiting(), 1u);
    std::this_thread::sleep_for(120ms);
    { auto released = std::move(held); }
    EXPECT_TRUE(waiter.get());
    log::set_sink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("level":"WARN","fields":{"message":"acquired connection, but time to acquire exceeded slow threshold")"));
}

// The pool's connections wait their busy timeout for a lock that another program holds, then fail
// as locked.
TEST(Pool, AWriteWaitsItsBusyTimeoutForALockHeldElsewhere)
{
    TempDir dir;
    database::PoolOptions options;
    options.busy_timeout = 300ms;
    auto pool = open_pool(dir, options);
    ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
    exec_sql(*db, "CREATE TABLE t (v)");
    ASSERT_OK_AND_ASSIGN(auto other, database::open_connection((dir / "pool.db").string()));
    exec_sql(other, "BEGIN IMMEDIATE");
    auto started = std::chrono::steady_clock::now();
    auto refused = db->exec("INSERT INTO t VALUES (1)");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_busy()) << refused.error().text();
    exec_sql(other, "COMMIT");
    exec_sql(*db, "INSERT INTO t VALUES (1)");
}

// The same lock held elsewhere while the log is past its limit: the background task tries to empty
// it at every round and, finding the write lock taken, leaves it. Those tries do not begin the
// write's wait anew: it still fails as locked about its busy timeout later, not only once the
// other program lets go.
TEST(Pool, AWriteWaitsItsBusyTimeoutForALockHeldElsewhereWhileThePoolTriesToEmptyTheLog)
{
    TempDir dir;
    auto options = emptying_at_every_round(300ms);
    auto pool = open_pool(dir, options);
    ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
    exec_sql(*db, "CREATE TABLE t (v)");
    ASSERT_OK_AND_ASSIGN(auto other, database::open_connection((dir / "pool.db").string()));
    exec_sql(other, "PRAGMA wal_autocheckpoint = 0");
    // Frames past the limit, and the lock taken in the same breath; once it is held, nobody can empty the log.
    exec_sql(other, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); BEGIN IMMEDIATE");
    ASSERT_GT(std::filesystem::file_size(dir / "pool.db-wal"), 0u);

    auto writing = std::async(std::launch::async, [&] { return db->exec("INSERT INTO t VALUES (3)"); });
    bool ended = writing.wait_for(5s) == std::future_status::ready;
    exec_sql(other, "COMMIT");
    auto refused = writing.get();
    EXPECT_TRUE(ended) << "the write waited for the other program's lock past its busy timeout";
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_busy()) << refused.error().text();
}

// A disk so slow that emptying the log, which syncs it and the database file holding the write
// lock, takes several busy timeouts: the commits held back meanwhile wait for it and go through.
TEST(Pool, CommitsWaitForThePoolsEmptyingOfTheLogHoweverSlowTheDisk)
{
    TempDir dir;
    auto options = emptying_at_every_round(100ms);
    auto pool = open_pool(dir, options);
    ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
    exec_sql(*db, "CREATE TABLE t (v)");
    FailingDisk disk(dir.path());
    disk.make_room();
    disk.sync_slowly(250ms);
    int refused = 0;
    std::string first_refusal;
    std::chrono::steady_clock::duration longest {};
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        auto started = std::chrono::steady_clock::now();
        auto inserted = db->exec("INSERT INTO t VALUES (1)");
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
        if (!inserted && refused++ == 0)
            first_refusal = inserted.error().text();
    }
    EXPECT_EQ(refused, 0) << first_refusal;
    // A commit was held back past its busy timeout, so the emptying did hold the lock that long.
    EXPECT_GT(longest, options.busy_timeout);
    EXPECT_GT(disk.slowed_syncs(), 0);
}

TEST(Pool, ATransactionLeftOpenIsRolledBackWhenTheLeaseEnds)
{
    TempDir dir;
    database::PoolOptions options;
    options.max_connections = 1;
    auto pool = open_pool(dir, options);
    {
        ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
        exec_sql(*db, "CREATE TABLE t (v)");
        exec_sql(*db, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
    }
    ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM t"), 0);
}

TEST(Pool, IdleAndOldConnectionsAreClosedDownToTheMinimum)
{
    TempDir dir;
    database::PoolOptions options;
    options.idle_timeout = 0ms;
    auto pool = open_pool(dir, options);
    {
        std::vector<database::Lease> leases;
        for (int i = 0; i < 3; ++i) {
            ASSERT_OK_AND_ASSIGN(auto lease, pool.acquire());
            leases.push_back(std::move(lease));
        }
        EXPECT_EQ(pool.size(), 3u);
    }
    EXPECT_EQ(pool.size(), 1u);

    options.idle_timeout = 600s;
    options.max_lifetime = 0ms;
    auto aging = open_pool(dir, options);
    for (int i = 0; i < 3; ++i) {
        ASSERT_OK_AND_ASSIGN(auto db, aging.acquire());
        EXPECT_EQ(query_int(*db, "SELECT 7"), 7);
    }
    // Every returned connection was too old and was replaced, keeping the minimum open.
    EXPECT_EQ(aging.size(), 1u);
    EXPECT_EQ(aging.idle(), 1u);
}

TEST(Pool, ABrokenConnectionIsReplacedWhenItComesBack)
{
    TempDir dir;
    database::PoolOptions options;
    options.max_connections = 1;
    options.checkpoint_interval = 1h;
    auto pool = open_pool(dir, options);
    {
        ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
        // Without the write-ahead log a moved file fails the next write at once.
        exec_sql(*db, "PRAGMA journal_mode = DELETE; CREATE TABLE t (v)");
        // The file moves away under the open connection: every later write would fail.
        std::filesystem::rename(dir / "pool.db", dir / "moved.db");
        ASSERT_FALSE(support::sqlite::execute(*db, "INSERT INTO t VALUES (1)"));
    }
    // A new connection took its place: it opens the path afresh and finds an empty database there.
    EXPECT_EQ(pool.size(), 1u);
    ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 0);
    exec_sql(*db, "CREATE TABLE t (v); INSERT INTO t VALUES (1);");
}

TEST(Pool, CheckpointsRunInTheBackgroundInsteadOfInTheCommittingRequest)
{
    TempDir dir;
    auto pool = open_pool(dir, {});
    {
        ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
        EXPECT_EQ(query_int(*db, "PRAGMA wal_autocheckpoint"), 0);
        exec_sql(*db, "CREATE TABLE t (v BLOB)");
        // Far more than the thousand pages after which a connection would checkpoint by itself.
        exec_sql(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO t SELECT randomblob(4000) FROM n");
    }
    // The pages reach the database file without any further request.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::filesystem::file_size(dir / "pool.db") < 3000u * 4000u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(std::filesystem::file_size(dir / "pool.db"), 3000u * 4000u);
}

// Commits that follow each other with no pause, as a catch-up's intake or a busy session makes
// them, while other connections read: a passive checkpoint then never finds the log all copied
// before the next commit, so the log never starts over and its file grows for as long as the
// traffic lasts (hundreds of megabytes a second). Past its limit the log is emptied, again and
// again while the traffic goes on.
TEST(Pool, TheWriteAheadLogIsEmptiedUnderTrafficWithoutPauses)
{
    TempDir dir;
    database::PoolOptions options;
    options.checkpoint_interval = 20ms;
    options.log_frames_limit = 1000;
    auto pool = open_pool(dir, options);
    {
        ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
        exec_sql(*db, "CREATE TABLE t (v BLOB)");
    }
    std::atomic<bool> running = true;
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (running) {
                auto db = pool.acquire();
                if (db)
                    (void)query_int(**db, "SELECT length(v) FROM t ORDER BY rowid DESC LIMIT 1");
            }
        });
    }
    // The file only ever shrinks when a checkpoint empties the log. A log that passes a quarter of
    // a gigabyte was plainly never emptied.
    auto log = dir / "pool.db-wal";
    const std::uintmax_t limit_bytes = 1000u * 4096u;
    std::uintmax_t last = 0;
    int emptied = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (emptied < 3 && last < (256u << 20) && std::chrono::steady_clock::now() < until) {
        ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
        exec_sql(*db, "INSERT INTO t VALUES (randomblob(3000))");
        std::error_code gone;
        auto size = std::filesystem::file_size(log, gone);
        if (!gone) {
            if (last > limit_bytes && size < last)
                ++emptied;
            last = size;
        }
    }
    running = false;
    for (auto& reader : readers)
        reader.join();
    EXPECT_GE(emptied, 3);
}

// A reader on the log while it is past its limit, as a long read or a stream of connector polls
// keeps one: emptying the log then holds the write lock while it waits for the reader to leave, and
// under steady reads held writers back for seconds, until their commits failed as locked. While a
// reader keeps much of the log from being copied, a writer that never waits for a lock is never
// refused; once the reader has left, the log is emptied.
TEST(Pool, AReaderOnAFullLogHoldsNoWriterBack)
{
    TempDir dir;
    database::PoolOptions options;
    options.checkpoint_interval = 10ms;
    options.log_frames_limit = 3000;
    auto pool = open_pool(dir, options);
    auto write = [&](Connection& db, int rows) {
        for (int i = 0; i < rows; ++i)
            exec_sql(db, "INSERT INTO t VALUES (randomblob(3000))");
    };
    ASSERT_OK_AND_ASSIGN(auto writer, pool.acquire());
    exec_sql(*writer, "CREATE TABLE t (v BLOB)");
    write(*writer, 10);

    ASSERT_OK_AND_ASSIGN(auto reader, pool.acquire());
    exec_sql(*reader, "BEGIN");
    ASSERT_EQ(query_int(*reader, "SELECT count(*) FROM t"), 10);
    // Every frame from here on is one the reader keeps from being copied.
    write(*writer, 1500);
    auto log = dir / "pool.db-wal";
    ASSERT_GT(std::filesystem::file_size(log), std::uintmax_t(options.log_frames_limit) * 4096);

    // A writer that waits briefly, far less than the pool's own: the background checkpoint takes
    // locks for moments of its own, but a writer must never be shut out for as long as that.
    auto impatient_options = options;
    impatient_options.busy_timeout = 250ms;
    ASSERT_OK_AND_ASSIGN(auto impatient, database::open_connection((dir / "pool.db").string(), impatient_options));
    // As the pool's own connections, it leaves checkpoints to the background task.
    exec_sql(impatient, "PRAGMA wal_autocheckpoint = 0");
    int refused = 0;
    std::string first_refusal;
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        auto inserted = impatient.exec("INSERT INTO t VALUES (randomblob(3000))");
        if (!inserted && refused++ == 0)
            first_refusal = inserted.error().text();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(refused, 0) << first_refusal;
    EXPECT_EQ(query_int(*reader, "SELECT count(*) FROM t"), 10);
    exec_sql(*reader, "COMMIT");

    auto grown = std::filesystem::file_size(log);
    bool emptied = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!emptied && std::chrono::steady_clock::now() < deadline) {
        write(*writer, 1);
        std::this_thread::sleep_for(1ms);
        emptied = std::filesystem::file_size(log) < grown;
    }
    EXPECT_TRUE(emptied);
}

TEST(Pool, CloseWaitsForLeasesAndRefusesLaterAcquires)
{
    TempDir dir;
    auto pool = open_pool(dir, {});
    ASSERT_OK_AND_ASSIGN(auto held, pool.acquire());
    std::atomic<bool> closed = false;
    std::thread closer([&] {
        pool.close();
        closed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed);
    { auto released = std::move(held); }
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(pool.size(), 0u);
    auto after = pool.acquire();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().text(), "attempted to acquire a connection on a closed pool");
}

// Read-then-write transactions from several threads: with BEGIN IMMEDIATE none of them fails on a
// lock upgrade and no increment is lost.
TEST(Pool, ConcurrentReadThenWriteTransactionsLoseNothing)
{
    TempDir dir;
    auto pool = open_pool(dir, {});
    {
        ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
        exec_sql(*db, "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);");
    }
    constexpr int threads = 4;
    constexpr int rounds = 100;
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                auto done = pool.run([](Connection& db) -> database::Result<void> {
                    auto tx = support::sqlite::Transaction::begin(db);
                    if (!tx)
                        return std::unexpected(database::Error::from(tx.error()));
                    auto stmt = db.prepare("SELECT n FROM counter");
                    if (!stmt || !stmt->step())
                        return std::unexpected(database::Error {"read failed", {}});
                    auto n = stmt->int64(0);
                    stmt = db.prepare("UPDATE counter SET n = ?");
                    if (!stmt || !stmt->bind(1, n + 1) || !stmt->step())
                        return std::unexpected(database::Error {"write failed", {}});
                    if (auto committed = tx->commit(); !committed)
                        return std::unexpected(database::Error::from(committed.error()));
                    return {};
                });
                if (!done)
                    ++failures;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures, 0);
    ASSERT_OK_AND_ASSIGN(auto db, pool.acquire());
    EXPECT_EQ(query_int(*db, "SELECT n FROM counter"), threads * rounds);
}

TEST(Pool, TheAsynchronousFormRunsOffTheCallersThreadAndResumesOnIt)
{
    TempDir dir;
    auto pool = open_pool(dir, {});
    boost::asio::io_context io;
    std::thread::id caller;
    std::thread::id worker;
    std::thread::id resumed;
    std::optional<std::expected<std::int64_t, TextError>> answer;
    std::optional<std::expected<std::int64_t, TextError>> refused;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            caller = std::this_thread::get_id();
            answer = co_await database::run(pool, [&](Connection& db) -> std::expected<std::int64_t, TextError> {
                worker = std::this_thread::get_id();
                auto stmt = db.prepare("SELECT 40 + 2");
                if (!stmt || !stmt->step())
                    return std::unexpected(TextError {"failed"});
                return stmt->int64(0);
            });
            resumed = std::this_thread::get_id();
            pool.close();
            refused = co_await database::run(pool, [](Connection&) -> std::expected<std::int64_t, TextError> { return 1; });
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 42);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().message, "attempted to acquire a connection on a closed pool");
}

}
}
