// Runs the real `migrate` program in a folder of its own.

#include "support/database_fixture.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;

// What one run left behind: the exit code, or -1 when the shell did not exit normally, and both
// output streams as whole text.
struct Run {
    int exit_code;
    std::string out;
    std::string err;
};

// The arguments and the variable's value are plain words of the test table, quoted for the shell.
Run run_migrate(const fs::path& cwd, const std::vector<std::string>& args, const std::optional<std::string>& database_path)
{
    // Changing folder first makes relative database paths land in cwd, and && keeps the program
    // from starting elsewhere if that fails.
    std::string command = fmt::format("cd '{}' && ", cwd.string());
    // An unset variable and an empty one are different cases: nullopt removes even a value
    // inherited from the test process, while an empty string is passed on as an empty value.
    command += database_path ? fmt::format("env DATABASE_PATH='{}' ", *database_path) : "env -u DATABASE_PATH ";
    command += fmt::format("'{}'", (binary_dir() / "apps/desktop/migrate").string());
    for (const auto& arg : args)
        command += fmt::format(" '{}'", arg);
    command += " >stdout.txt 2>stderr.txt";
    int status = std::system(command.c_str());
    // Braced initializers run from left to right, and both files are read here before they are
    // removed below.
    Run run {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(cwd / "stdout.txt"), read_file(cwd / "stderr.txt")};
    fs::remove(cwd / "stdout.txt");
    fs::remove(cwd / "stderr.txt");
    return run;
}

// Gives the highest version in the ledger, or nullopt when the file cannot be opened.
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
        // The content lacks the header of a SQLite file, and the name matches the argument of the
        // one case that asks for it.
        if (c.prepare == "garbage")
            write_file(dir / "broken.db", std::string(2048, 'z'));
        auto run = run_migrate(dir.path(), c.args, c.database_path);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.exit_code == 0) {
            // canonical throws when the path does not exist, so a file the tool did not make ends
            // the test here, before recorded_version could create an empty one by opening it.
            auto canonical = fs::canonical(dir / c.expected_file);
            EXPECT_EQ(run.out, "All pending migrations were applied to " + canonical.string() + "\n");
            EXPECT_EQ(run.err, "");
            // 27 is the number of the last shipped migration; it has to grow with each new script.
            EXPECT_EQ(recorded_version(canonical), 27);
            // Every connection was closed: the write-ahead log was folded back and removed.
            EXPECT_FALSE(fs::exists(canonical.string() + "-wal"));
            // Holds for every successful case, but matters for the second: the argument wins over
            // the variable, and a second argument is not used at all.
            EXPECT_FALSE(fs::exists(dir / "from-env.db"));
            EXPECT_FALSE(fs::exists(dir / "ignored.db"));
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_THAT(run.err, ::testing::StartsWith("Error: "));
            EXPECT_THAT(run.err, ::testing::EndsWith("\n"));
            // Together with the ending above, one newline means the whole error is a single line.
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
        // Joins version, install time and run time of each row into one text, so a migration
        // recorded anew would show up as a difference.
        ledger = *query_text(db, "SELECT group_concat(version || installed_on || execution_time) FROM schema_migrations");
    }
    auto second = run_migrate(dir.path(), {"agent.db"}, std::nullopt);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "All pending migrations were applied to " + fs::canonical(dir / "agent.db").string() + "\n");
    ASSERT_OK_AND_ASSIGN(auto db, database::open_connection((dir / "agent.db").string()));
    // Compares an optional with a string, so a missing result counts as a difference too.
    EXPECT_EQ(query_text(db, "SELECT group_concat(version || installed_on || execution_time) FROM schema_migrations"), ledger);
}

// The agent's open repairs the ledger of an upgraded database after it has answered; the tool does
// the whole repair before it says it is done, and says so when the repair fails.
TEST(MigrateTool, TheRepairOfTheTradeLedgerEndsBeforeTheToolDoes)
{
    TempDir dir;
    auto file = (dir / "agent.db").string();
    ASSERT_EQ(run_migrate(dir.path(), {"agent.db"}, std::nullopt).exit_code, 0);
    {
        // A filled entry without its ledger row, as an older build left it.
        ASSERT_OK_AND_ASSIGN(auto db, database::open_connection(file));
        // Without the settings marker the repair counts as not yet done. The rows form one chain
        // for it to follow: message m1, signal s1, command cmd-1 and a result with ticket 12345.
        // The trigger then aborts any insert into signal_trade_commands, which makes the repair
        // fail at a known point.
        exec_sql(db, R"sql(
DELETE FROM agent_settings WHERE key = 'trade_ledger_backfilled';
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5');
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at, source_type)
VALUES ('m1', 'discord:default', 'chan', '42', 'BUY XAUUSD', 'PARSED', 't1', 't1', 't1', 't9', 'DISCORD');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('cmd-1', 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't1');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id, routed_at)
VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 't1', 'QUEUED', 'cmd-1', 't1');
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
VALUES ('cmd-1', 'term-1', '{"positionTicket":12345}', 't2');
CREATE TRIGGER stop_links BEFORE INSERT ON signal_trade_commands BEGIN SELECT RAISE(ABORT, 'no room for links'); END;
)sql");
    }
    // The migrations were all applied by the first run, so the trigger's text in the error shows
    // that the repair itself was reached and its failure passed on.
    auto failed = run_migrate(dir.path(), {"agent.db"}, std::nullopt);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_THAT(failed.err, ::testing::AllOf(::testing::StartsWith("Error: "), ::testing::HasSubstr("no room for links")));

    {
        ASSERT_OK_AND_ASSIGN(auto db, database::open_connection(file));
        exec_sql(db, "DROP TRIGGER stop_links");
    }
    // The failed run must leave the repair open to another try: with the trigger gone, the same
    // command has to finish it.
    EXPECT_EQ(run_migrate(dir.path(), {"agent.db"}, std::nullopt).exit_code, 0);
    ASSERT_OK_AND_ASSIGN(auto db, database::open_connection(file));
    // The signal id comes from normalized_signals and the ticket from positionTicket in the
    // result's JSON, joined here as s1:12345.
    EXPECT_EQ(query_text(db, "SELECT signal_id || ':' || position_ticket FROM signal_trades"), "s1:12345");
    EXPECT_EQ(query_text(db, "SELECT value_json FROM agent_settings WHERE key = 'trade_ledger_backfilled'"), "1");
}

TEST(MigrateTool, AFolderThatCannotBeCreatedIsAnError)
{
    TempDir dir;
    // A plain file already holds the name, so no folder can be made there.
    write_file(dir / "occupied", "a file where a folder should be");
    auto run = run_migrate(dir.path(), {"occupied/agent.db"}, std::nullopt);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // The folder is named as it was given, relative to the working folder. What follows the colon
    // is left unchecked, so the reason may be worded differently from one system to another.
    EXPECT_THAT(run.err, ::testing::StartsWith("Error: could not create the folder occupied: "));
}

}
}
