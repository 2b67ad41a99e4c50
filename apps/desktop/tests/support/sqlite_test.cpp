#include "support/sqlite.hpp"
#include "support/test_support.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <optional>

namespace tessarine::support::sqlite {
namespace {

TEST(Sqlite, BindsStepsAndReadsValues)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    ASSERT_OK(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, price REAL, data BLOB)"));
    ASSERT_OK_AND_ASSIGN(auto changed, execute(db, "INSERT INTO t (name, price, data) VALUES (?, ?, ?)",
                                           std::string("gold"), 2350.5, Value(Bytes {1, 2, 3})));
    EXPECT_EQ(changed, 1);
    ASSERT_OK(execute(db, "INSERT INTO t (name, price) VALUES (?, ?)", "silver", std::optional<double> {}));

    ASSERT_OK_AND_ASSIGN(auto stmt, db.prepare("SELECT name, price, data FROM t ORDER BY id"));
    ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
    ASSERT_TRUE(row);
    EXPECT_EQ(stmt.text(0), "gold");
    EXPECT_EQ(stmt.real(1), 2350.5);
    EXPECT_EQ(stmt.blob(2), (Bytes {1, 2, 3}));
    ASSERT_OK_AND_ASSIGN(row, stmt.step());
    ASSERT_TRUE(row);
    EXPECT_EQ(stmt.optional_real(1), std::nullopt);
    ASSERT_OK_AND_ASSIGN(row, stmt.step());
    EXPECT_FALSE(row);
}

TEST(Sqlite, ErrorsCarryTheExtendedCodeAndMessage)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    ASSERT_OK(db.exec("CREATE TABLE t (name TEXT NOT NULL UNIQUE)"));
    ASSERT_OK(execute(db, "INSERT INTO t VALUES (?)", "a"));
    auto dup = execute(db, "INSERT INTO t VALUES (?)", "a");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is_constraint());
    EXPECT_EQ(dup.error().text(), "error returned from database: (code: 2067) UNIQUE constraint failed: t.name");

    auto missing = Connection::open((dir / "no/such/folder/x.db").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "error returned from database: (code: 14) unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    ASSERT_OK(db.exec("CREATE TABLE t (v INTEGER)"));
    {
        ASSERT_OK_AND_ASSIGN(auto tx, Transaction::begin(db));
        ASSERT_OK(execute(db, "INSERT INTO t VALUES (1)"));
    }
    {
        ASSERT_OK_AND_ASSIGN(auto tx, Transaction::begin(db));
        ASSERT_OK(execute(db, "INSERT INTO t VALUES (2)"));
        ASSERT_OK(tx.commit());
    }
    ASSERT_OK_AND_ASSIGN(auto stmt, db.prepare("SELECT group_concat(v) FROM t"));
    ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
    ASSERT_TRUE(row);
    EXPECT_EQ(stmt.text(0), "2");
    EXPECT_FALSE(db.in_transaction());
}

// The values of table t in ascending order, as "1,3".
std::string values_of_t(Connection& db)
{
    auto stmt = db.prepare("SELECT coalesce(group_concat(v), '') FROM (SELECT v FROM t ORDER BY v)");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt ? stmt->text(0) : std::string();
}

// Inside a transaction, a transaction is a savepoint: its rollback takes back its own writes, its
// commit hands them to the outer one, which alone makes them last.
TEST(Sqlite, TransactionInsideATransactionIsASavepoint)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    ASSERT_OK(db.exec("CREATE TABLE t (v INTEGER)"));
    auto values = [&] { return values_of_t(db); };
    {
        ASSERT_OK_AND_ASSIGN(auto outer, Transaction::begin(db));
        ASSERT_OK(execute(db, "INSERT INTO t VALUES (1)"));
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db));
            ASSERT_OK(execute(db, "INSERT INTO t VALUES (2)"));
        }
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db, Transaction::Kind::Deferred));
            ASSERT_OK(execute(db, "INSERT INTO t VALUES (3)"));
            ASSERT_OK(inner.commit());
        }
        EXPECT_TRUE(db.in_transaction());
        EXPECT_EQ(values(), "1,3");
    }
    EXPECT_EQ(values(), "");
    {
        ASSERT_OK_AND_ASSIGN(auto outer, Transaction::begin(db));
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db));
            ASSERT_OK(execute(db, "INSERT INTO t VALUES (4)"));
            ASSERT_OK(inner.commit());
        }
        ASSERT_OK(outer.commit());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(values(), "4");
}

// Under a FlatTransaction a transaction inside the open one is no savepoint: taking it back leaves
// its writes in place and marks the scope spoilt, so the caller takes back the whole; one that
// changed no row (a statement that failed changes none) is taken back without harm. Once the
// scope ends, a transaction inside a transaction is a savepoint again.
TEST(Sqlite, FlatTransactionBeginsNoSavepointsAndTellsWhenAPartIsTakenBack)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    ASSERT_OK(db.exec("CREATE TABLE t (v INTEGER CHECK (v < 100))"));
    auto values = [&] { return values_of_t(db); };
    {
        ASSERT_OK_AND_ASSIGN(auto outer, Transaction::begin(db));
        FlatTransaction flat(db);
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db));
            ASSERT_OK(execute(db, "INSERT INTO t VALUES (1)"));
            ASSERT_OK(inner.commit());
        }
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db, Transaction::Kind::Deferred));
            ASSERT_OK(execute(db, "UPDATE t SET v = 2 WHERE v = 5"));
            EXPECT_FALSE(execute(db, "INSERT INTO t VALUES (100)"));
        }
        EXPECT_FALSE(flat.spoilt());
        EXPECT_EQ(values(), "1");
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db));
            ASSERT_OK(execute(db, "INSERT INTO t VALUES (3)"));
        }
        EXPECT_TRUE(flat.spoilt());
        EXPECT_EQ(values(), "1,3");
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(values(), "");
    {
        ASSERT_OK_AND_ASSIGN(auto outer, Transaction::begin(db));
        {
            FlatTransaction flat(db);
        }
        {
            ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db));
            ASSERT_OK(execute(db, "INSERT INTO t VALUES (4)"));
        }
        ASSERT_OK(execute(db, "INSERT INTO t VALUES (5)"));
        ASSERT_OK(outer.commit());
    }
    EXPECT_EQ(values(), "5");
}

// A statement can make SQLite end the whole transaction (a full disk or a failed allocation
// without a statement journal, a trigger's RAISE(ROLLBACK)). A transaction begun inside it before
// then cannot commit afterwards, flat or a savepoint: its writes are gone, and a step that carried
// on as if they were kept would report as done what was taken back.
TEST(Sqlite, ATransactionInsideOneThatSqliteEndedCannotCommit)
{
    for (bool flat_steps : {false, true}) {
        SCOPED_TRACE(flat_steps ? "flat" : "savepoint");
        tessarine::testing::TempDir dir;
        ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
        ASSERT_OK(db.exec("CREATE TABLE t (v INTEGER);"
                          "CREATE TRIGGER ends_all BEFORE INSERT ON t WHEN NEW.v = 13 BEGIN SELECT RAISE(ROLLBACK, 'ended'); END"));
        ASSERT_OK_AND_ASSIGN(auto outer, Transaction::begin(db));
        std::optional<FlatTransaction> flat;
        if (flat_steps)
            flat.emplace(db);
        ASSERT_OK_AND_ASSIGN(auto inner, Transaction::begin(db));
        ASSERT_OK(execute(db, "INSERT INTO t VALUES (1)"));
        EXPECT_FALSE(execute(db, "INSERT INTO t VALUES (13)"));
        ASSERT_FALSE(db.in_transaction());
        EXPECT_FALSE(inner.commit());
        EXPECT_EQ(values_of_t(db), "");
    }
}

// Statements compiled by the connection right now, in use or kept for reuse.
int compiled_statements(const Connection& db)
{
    int count = 0;
    for (auto* stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt; stmt = sqlite3_next_stmt(db.handle(), stmt))
        ++count;
    return count;
}

TEST(Sqlite, AStatementIsCompiledOncePerTextAndComesBackResetAndUnbound)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    constexpr std::string_view echo = "SELECT ?1, 'x'";
    {
        ASSERT_OK_AND_ASSIGN(auto stmt, db.prepare(echo));
        ASSERT_OK(stmt.bind(1, 7));
        ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
        ASSERT_TRUE(row);
        EXPECT_EQ(stmt.int64(0), 7);
    }
    {
        // The same compiled statement, without the earlier binding and from its first row again.
        ASSERT_OK_AND_ASSIGN(auto stmt, db.prepare(echo));
        EXPECT_EQ(compiled_statements(db), 1);
        ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
        ASSERT_TRUE(row);
        EXPECT_TRUE(stmt.is_null(0));

        // The same text again while the first is in use: a copy of its own, each with its own rows.
        ASSERT_OK_AND_ASSIGN(auto second, db.prepare(echo));
        ASSERT_OK(second.bind(1, "other"));
        ASSERT_OK_AND_ASSIGN(row, second.step());
        ASSERT_TRUE(row);
        EXPECT_EQ(second.text(0), "other");
        EXPECT_TRUE(stmt.is_null(0));
        EXPECT_EQ(compiled_statements(db), 2);
    }
    ASSERT_OK(execute(db, echo, 1));
    EXPECT_EQ(compiled_statements(db), 2);
}

TEST(Sqlite, AKeptStatementFollowsSchemaChangesAndOutlivesItsConnectionSafely)
{
    tessarine::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open((dir / "t.db").string()));
    ASSERT_OK(db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
    {
        ASSERT_OK_AND_ASSIGN(auto stmt, db.prepare("SELECT * FROM t"));
        EXPECT_EQ(stmt.column_count(), 1);
    }
    ASSERT_OK(db.exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'new'"));
    {
        ASSERT_OK_AND_ASSIGN(auto stmt, db.prepare("SELECT * FROM t"));
        ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
        ASSERT_TRUE(row);
        ASSERT_EQ(stmt.column_count(), 2);
        EXPECT_EQ(stmt.text(1), "new");
    }

    // A statement that ends after its connection finalizes itself and closes the handle then.
    std::optional<Connection> owner(std::move(db));
    ASSERT_OK_AND_ASSIGN(auto stmt, owner->prepare("SELECT a FROM t"));
    owner.reset();
    ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
    EXPECT_TRUE(row);
}

TEST(Sqlite, AStatementLeftBetweenRowsDoesNotHoldItsSnapshot)
{
    tessarine::testing::TempDir dir;
    auto path = (dir / "t.db").string();
    ASSERT_OK_AND_ASSIGN(auto reader, Connection::open(path));
    ASSERT_OK_AND_ASSIGN(auto writer, Connection::open(path));
    ASSERT_OK(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)"));
    {
        ASSERT_OK_AND_ASSIGN(auto stmt, reader.prepare("SELECT v FROM t"));
        ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
        ASSERT_TRUE(row);
    }
    ASSERT_OK(execute(writer, "INSERT INTO t VALUES (3)"));
    // A full checkpoint cannot finish while a reader still stands on an older snapshot.
    ASSERT_OK_AND_ASSIGN(auto checkpoint, writer.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_OK_AND_ASSIGN(bool row, checkpoint.step());
    ASSERT_TRUE(row);
    EXPECT_EQ(checkpoint.int64(0), 0) << "the checkpoint was blocked";
    EXPECT_FALSE(reader.in_transaction());
}

TEST(Sqlite, AnErrorThatMakesTheConnectionUnusableMarksIt)
{
    tessarine::testing::TempDir dir;
    auto path = dir / "t.db";
    ASSERT_OK_AND_ASSIGN(auto db, Connection::open(path.string()));
    ASSERT_OK(db.exec("CREATE TABLE t (v INTEGER)"));
    auto duplicate = db.exec("CREATE TABLE t (v INTEGER)");
    ASSERT_FALSE(duplicate);
    EXPECT_FALSE(db.is_broken()) << "an ordinary error leaves the connection usable";

    std::filesystem::rename(path, dir / "moved.db");
    auto write = execute(db, "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, SQLITE_READONLY_DBMOVED);
    EXPECT_TRUE(db.is_broken());
}

}
}
