// Runs the real `migrate` program in a folder of its own.

#include "support/database_fixture.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;

struct Run {
    int exit_code;
    std::string out;
    std::string err;
};

// The arguments and the variable's value are plain words of the test table, quoted for the shell.
Run run_migrate(const fs::path& cwd, const std::vector<std::string>& args, const std::optional<std::string>& database_path)
{
    std::string command = fmt::format("cd '{}' && ", cwd.string());
    command += database_path ? fmt::format("env DATABASE_PATH='{}' ", *database_path) : "env -u DATABASE_PATH ";
    command += fmt::format("'{}'", (binary_dir() / "apps/desktop/migrate").string());
    for (const auto& arg : args)
        command += fmt::format(" '{}'", arg);
    command += " >stdout.txt 2>stderr.txt";
    int status = std::system(command.c_str());
    Run run {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(cwd / "stdout.txt"), read_file(cwd / "stderr.txt")};
    fs::remove(cwd / "stdout.txt");
    fs::remove(cwd / "stderr.txt");
    return run;
}

std::optional<std::int64_t> recorded_version(const fs::path& file)
{
    auto db = database::open_connection(file.string());
    if (!db)
        return std::nullopt;
    return query_int(*db, "SELECT MAX(version) FROM schema_migrations");
}

TEST(MigrateTool, Cases)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> database_path;
        std::string prepare; // "garbage": a file that is not a database at the expected path
        int exit_code;
        std::string expected_file; // relative to the working folder; empty when none
    };
    const Case cases[] = {
        {"no argument, no variable", {}, std::nullopt, "", 0, "agent.db"},
        {"argument over variable", {"chosen.db", "ignored.db"}, "from-env.db", "", 0, "chosen.db"},
        {"an option-looking argument is a path", {"--help"}, std::nullopt, "", 0, "--help"},
        {"variable with missing folders", {}, "nested/deeper/agent.db", "", 0, "nested/deeper/agent.db"},
        {"empty variable is used as the path", {}, "", "", 1, ""},
        {"a file that is not a database", {"broken.db"}, std::nullopt, "garbage", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.prepare == "garbage")
            write_file(dir / "broken.db", std::string(2048, 'z'));
        auto run = run_migrate(dir.path(), c.args, c.database_path);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.exit_code == 0) {
            auto canonical = fs::canonical(dir / c.expected_file);
            EXPECT_EQ(run.out, "All pending migrations were applied to " + canonical.string() + "\n");
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(recorded_version(canonical), 25);
            // Every connection was closed: the write-ahead log was folded back and removed.
            EXPECT_FALSE(fs::exists(canonical.string() + "-wal"));
            EXPECT_FALSE(fs::exists(dir / "from-env.db"));
            EXPECT_FALSE(fs::exists(dir / "ignored.db"));
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_THAT(run.err, ::testing::StartsWith("Error: "));
            EXPECT_THAT(run.err, ::testing::EndsWith("\n"));
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        }
    }
}

TEST(MigrateTool, ASecondRunAppliesNothingAndSucceeds)
{
    TempDir dir;
    ASSERT_EQ(run_migrate(dir.path(), {"agent.db"}, std::nullopt).exit_code, 0);
    std::string ledger;
    {
        ASSERT_OK_AND_ASSIGN(auto db, database::open_connection((dir / "agent.db").string()));
        ledger = *query_text(db, "SELECT group_concat(version || installed_on || execution_time) FROM schema_migrations");
    }
    auto second = run_migrate(dir.path(), {"agent.db"}, std::nullopt);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "All pending migrations were applied to " + fs::canonical(dir / "agent.db").string() + "\n");
    ASSERT_OK_AND_ASSIGN(auto db, database::open_connection((dir / "agent.db").string()));
    EXPECT_EQ(query_text(db, "SELECT group_concat(version || installed_on || execution_time) FROM schema_migrations"), ledger);
}

TEST(MigrateTool, AFolderThatCannotBeCreatedIsAnError)
{
    TempDir dir;
    write_file(dir / "occupied", "a file where a folder should be");
    auto run = run_migrate(dir.path(), {"occupied/agent.db"}, std::nullopt);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::StartsWith("Error: could not create the folder occupied: "));
}

}
}
