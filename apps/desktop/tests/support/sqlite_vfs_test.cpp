// The file layer under every connection gathers a transaction's log frames and writes them when
// its commit frame is complete. These tests hold it to what SQLite's own layer guarantees: readers
// never see a commit before its pages are in the file, a commit that cannot be written fails, and
// a process killed at any moment leaves every commit it was told of.

#include "support/sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::support::sqlite {
namespace {

constexpr int accounts = 40;
constexpr std::int64_t opening_balance = 1000;

// Each entry's body is derived from its own row, so a page read before it was written (zeros) or
// a frame of another transaction shows as a mismatch, not as a plausible value.
constexpr const char* insert_entry = "INSERT INTO entry (size, body) VALUES (?1, CAST(printf('%0*d', ?1, "
                                     "(SELECT coalesce(max(seq), 0) + 1 FROM entry)) AS BLOB))";
constexpr const char* bad_entries = "SELECT count(*) FROM entry WHERE body != CAST(printf('%0*d', size, seq) AS BLOB)";

Connection open_db(const std::string& path)
{
    auto db = Connection::open(path);
    if (!db)
        throw std::runtime_error(db.error().text());
    auto set = db->exec("PRAGMA busy_timeout = 20000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
    if (!set)
        throw std::runtime_error(set.error().text());
    return std::move(*db);
}

Result<std::int64_t> query_int(Connection& db, std::string_view sql)
{
    auto stmt = db.prepare(sql);
    if (!stmt)
        return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row)
        return std::unexpected(row.error());
    return *row ? stmt->int64(0) : -1;
}

std::string integrity(Connection& db)
{
    auto stmt = db.prepare("PRAGMA integrity_check");
    if (!stmt || !stmt->step().value_or(false))
        return "integrity check did not run";
    return stmt->text(0);
}

// Moves money and appends entries; `spill` makes the transaction larger than the connection's
// page cache so that frames reach the log before the commit.
Result<void> write_transaction(Connection& db, std::mt19937& random, int entries)
{
    if (auto began = db.exec("BEGIN IMMEDIATE"); !began)
        return began;
    std::uniform_int_distribution<int> account(0, accounts - 1);
    std::uniform_int_distribution<int> size(1, 3000);
    for (int i = 0; i < entries; ++i) {
        int from = account(random);
        int to = account(random);
        if (auto moved = execute(db, "UPDATE account SET balance = balance - 7 WHERE id = ?", from); !moved)
            return std::unexpected(moved.error());
        if (auto moved = execute(db, "UPDATE account SET balance = balance + 7 WHERE id = ?", to); !moved)
            return std::unexpected(moved.error());
        if (auto added = execute(db, insert_entry, size(random)); !added)
            return std::unexpected(added.error());
    }
    return {};
}

void check(const Result<void>& done)
{
    if (!done)
        throw std::runtime_error(done.error().text());
}

// A new ledger database in `dir` holding `entries` committed entries.
std::string new_ledger(const tessarine::testing::TempDir& dir, int entries = 0)
{
    auto path = (dir / "ledger.db").string();
    auto db = open_db(path);
    check(db.exec("CREATE TABLE account (id INTEGER PRIMARY KEY, balance INTEGER NOT NULL);"
                  "CREATE TABLE entry (seq INTEGER PRIMARY KEY, size INTEGER NOT NULL, body BLOB NOT NULL)"));
    for (int i = 0; i < accounts; ++i) {
        auto added = execute(db, "INSERT INTO account (id, balance) VALUES (?, ?)", i, opening_balance);
        if (!added)
            throw std::runtime_error(added.error().text());
    }
    if (entries > 0) {
        std::mt19937 random(3);
        check(write_transaction(db, random, entries));
        check(db.exec("COMMIT"));
    }
    return path;
}

TEST(SqliteFileLayer, ReadersWritersAndCheckpointsSideBySideSeeOnlyWholeCommits)
{
    tessarine::testing::TempDir dir;
    auto path = new_ledger(dir);

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(what));
    };
    std::atomic<int> writers_left {2};
    std::atomic<std::int64_t> committed_entries {0};

    // Two writers take turns; every fourth transaction spills its cache and is rolled back, which
    // leaves frames past the log's end that the other writer then writes over.
    //
    // A RESTART or TRUNCATE checkpoint takes the write lock and then waits, in its busy handler,
    // for the readers to leave the log. On a starved machine the two readers' back-to-back
    // transactions can keep it waiting its whole busy timeout, and a writer queued behind it times
    // out first with "database is locked" before its transaction has begun. SQLite's own file
    // layer does the same, so such a writer begins again; a write lock that stays taken still
    // fails after a few timeouts in a row, and a busy error inside a transaction always fails.
    constexpr int busy_begins_allowed = 3;
    auto writer = [&](unsigned seed) {
        try {
            auto db = open_db(path);
            if (auto small = db.exec("PRAGMA cache_size = 8"); !small)
                fail("cache size: " + small.error().text());
            std::mt19937 random(seed);
            int busy_begins = 0;
            for (int t = 0; t < 60; ++t) {
                bool roll_back = t % 4 == 3;
                int entries = roll_back || t % 5 == 0 ? 120 : 1 + t % 7;
                if (auto written = write_transaction(db, random, entries); !written) {
                    bool began = db.in_transaction();
                    (void)db.exec("ROLLBACK");
                    if (!began && written.error().is_busy() && ++busy_begins < busy_begins_allowed) {
                        --t;
                        continue;
                    }
                    fail("write: " + written.error().text());
                    continue;
                }
                busy_begins = 0;
                if (roll_back) {
                    if (auto undone = db.exec("ROLLBACK"); !undone)
                        fail("rollback: " + undone.error().text());
                    // The other writer commits next, into the part of the log given up here.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } else if (auto done = db.exec("COMMIT"); !done) {
                    fail("commit: " + done.error().text());
                    (void)db.exec("ROLLBACK");
                } else {
                    committed_entries += entries;
                }
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
        --writers_left;
    };

    std::atomic<int> reads {0};
    auto reader = [&] {
        try {
            auto db = open_db(path);
            while (writers_left > 0) {
                if (auto began = db.exec("BEGIN"); !began) {
                    fail("begin: " + began.error().text());
                    break;
                }
                auto total = query_int(db, "SELECT sum(balance) FROM account");
                auto count = query_int(db, "SELECT count(*) FROM entry");
                auto last = query_int(db, "SELECT coalesce(max(seq), 0) FROM entry");
                auto bad = query_int(db, bad_entries);
                (void)db.exec("COMMIT");
                if (!total || !count || !last || !bad) {
                    fail("read: " + (!total ? total.error() : !count ? count.error() : !last ? last.error() : bad.error()).text());
                    continue;
                }
                if (*total != accounts * opening_balance)
                    fail("balances add up to " + std::to_string(*total));
                if (*count != *last)
                    fail(std::to_string(*count) + " entries up to " + std::to_string(*last));
                if (*bad != 0)
                    fail(std::to_string(*bad) + " entries with a wrong body");
                ++reads;
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
    };

    auto checkpointer = [&] {
        try {
            auto db = open_db(path);
            for (int i = 0; writers_left > 0; ++i) {
                const char* mode = i % 25 == 24 ? "TRUNCATE" : i % 10 == 9 ? "RESTART" : "PASSIVE";
                if (auto done = db.exec(std::string("PRAGMA wal_checkpoint(") + mode + ")"); !done && !done.error().is_busy())
                    fail(std::string("checkpoint: ") + done.error().text());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(writer, 1u);
    threads.emplace_back(writer, 2u);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(checkpointer);
    for (auto& thread : threads)
        thread.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    EXPECT_GT(reads.load(), 0);
    auto db = open_db(path);
    EXPECT_EQ(integrity(db), "ok");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM entry").value_or(-1), committed_entries.load());
    EXPECT_EQ(query_int(db, bad_entries).value_or(-1), 0);
    EXPECT_EQ(query_int(db, "SELECT sum(balance) FROM account").value_or(-1), accounts * opening_balance);
}

// Runs `child` in a forked process and answers its exit status.
template<typename Child>
int in_child(Child child)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = child();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SqliteFileLayer, ACommitWhoseFramesCannotBeWrittenFailsAndTheLastCommitStands)
{
    tessarine::testing::TempDir dir;
    auto path = new_ledger(dir, 10);

    // The log may not grow by more than a few pages: the commit's frames, gathered in memory
    // until its last one, cannot all be written.
    int status = in_child([&] {
        auto db = open_db(path);
        std::signal(SIGXFSZ, SIG_IGN);
        auto log_size = std::filesystem::file_size(path + "-wal");
        rlimit limit {static_cast<rlim_t>(log_size + 16 * 1024), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        std::mt19937 random(4);
        if (!write_transaction(db, random, 100))
            return 3;
        auto committed = db.exec("COMMIT");
        return committed ? 4 : 0;
    });
    EXPECT_EQ(status, 0) << "2: no limit, 3: the writes failed before the commit, 4: the commit reported success";

    auto db = open_db(path);
    EXPECT_EQ(integrity(db), "ok");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM entry").value_or(-1), 10);
    EXPECT_EQ(query_int(db, bad_entries).value_or(-1), 0);
    std::mt19937 random(5);
    ASSERT_OK(write_transaction(db, random, 5));
    ASSERT_OK(db.exec("COMMIT"));
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM entry").value_or(-1), 15);
}

TEST(SqliteFileLayer, AProcessKilledAtAnyMomentKeepsEveryCommitItWasToldOf)
{
    tessarine::testing::TempDir dir;
    auto path = new_ledger(dir);
    std::mt19937 timing(6);
    std::uniform_int_distribution<int> reports_before_kill(5, 60);
    for (int round = 0; round < 6; ++round) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_ends[0]);
            try {
                auto db = open_db(path);
                if (round % 2 == 1)
                    (void)db.exec("PRAGMA cache_size = 8");
                std::mt19937 random(100 + round);
                for (int t = 0;; ++t) {
                    if (!write_transaction(db, random, 1 + t % 40) || !db.exec("COMMIT"))
                        ::_exit(3);
                    auto last = query_int(db, "SELECT max(seq) FROM entry").value_or(-1);
                    if (::write(pipe_ends[1], &last, sizeof last) != sizeof last)
                        ::_exit(4);
                }
            } catch (...) {
                ::_exit(5);
            }
        }
        ::close(pipe_ends[1]);
        std::int64_t told = -1;
        for (int n = reports_before_kill(timing); n > 0; --n) {
            std::int64_t value = 0;
            if (::read(pipe_ends[0], &value, sizeof value) != sizeof value)
                break;
            told = value;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pipe_ends[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << WEXITSTATUS(status);
        ASSERT_GT(told, 0);

        auto db = open_db(path);
        ASSERT_EQ(integrity(db), "ok") << "round " << round;
        auto last = query_int(db, "SELECT coalesce(max(seq), 0) FROM entry").value_or(-1);
        EXPECT_GE(last, told) << "round " << round;
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM entry").value_or(-1), last);
        EXPECT_EQ(query_int(db, bad_entries).value_or(-1), 0);
        EXPECT_EQ(query_int(db, "SELECT sum(balance) FROM account").value_or(-1), accounts * opening_balance);
    }
}

}
}
