#pragma once

// How much local history the database holds, for the settings beside the control that clears it.

#include "database.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::maintenance {

// The local history tables, children before their parents: the order in which clearing local
// history deletes them.
inline constexpr std::array<std::string_view, 10> local_history_tables = {
    "execution_results",
    "command_events",
    "ea_command_deliveries",
    "ea_request_receipts",
    "commands",
    "normalized_signals",
    "source_messages",
    "outbound_events",
    "cloud_inbox",
    "application_logs",
};

struct TableRowCount {
    std::string table;
    std::int64_t rows = 0;
    bool operator==(const TableRowCount&) const = default;
};

struct LocalDataSummary {
    std::vector<TableRowCount> counts;
    std::int64_t total_rows = 0;
    // Outbox events not yet delivered; already part of the outbound_events count.
    std::int64_t unsent_events = 0;
};

// Counts each table with its own statement on a connection of the pool; there is no transaction
// around them, so counts of different tables may belong to slightly different moments. Fails with
// "local database error: " and the database error's text.
[[nodiscard]] Result<LocalDataSummary, TextError> local_data_summary(const database::Pool&);

// The same on one connection the caller holds.
[[nodiscard]] Result<LocalDataSummary, TextError> local_data_summary(database::Connection&);

inline constexpr std::string_view log_target = "tessarine_desktop_lib::maintenance";

// Deletes the rows of the local history tables and records `local_history_cleared_at`, all in one
// transaction. Refuses while outbox events are undelivered, unless discard_unsent, and while any
// trade command is still under way. Keeps what a trade the terminal may still hold needs to be
// managed (its messages, signals and commands, and so its ledger rows) and the commands the cloud
// service sent, whose rows keep a redelivered cloud command from executing twice. The removed
// messages' keys stay, so that a catch-up fetching one of them again stores nothing. The refusal is
// checked again inside the transaction, whose own deletions are answered and logged: exactly what
// was removed.
// Runs on the one connection given, which holds no transaction.
[[nodiscard]] Result<LocalDataSummary, TextError> clear_local_history(
    database::Connection&, bool discard_unsent, const support::Clock& = support::SystemClock::instance());

// Emits the INFO event of a successful clearing.
void clear_local_history_log(std::int64_t rows, std::int64_t discarded_unsent);

// {"counts":[{"table":"execution_results","rows":0},...],"totalRows":0,"unsentEvents":0}
std::string to_json(const LocalDataSummary&);

}
