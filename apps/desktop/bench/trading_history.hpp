#pragma once

// A database with a long trading history, as the open-time benchmarks need it: `count` routed
// entry signals, each with its message, filled opening command and result.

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

inline void fill_trading_history(const std::string& path, int count)
{
    auto pool = connect_or_throw(path);
    {
        auto lease = pool.acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        exec_or_throw(**lease, fmt::format(R"sql(
PRAGMA cache_size = -524288;
BEGIN;
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5');
INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, created_at, updated_at)
VALUES ('term-1', 'MT5_LOCAL', 'term-1', 1, 't', 't');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at)
SELECT 'm' || i, 'telegram:default', 'chan', i, 'BUY XAUUSD SL 2300 TP 2400', 'PARSED',
       '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00', '2026-03-08T09:00:00+00:00'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
SELECT 'c' || i, 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED',
       '{{"payload":{{"symbol":"XAUUSD","volume":0.1}}}}', '2026-03-01T09:00:00+00:00'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id, routed_at)
SELECT 's' || i, 'm' || i, 2, 'XAUUSD', 'BUY', 't', 'QUEUED', 'c' || i, '2026-03-01T09:00:01+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
SELECT 'c' || i, 'term-1', '{{"positionTicket":' || (100000 + i) || '}}', 't' FROM n;
COMMIT;
)sql",
                                           count));
    }
    // The lease above has ended: closing waits for every connection to come back.
    pool.close();
}

}
