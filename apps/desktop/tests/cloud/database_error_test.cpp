#include "cloud/database_error.hpp"
#include "support/database_fixture.hpp"
#include "support/sqlite.hpp"

namespace tessarine {
namespace {

class DatabaseErrorTextTest : public testing::DatabaseTest { };

TEST_F(DatabaseErrorTextTest, PrefixesTheSqlLayersOwnText)
{
    auto db = lease();
    auto failed = support::sqlite::execute(*db, "UPDATE no_such_table SET x = 1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(cloud::database_error_text(failed.error()), "local database error: " + failed.error().text());
    EXPECT_THAT(cloud::database_error_text(failed.error()), ::testing::HasSubstr("no such table: no_such_table"));

    auto pool_error = database::Error::from(failed.error());
    EXPECT_EQ(cloud::database_error_text(pool_error), "local database error: " + failed.error().text());
}

}
}
