// Costs that must stay flat as a trader's history grows, beside the hot path they share:
//  - 16 terminals polling while 10,000 commands wait for a terminal that is offline, and the time
//    from QUEUED_FOR_EA to a polling connector with that backlog;
//  - the activity list over 100,000 commands (the overdue sweep runs first);
//  - opening a database with 1,000,000 signals: the first open after an upgrade from a build before
//    the trade ledger (the ledger rebuilt), every open after it, and the first open after an upgrade
//    from a build that kept the ledger but repaired it at every open (nothing to add, the repairs
//    not yet recorded); the first of them again with random UUIDs for ids, as real histories have
//    them, in place of numbered ones, and again in a process of its own, as a real start has it;
//    each timed up to the pool open and usable, as a start has it, and the close that follows
//    apart: the last connection closed copies the write-ahead log of the repairs (hundreds of
//    megabytes) into the file, which a start never waits for (the agent keeps its pool open, and
//    the background checkpoint copies the log while it runs);
//  - a chat message to QUEUED_FOR_EA, with one destination and with 16: back to back, and with 16
//    spaced as a trader's channels post them, each after the background checkpoint has copied the
//    write-ahead log, so that its commit starts the log over.
//  - with 100,000 and with 1,000,000 of everything (messages of one channel, their signals and
//    trades, commands and results, delivered outbox events): what runs per connector report (a
//    position closed, a pending order filled), per management reply (is the replied message an
//    entry), per catch-up of a channel (the newest stored message), per purge, inbox delete or
//    clearing (the messages on live trades' reply chains), once per start (signals left
//    unrouted), per screen open (the signal inbox, the local data summary, the sync health), the
//    full resync, and clearing local history.
// Every figure goes into one table under its JSON key; the last line printed is that table as one
// JSON object, with the 1-minute load average of the machine. Another figure is one more entry in
// `figures` and one more `measure` in main. `--only key,key` measures the named figures alone.

#include "agent_road.hpp"
#include "app/activity.hpp"
#include "app/answers.hpp"
#include "maintenance.hpp"
#include "resync.hpp"
#include "routing/local.hpp"
#include "routing/management.hpp"
#include "routing/router.hpp"
#include "signals/store.hpp"
#include "signals/trade_results.hpp"
#include "sources/registry.hpp"
#include "trading_history.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace tessarine;
using namespace tessarine::bench::road;

constexpr int backlog_commands = 10'000;
constexpr int backlog_messages = 500;
constexpr int one_destination_messages = 2000;
constexpr int sixteen_destination_messages = 300;
// Longer than the background checkpoint's interval of one second.
constexpr auto spaced_message_pause = std::chrono::milliseconds(1100);
constexpr int spaced_messages = 30;
constexpr int activity_rows = 100'000;
constexpr int activity_queued = 10'000;
constexpr int open_signals = 1'000'000;

// The JSON keys of the last line, in its order.
const std::vector<std::string> figure_keys = {
    "polls_per_s_16_backlog_10k",
    "queued_to_connector_p50_us_backlog_10k",
    "activity_100k_ms",
    "db_open_1m_ms",
    "first_open_after_upgrade_1m_ms",
    "first_open_repair_done_1m_ms",
    "first_start_setup_1m_ms",
    "first_open_after_upgrade_1m_random_ids_ms",
    "first_open_after_upgrade_1m_ledger_kept_ms",
    "first_open_after_upgrade_1m_new_process_ms",
    "first_open_repair_done_1m_new_process_ms",
    "first_start_setup_1m_new_process_ms",
    "first_open_after_upgrade_1m_close_ms",
    "first_open_after_upgrade_1m_new_process_close_ms",
    "message_to_queued_p50_us",
    "message_to_queued_16_p50_us",
    "message_to_queued_16_1s_apart_p50_us",
};

// The figures of each history size, suffixed with the size.
const std::vector<std::string> growth_keys = {
    "trade_closed_by_ticket_us",
    "pending_order_filled_us",
    "reply_target_check_us",
    "live_reply_chain_us",
    "catch_up_newest_stored_us",
    "stranded_signals_scan_us",
    "signal_inbox_ms",
    "local_data_summary_ms",
    "sync_health_us",
    "full_resync_ms",
    "clear_local_history_ms",
};
const std::vector<std::pair<int, std::string>> growth_sizes = {{100'000, "100k"}, {1'000'000, "1m"}};

// "sync_health_us" of the 1m history is "sync_health_1m_us".
std::string growth_key(std::string_view name, std::string_view size)
{
    auto unit = name.rfind('_');
    return fmt::format("{}_{}{}", name.substr(0, unit), size, name.substr(unit));
}

std::map<std::string, double> figures;
std::vector<std::string> only;

bool wanted(std::initializer_list<std::string_view> keys)
{
    if (only.empty())
        return true;
    return std::ranges::any_of(keys, [](auto key) { return std::ranges::find(only, key) != only.end(); });
}

void record(const std::string& key, double value, std::string_view unit_text)
{
    figures[key] = value;
    fmt::print("{}: {:.1f} {}\n", key, value, unit_text);
    std::fflush(stdout);
}

double load_average()
{
    std::ifstream file("/proc/loadavg");
    double one = -1;
    file >> one;
    return one;
}

double ms_since(Steady::time_point start) { return std::chrono::duration<double, std::milli>(Steady::now() - start).count(); }

// Commands that wait for a terminal that never polls, expiring long after the benchmark.
void queue_backlog(const database::Pool& pool, int count)
{
    bench::exec_or_throw(pool, fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
SELECT printf('b%07d-0000-4000-8000-000000000000', i), 2, 'acc', 'offline-terminal', 'CLOSE_ALL', 'QUEUED_FOR_EA',
       '{{"action":"CLOSE_ALL","payload":{{"expires_at":"2999-01-01T00:00:00Z"}}}}',
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')
FROM n
)sql",
                                         count));
}

// A command committed as QUEUED_FOR_EA for the first terminal, one at a time, until its connector,
// polling as fast as it can, holds it.
std::vector<double> queued_to_connector_us(Agent& agent)
{
    const auto& terminal = agent.terminals.front();
    std::atomic<bool> polling = true;
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, Steady::time_point> received;
    std::thread poller([&] {
        bench::LoopbackClient client(agent.port);
        while (polling) {
            auto id = client.poll(terminal.token);
            if (id.empty())
                continue;
            auto now = Steady::now();
            client.acknowledge(terminal.token, id);
            std::lock_guard lock(mutex);
            received.emplace(id, now);
            arrived.notify_all();
        }
    });
    auto lease = agent.pool.acquire();
    if (!lease)
        abort_with(lease.error().text());
    std::vector<double> us;
    for (int i = 0; i < backlog_messages; ++i) {
        auto id = support::new_uuid_text();
        auto payload = fmt::format(R"({{"action":"CLOSE_ALL","payload":{{"command_id":"{}","account_id":"{}","terminal_id":"{}",)"
                                   R"("issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z","allowed_slippage_points":20}}}})",
            id, support::new_uuid_text(), terminal.id);
        auto queued = Steady::now();
        run(**lease,
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
            "VALUES (?, 2, 'acc', ?, 'CLOSE_ALL', 'QUEUED_FOR_EA', ?, ?)",
            id, terminal.id, payload, support::format_sql_time(support::utc_now()));
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.contains(id); }))
            abort_with(fmt::format("command {} never reached the connector", i));
        us.push_back(std::chrono::duration<double, std::micro>(received[id] - queued).count());
    }
    polling = false;
    poller.join();
    return us;
}

// Message to QUEUED_FOR_EA with an empty queue, then with the backlog: QUEUED_FOR_EA to the
// connector of the first terminal, and the 16 terminals' poll rate.
void measure_road()
{
    if (!wanted({"message_to_queued_p50_us", "message_to_queued_16_p50_us", "message_to_queued_16_1s_apart_p50_us",
            "queued_to_connector_p50_us_backlog_10k", "polls_per_s_16_backlog_10k"}))
        return;
    Agent agent;
    std::uint64_t next_message = 1;
    if (wanted({"message_to_queued_p50_us"})) {
        auto one = drive_messages(agent, 1, one_destination_messages, false, next_message);
        record("message_to_queued_p50_us", percentile(one.to_queued_us, 0.5), "us");
    }
    if (wanted({"message_to_queued_16_p50_us"})) {
        auto sixteen = drive_messages(agent, terminal_count, sixteen_destination_messages, false, next_message);
        record("message_to_queued_16_p50_us", percentile(sixteen.to_queued_us, 0.5), "us");
    }
    if (wanted({"message_to_queued_16_1s_apart_p50_us"})) {
        // Back to back, the checkpoint never catches up and every commit appends to the log; a
        // commit that starts the log over also syncs the log's new header to disk.
        auto spaced = drive_messages(agent, terminal_count, spaced_messages, false, next_message, spaced_message_pause);
        record("message_to_queued_16_1s_apart_p50_us", percentile(spaced.to_queued_us, 0.5),
            fmt::format("us (median of {}, {} ms apart)", spaced_messages, spaced_message_pause.count()));
    }
    if (!wanted({"queued_to_connector_p50_us_backlog_10k", "polls_per_s_16_backlog_10k"}))
        return;
    queue_backlog(agent.pool, backlog_commands);
    if (wanted({"queued_to_connector_p50_us_backlog_10k"}))
        record("queued_to_connector_p50_us_backlog_10k", percentile(queued_to_connector_us(agent), 0.5), "us");
    if (wanted({"polls_per_s_16_backlog_10k"}))
        record("polls_per_s_16_backlog_10k", polls_per_second(agent), "polls/s");
}

// The window's activity list over a long history, a tenth of it still queued for a terminal.
void measure_activity()
{
    if (!wanted({"activity_100k_ms"}))
        return;
    bench::ScratchDir dir;
    auto pool = bench::connect_or_throw(dir.file("activity.db"));
    bench::exec_or_throw(pool, fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 15)
INSERT INTO terminal_instances (id, destination_type, display_name) SELECT 'term-' || i, 'MT5_LOCAL', 'MT5' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at,
                      completed_at)
SELECT printf('a%07d-0000-4000-8000-000000000000', i), 2, 'acc', 'term-' || (i % 16), 'OPEN_POSITION', 'FILLED',
       '{{"action":"OPEN_POSITION","payload":{{"symbol":"EURUSD","volume":0.1,"expires_at":"2026-01-01T00:00:00Z"}}}}',
       strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || i || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || (i + 1) || ' seconds')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
SELECT printf('a%07d-0000-4000-8000-000000000000', i), 'term-' || (i % 16), '{{"positionTicket":' || i || '}}', 't' FROM n;
COMMIT;
)sql",
                             activity_rows - activity_queued));
    queue_backlog(pool, activity_queued);
    auto lease = pool.acquire();
    if (!lease)
        abort_with(lease.error().text());
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        auto start = Steady::now();
        auto items = app::activity::expire_and_load_activity(pool, **lease, support::utc_now());
        ms.push_back(ms_since(start));
        if (!items || items->empty())
            abort_with("the activity list did not load");
    }
    record("activity_100k_ms", percentile(ms, 0.5), "ms (median of 50)");
}

// As an earlier build left the database: no record of the repairs, none of the indexes added since.
void as_before_upgrade(const std::string& path)
{
    auto db = database::open_connection(path);
    if (!db)
        abort_with(db.error().text());
    bench::exec_or_throw(*db, "DELETE FROM agent_settings WHERE key = 'trade_ledger_backfilled';"
                              "DROP INDEX IF EXISTS idx_commands_queued_expiry;"
                              "DROP INDEX IF EXISTS idx_signal_trades_unfilled_order;"
                              "DROP INDEX IF EXISTS idx_source_messages_newest;"
                              "DROP INDEX IF EXISTS idx_normalized_signals_review_only;"
                              "PRAGMA wal_checkpoint(TRUNCATE)");
}

// A database of a million routed, filled entries without their ledger rows, as a build before the
// trade ledger left it, its ids numbered or random; answers its path inside `dir`.
// The sources' account rows that set-up records at every start.
struct StartUpAccount {
    std::string id;
    sources::SourceType type;
    std::string session_directory;
};
const std::vector<StartUpAccount> start_up_accounts = {
    {"telegram:default", sources::SourceType::Telegram, "/home/trader/.local/share/tessarine/telegram/default/tdlib"},
    {"discord:default", sources::SourceType::Discord, "/home/trader/.local/share/tessarine/discord/default"},
};

std::string upgraded_history(const bench::ScratchDir& dir, bench::HistoryIds ids)
{
    auto path = dir.file(ids == bench::HistoryIds::random ? "history-random-ids.db" : "history.db");
    auto start = Steady::now();
    bench::fill_trading_history(path, open_signals, ids);
    fmt::print("  built a database of {} signals{} in {:.1f} s\n", open_signals,
        ids == bench::HistoryIds::random ? " with random ids" : "", ms_since(start) / 1000);
    as_before_upgrade(path);
    // The sources' account rows as the agent's last run left them.
    auto db = database::open_connection(path);
    if (!db)
        abort_with(db.error().text());
    for (const auto& account : start_up_accounts) {
        if (auto recorded = sources::record_source_account(*db, account.id, account.type, account.session_directory); !recorded)
            abort_with(recorded.error().text());
    }
    return path;
}

// What a process of its own started with `--open-once` prints before its figures.
constexpr std::string_view setup_prefix = "set-up ms: ";
constexpr std::string_view open_once_prefix = "open once ms: ";
constexpr std::string_view repaired_prefix = "repair done ms: ";
constexpr std::string_view close_prefix = "close ms: ";

struct OpenAndClose {
    // Until the open answers and start-up goes on, the repair of the ledger running on.
    double open_ms = 0;
    // Until that repair has committed, from the start of the open.
    double repaired_ms = 0;
    double close_ms = 0;
    // Until set-up's database steps after the open have ended too: the sources' account rows.
    double setup_ms = 0;
};

// Opens `path`, waits for the repair it began and closes it: the open ends with the pool open and
// usable, as a start has it.
OpenAndClose open_and_close(const std::string& path)
{
    auto start = Steady::now();
    auto pool = database::connect(path);
    if (!pool)
        abort_with(pool.error().text());
    OpenAndClose taken {ms_since(start)};
    for (const auto& account : start_up_accounts) {
        auto recorded = pool->run([&](database::Connection& db) {
            return sources::record_source_account(db, account.id, account.type, account.session_directory);
        });
        if (!recorded)
            abort_with(recorded.error().text());
    }
    taken.setup_ms = ms_since(start);
    if (auto repaired = pool->repaired(); !repaired)
        abort_with(repaired.error().text());
    taken.repaired_ms = ms_since(start);
    start = Steady::now();
    pool->close();
    taken.close_ms = ms_since(start);
    return taken;
}

// Opens `path` once and prints how long it, its repair and its close took; run in a process of its own.
int open_once(const std::string& path)
{
    auto taken = open_and_close(path);
    fmt::print("{}{:.1f}\n{}{:.1f}\n{}{:.1f}\n{}{:.1f}\n", open_once_prefix, taken.open_ms, setup_prefix, taken.setup_ms,
        repaired_prefix, taken.repaired_ms, close_prefix, taken.close_ms);
    return 0;
}

// The first open of `path` in a process of its own, as a real start has it: the benchmark's own
// heap, grown and faulted in by the history it has just built, would hide the page faults of the
// repairs' caches and sorts.
OpenAndClose first_open_in_new_process(const std::string& path)
{
    int out[2];
    if (pipe(out) != 0)
        abort_with("no pipe for the process of the first open");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe";
    std::string flag = "--open-once";
    std::string file = path;
    char* args[] = {self.data(), flag.data(), file.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n = 0; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        abort_with("the first open in a process of its own failed");
    auto figure = [&](std::string_view prefix) {
        auto at = text.rfind(prefix);
        if (at == std::string::npos)
            abort_with("the process of the first open printed no figure");
        return std::stod(text.substr(at + prefix.size()));
    };
    return {figure(open_once_prefix), figure(repaired_prefix), figure(close_prefix), figure(setup_prefix)};
}

// The first open rebuilds the ledger, the opens after it read one row.
void measure_open()
{
    if (wanted({"first_open_after_upgrade_1m_ms", "first_open_repair_done_1m_ms", "first_start_setup_1m_ms", "first_open_after_upgrade_1m_close_ms",
            "db_open_1m_ms", "first_open_after_upgrade_1m_ledger_kept_ms", "first_open_after_upgrade_1m_new_process_ms",
            "first_open_repair_done_1m_new_process_ms", "first_start_setup_1m_new_process_ms",
            "first_open_after_upgrade_1m_new_process_close_ms"})) {
        bench::ScratchDir dir;
        auto path = upgraded_history(dir, bench::HistoryIds::numbered);
        if (wanted({"first_open_after_upgrade_1m_new_process_ms", "first_open_repair_done_1m_new_process_ms",
                "first_start_setup_1m_new_process_ms", "first_open_after_upgrade_1m_new_process_close_ms"})) {
            auto copy = dir.file("history-copy.db");
            std::filesystem::copy_file(path, copy);
            auto taken = first_open_in_new_process(copy);
            record("first_open_after_upgrade_1m_new_process_ms", taken.open_ms, "ms (until start-up goes on)");
            record("first_start_setup_1m_new_process_ms", taken.setup_ms,
                "ms (until set-up's database steps have ended: the open and the sources' account rows)");
            record("first_open_repair_done_1m_new_process_ms", taken.repaired_ms, "ms (until the ledger's repair committed)");
            record("first_open_after_upgrade_1m_new_process_close_ms", taken.close_ms, "ms (its close)");
        }
        auto taken = open_and_close(path);
        record("first_open_after_upgrade_1m_ms", taken.open_ms, "ms (until start-up goes on)");
        record("first_start_setup_1m_ms", taken.setup_ms,
            "ms (until set-up's database steps have ended: the open and the sources' account rows)");
        record("first_open_repair_done_1m_ms", taken.repaired_ms, "ms (until the ledger's repair committed)");
        record("first_open_after_upgrade_1m_close_ms", taken.close_ms, "ms (its close)");
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            auto start = Steady::now();
            auto pool = bench::connect_or_throw(path);
            ms.push_back(ms_since(start));
            pool.close();
        }
        record("db_open_1m_ms", percentile(ms, 0.5), "ms (median of 5)");
        if (wanted({"first_open_after_upgrade_1m_ledger_kept_ms"})) {
            as_before_upgrade(path);
            record("first_open_after_upgrade_1m_ledger_kept_ms", open_and_close(path).repaired_ms,
                "ms (until the ledger's repair committed)");
        }
    }
    if (wanted({"first_open_after_upgrade_1m_random_ids_ms"})) {
        bench::ScratchDir dir;
        auto path = upgraded_history(dir, bench::HistoryIds::random);
        record("first_open_after_upgrade_1m_random_ids_ms", open_and_close(path).repaired_ms,
            "ms (until the ledger's repair committed)");
    }
}

template<typename Step>
double median_of(int runs, Step&& step, std::chrono::duration<double, std::micro> unit)
{
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
        auto start = Steady::now();
        step();
        took.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count() / unit.count());
    }
    return percentile(took, 0.5);
}

template<typename T, typename E>
void check(const std::expected<T, E>& done, std::string_view what)
{
    if (!done)
        abort_with(fmt::format("{}: {}", what, done.error().text()));
}

// A long history: the trading history of `count` signals, its ledger rebuilt at the next open,
// every trade closed but the five newest, routing on, and as many delivered outbox events.
void fill_growth_history(const std::string& path, int count)
{
    bench::fill_trading_history(path, count);
    {
        // The history was written after the first open had recorded its empty ledger as rebuilt.
        auto db = database::open_connection(path);
        if (!db)
            abort_with(db.error().text());
        bench::exec_or_throw(*db, fmt::format("DELETE FROM agent_settings WHERE key = '{}'", database::backfills_done_key));
    }
    auto pool = bench::connect_or_throw(path);
    bench::exec_or_throw(pool, fmt::format(R"sql(
BEGIN;
UPDATE signal_trades SET state = 'CLOSED' WHERE rowid <= (SELECT MAX(rowid) - 5 FROM signal_trades);
UPDATE local_routing_settings SET enabled = 1, enabled_at = '2026-03-01T00:00:00+00:00' WHERE id = 1;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, attempt_count, next_attempt_at, sent_at)
SELECT 'o' || i, 'acc', 'signal.updated', '{{}}', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-01-01', '+' || i || ' seconds'),
       1, 't', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-01-01', '+' || (i + 1) || ' seconds')
FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
)sql",
                                       count));
    {
        auto lease = pool.acquire();
        check(lease, "the history");
        auto open = (*lease)->prepare("SELECT COUNT(*) FROM signal_trades WHERE state = 'OPEN'");
        check(open, "the history");
        if (!open->step().value_or(false) || open->int64(0) != 5)
            abort_with("the history's ledger was not rebuilt");
    }
    pool.close();
}

// The reads and the resync, on one connection of the history's pool.
template<typename Key>
void measure_growth_reads(const database::Pool& pool, int count, const Key& key)
{
    using namespace std::chrono_literals;
    auto lease = pool.acquire();
    if (!lease)
        abort_with(lease.error().text());
    auto& db = **lease;
    auto now = support::utc_now();
    // Tickets no trade holds: the statements look and change no trade.
    if (wanted({key("trade_closed_by_ticket_us")}))
        record(key("trade_closed_by_ticket_us"),
            median_of(51, [&] { check(signals::close_trade_by_ticket(db, "term-1", 1, now), "close by ticket"); }, 1us),
            "us (median of 51)");
    if (wanted({key("pending_order_filled_us")}))
        record(key("pending_order_filled_us"),
            median_of(51, [&] {
                signals::PositionReport report {1};
                check(signals::open_filled_pending_trade(db, "term-1", report, now), "pending fill");
            }, 1us),
            "us (median of 51)");
    if (wanted({key("reply_target_check_us")})) {
        // A reply to a message that is no entry: the check reads both tables.
        record(key("reply_target_check_us"), median_of(51, [&] {
            auto stmt = db.prepare(routing::reply_target_entry_sql);
            check(stmt, "reply target");
            check(stmt->bind_all("no-such-message", "telegram:default", "chan"), "reply target");
            auto row = stmt->step();
            if (!row || *row)
                abort_with("the reply target check found an entry");
            stmt->reset();
        }, 1us), "us (median of 51)");
    }
    if (wanted({key("live_reply_chain_us")})) {
        // The messages on live trades' reply chains, which the expiry purge, the inbox's delete and
        // the clearing of local history keep: the entries of the five open trades.
        record(key("live_reply_chain_us"), median_of(51, [&] {
            auto stmt = db.prepare("SELECT COUNT(*) FROM (" + signals::live_reply_chain_ids_sql() + ")");
            check(stmt, "live reply chains");
            auto row = stmt->step();
            if (!row || !*row || stmt->int64(0) != 5)
                abort_with("the live reply chains are not the five open entries");
        }, 1us), "us (median of 51)");
    }
    if (wanted({key("catch_up_newest_stored_us")}))
        record(key("catch_up_newest_stored_us"), median_of(51, [&] {
            auto newest = signals::newest_message_id(db, "telegram:default", "chan");
            if (!newest || *newest != std::optional<std::string>(std::to_string(count)))
                abort_with("the newest stored message is not the last one");
        }, 1us), "us (median of 51)");
    if (wanted({key("signal_inbox_ms")}))
        record(key("signal_inbox_ms"), median_of(11, [&] {
            auto rows = app::read_signal_inbox_rows(db);
            if (!rows || std::ssize(*rows) != app::signal_inbox_limit)
                abort_with("the signal inbox did not load");
        }, 1ms), "ms (median of 11)");
    if (wanted({key("local_data_summary_ms")}))
        record(key("local_data_summary_ms"),
            median_of(11, [&] { check(maintenance::local_data_summary(db), "local data summary"); }, 1ms), "ms (median of 11)");
    if (wanted({key("sync_health_us")}))
        record(key("sync_health_us"), median_of(51, [&] { check(resync::sync_health(db), "sync health"); }, 1us),
            "us (median of 51)");
    if (wanted({key("full_resync_ms")}))
        record(key("full_resync_ms"), median_of(5, [&] { check(resync::queue_full_resync(db), "full resync"); }, 1ms),
            "ms (median of 5)");
}

// What a long history makes slower, at each size; the database of each size is built once.
void measure_growth()
{
    using namespace std::chrono_literals;
    for (const auto& [count, size] : growth_sizes) {
        auto key = [&size](std::string_view name) { return growth_key(name, size); };
        bool any = std::ranges::any_of(growth_keys, [&](const auto& name) { return wanted({key(name)}); });
        if (!any)
            continue;
        bench::ScratchDir dir;
        auto path = dir.file("growth.db");
        auto start = Steady::now();
        fill_growth_history(path, count);
        fmt::print("  built a history of {} in {:.1f} s\n", count, ms_since(start) / 1000);
        auto pool = bench::connect_or_throw(path);
        measure_growth_reads(pool, count, key);
        if (wanted({key("stranded_signals_scan_us")})) {
            routing::LocalSignalRouter router;
            record(key("stranded_signals_scan_us"), median_of(5, [&] {
                auto report = routing::route_stranded_signals(pool, router, {});
                if (!report || report->routed != 0 || !report->failed.empty())
                    abort_with("signals were left unrouted");
            }, 1us), "us (median of 5)");
        }
        if (wanted({key("clear_local_history_ms")})) {
            auto clearing = pool.acquire();
            if (!clearing)
                abort_with(clearing.error().text());
            start = Steady::now();
            check(maintenance::clear_local_history(**clearing, true), "clear local history");
            record(key("clear_local_history_ms"), ms_since(start), "ms");
        }
    }
}

}

int main(int argc, char** argv)
{
    runtime::tune_allocator();
    if (argc == 3 && std::string_view(argv[1]) == "--open-once")
        return open_once(argv[2]);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--only") {
            std::stringstream keys(argv[i + 1]);
            for (std::string key; std::getline(keys, key, ',');)
                only.push_back(key);
        }
    }
    double load_before = load_average();
    measure_road();
    measure_activity();
    measure_open();
    measure_growth();
    double load_after = load_average();
    fmt::print("1-minute load average: {:.2f} before, {:.2f} after\n", load_before, load_after);
    std::string json = "{";
    for (const auto& key : figure_keys) {
        if (auto found = figures.find(key); found != figures.end())
            json += fmt::format("\"{}\":{:.1f},", key, found->second);
    }
    for (const auto& [count, size] : growth_sizes) {
        for (const auto& name : growth_keys) {
            auto key = growth_key(name, size);
            if (auto found = figures.find(key); found != figures.end())
                json += fmt::format("\"{}\":{:.1f},", key, found->second);
        }
    }
    json += fmt::format("\"load_avg_1m\":{:.2f}}}", load_after);
    fmt::print("{}\n", json);
    return 0;
}
