#include "support/sqlite.hpp"
#include "support/test_support.hpp"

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

}
}
