#pragma once

// A database with a long trading history, as the open-time benchmarks need it: `count` routed
// entry signals, each with its message, filled opening command and result. Their ids are numbered
// ("s1", "c1", "m1", ...), or random UUIDs as real histories have them, so that a look-up by id
// lands anywhere in an index instead of next to the one before.

#include "bench_support.hpp"
#include "database.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace tessarine::bench {

inline void exec_or_throw(database::Connection& db, const std::string& sql)
{
    if (auto done = db.exec(sql); !done)
        throw std::runtime_error(done.error().text());
}

enum class HistoryIds { numbered, random };

inline void fill_trading_history(const std::string& path, int count, HistoryIds ids = HistoryIds::numbered)
{
    // Each row's ids, in the order the rows are written.
    constexpr std::string_view numbered_ids = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO history_ids SELECT i, 's' || i, 'c' || i, 'm' || i FROM n;
)sql";
    // The recursive table keeps each row's random bytes, so that every use of one reads the same.
    constexpr std::string_view random_ids = R"sql(
WITH RECURSIVE n(i, s, c, m) AS (
    SELECT 1, hex(randomblob(16)), hex(randomblob(16)), hex(randomblob(16))
    UNION ALL SELECT i + 1, hex(randomblob(16)), hex(randomblob(16)), hex(randomblob(16)) FROM n WHERE i < {0})
INSERT INTO history_ids
SELECT i, lower(printf('%s-%s-4%s-8%s-%s', substr(s, 1, 8), substr(s, 9, 4), substr(s, 14, 3), substr(s, 18, 3), substr(s, 21))),
       lower(printf('%s-%s-4%s-8%s-%s', substr(c, 1, 8), substr(c, 9, 4), substr(c, 14, 3), substr(c, 18, 3), substr(c, 21))),
       lower(printf('%s-%s-4%s-8%s-%s', substr(m, 1, 8), substr(m, 9, 4), substr(m, 14, 3), substr(m, 18, 3), substr(m, 21)))
FROM n;
)sql";
    auto pool = connect_or_throw(path);
    {
        auto lease = pool.acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        exec_or_throw(**lease, "PRAGMA cache_size = -524288;"
                               "CREATE TEMP TABLE history_ids (i INTEGER PRIMARY KEY, signal_id TEXT, command_id TEXT, message_id TEXT)");
        exec_or_throw(**lease, fmt::format(fmt::runtime(ids == HistoryIds::random ? random_ids : numbered_ids), count));
        exec_or_throw(**lease, R"sql(
BEGIN;
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5');
INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, created_at, updated_at)
VALUES ('term-1', 'MT5_LOCAL', 'term-1', 1, 't', 't');
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at)
SELECT message_id, 'telegram:default', 'chan', i, 'BUY XAUUSD SL 2300 TP 2400', 'PARSED',
       '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00', '2026-03-08T09:00:00+00:00'
FROM history_ids ORDER BY i;
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
SELECT command_id, 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED',
       '{"payload":{"symbol":"XAUUSD","volume":0.1}}', '2026-03-01T09:00:00+00:00'
FROM history_ids ORDER BY i;
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id, routed_at)
SELECT signal_id, message_id, 2, 'XAUUSD', 'BUY', 't', 'QUEUED', command_id, '2026-03-01T09:00:01+00:00'
FROM history_ids ORDER BY i;
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
SELECT command_id, 'term-1', '{"positionTicket":' || (100000 + i) || '}', 't' FROM history_ids ORDER BY i;
COMMIT;
DROP TABLE history_ids;
)sql");
    }
    // The lease above has ended: closing waits for every connection to come back.
    pool.close();
}

}
