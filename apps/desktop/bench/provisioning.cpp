// Discovery with connector status over three Wine prefixes holding twenty MetaTrader 5 terminals
// (installed ones with registry entries and data folders, portable ones, some with the connector
// recorded in the database). The target is under 200 ms per call.

#include "connectors/local/provisioning/provisioning.hpp"
#include "database.hpp"
#include "runtime.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using namespace tessarine;
using namespace tessarine::connectors::local;
namespace fs = std::filesystem;

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// that closes at the end of its statement, so the bytes are written out before the caller goes on.
void write(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Puts the byte order mark FF FE first and a zero byte after each character, so "C:" becomes FF FE
// 43 00 3A 00. This is right for ASCII input only.
std::string utf16le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Owns a temporary home folder with the prefixes and the database in it. The constructor also
// points HOME there and clears two variables for the whole process, so the user's own prefixes
// stay out of the search by those routes.
class Machine {
public:
    Machine()
    {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable string, and
        // it holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "tessarine-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_home = pattern;
        ::setenv("HOME", m_home.c_str(), 1);
        ::unsetenv("WINEPREFIX");
        ::unsetenv("METATRADER_WINE_PREFIXES");
        auto pool = database::connect((m_home / "agent.db").string());
        if (!pool)
            throw std::runtime_error(pool.error().text());
        m_pool.emplace(std::move(*pool));

        // Counts across the prefixes, which get 7, 7 and 6 terminals. It also makes names and data
        // folders unique over the whole machine.
        int made = 0;
        for (int p = 0; p < 3; ++p) {
            auto prefix = m_home / fmt::format("prefix-{}", p);
            fs::create_directories(prefix / "dosdevices");
            // The target is relative to the link's own folder, so it leads to the prefix's
            // drive_c. That folder appears only with the first write below; a symlink may be made
            // before its target.
            fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
            std::string registry = "WINE REGISTRY Version 2\n";
            for (int t = 0; t < 7 && made < 20; ++t, ++made) {
                auto name = fmt::format("MetaTrader 5 Broker {}", made);
                auto folder = prefix / "drive_c/Program Files" / name;
                write(folder / "terminal64.exe", "MZ");
                fs::path data;
                // Positions 2 and 5 of each prefix are portable, which makes 6 portable terminals
                // and 14 installed ones.
                if (t % 3 == 2) {
                    data = folder; // portable
                    fs::create_directories(data / "MQL5");
                } else {
                    data = prefix / "drive_c/users/trader/AppData/Roaming/MetaQuotes/Terminal" / fmt::format("{:032X}", made);
                    fs::create_directories(data / "MQL5/Profiles/Charts/Default");
                    // The data folder's name is only a padded number, so this file is what ties it
                    // to its program folder.
                    write(data / "origin.txt", utf16le("C:\\Program Files\\" + name));
                    // Four backslashes in the source become two in the file, the escaped form of
                    // one in Wine's registry text. Portable terminals add no entry.
                    registry += fmt::format("\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\{}] 1700000000\n"
                                            "\"DisplayName\"=\"{}\"\n\"InstallLocation\"=\"C:\\\\Program Files\\\\{}\"\n",
                        name, name, name);
                }
                write(data / "MQL5/Experts/Mirelock/Corvalent.mq5", std::string(40000, 'x'));
                // Even numbers 0 to 18 are recorded, so 10 of the 20 terminals have a database
                // row.
                if (made % 2 == 0)
                    record_installation(data, made);
            }
            write(prefix / "system.reg", registry);
            write(prefix / "user.reg", "WINE REGISTRY Version 2\n");
        }
    }
    ~Machine()
    {
        // The database is closed before the folder that holds its files is deleted.
        m_pool->close();
        fs::remove_all(m_home);
    }
    const database::Pool& pool() const { return *m_pool; }

private:
    void record_installation(const fs::path& data, int n)
    {
        auto lease = m_pool->acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        auto now = support::format_sql_time(support::utc_now());
        auto id = fmt::format("inst-{}", n);
        auto done = support::sqlite::execute(lease->connection(),
            "INSERT INTO terminal_installations (installation_id, platform, executable_path, data_path, display_name, portable, "
            "installed_ea_version, installed_ea_hash, wizard_step, created_at, updated_at) "
            "VALUES (?, 'MT5_LOCAL', 'x', ?, 'T', 0, '0.9.1', 'hash', 'CONNECTED', ?, ?)",
            id, data.string(), now, now);
        if (!done)
            throw std::runtime_error(done.error().text());
    }

    fs::path m_home;
    // Empty until the constructor has connected; pool() and record_installation dereference it
    // without a check.
    std::optional<database::Pool> m_pool;
};

void BM_ConnectionStatusTwentyTerminals(benchmark::State& state)
{
    Machine machine;
    // Declared after the machine, so it is destroyed first, while the pool its tasks use is still
    // open.
    runtime::Runtime runtime(2);
    std::size_t found = 0;
    for (auto _ : state) {
        auto result = runtime.block_on(provisioning::connection_status(platform::Mt5Platform::instance(), std::nullopt, machine.pool()));
        if (!result)
            throw std::runtime_error(result.error().text());
        found = result->size();
        benchmark::DoNotOptimize(found);
    }
    // Reports what the last call found, so a figure other than 20 shows that the timing covers a
    // different amount of work.
    state.counters["terminals"] = static_cast<double>(found);
}
// With a fixed count the function runs once, so the folder tree is built a single time for the 20
// calls.
BENCHMARK(BM_ConnectionStatusTwentyTerminals)->Unit(benchmark::kMillisecond)->Iterations(20);

}

BENCHMARK_MAIN();
