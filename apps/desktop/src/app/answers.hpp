#pragma once

// The answer records of the window commands and their writers. Every writer follows the same
// rules: compact JSON, keys in the declared order, absent values as null (never left out),
// decimals in shortest round-trip form (null when not finite), times in UTC with "Z" and a
// fraction only when it is not zero.

#include "database.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::app {

// Decodes the columns of one row strictly by their stored type, as the SQL layer's row decoding
// does: a value of another type is an error naming the column, never a silent conversion. The
// first fault is kept in `error`; the values read after it are placeholders.
class RowDecoder {
public:
    explicit RowDecoder(support::sqlite::Statement& row);

    std::optional<TextError> error;

    std::string text(int column, std::string_view name);
    std::optional<std::string> optional_text(int column, std::string_view name);
    std::int64_t integer(int column, std::string_view name);
    std::optional<double> optional_real(int column, std::string_view name);
    support::TimePoint time(int column, std::string_view name);
    std::optional<support::TimePoint> optional_time(int column, std::string_view name);

private:
    void mismatch(std::string_view name, const support::sqlite::Value& value, std::string_view wanted);
    void fault(std::string_view name, std::string detail);

    support::sqlite::Statement& m_row;
};

// What became of a signal on one destination of its fan-out: queued as a command (with that
// command's status once it exists) or refused with a reason.
struct DestinationOutcome {
    std::string label;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> execution_status;
};

// One row of the signal inbox query, column for column.
struct SignalInboxRow {
    std::string id;
    std::string channel_title;
    std::string status;
    std::string raw_text;
    std::optional<std::string> rejection_reason;
    std::int64_t duplicate_count = 0;
    std::optional<std::string> intent;
    std::optional<std::string> manage_json;
    std::optional<std::string> order_type;
    std::optional<std::string> symbol;
    std::optional<std::string> side;
    std::optional<double> entry_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    support::TimePoint received_at;
    std::optional<std::string> routing_status;
    std::optional<std::string> routing_reason;
    std::optional<std::string> routed_command_id;
    std::optional<std::string> execution_status;
    std::int64_t routed_destinations = 0;
    std::int64_t total_destinations = 0;
    // One entry per destination with a recorded outcome, in the Routing screen's order.
    std::vector<DestinationOutcome> destinations;
};

// The newest messages with their signal, channel title, routed command and routing counts.
inline constexpr std::int64_t signal_inbox_limit = 200;

// Reads the signal inbox rows, newest first; a column that does not decode fails the whole read
// with the SQL layer's text.
[[nodiscard]] Result<std::vector<SignalInboxRow>, TextError> read_signal_inbox_rows(database::Connection&);

// Builds each SignalInboxItem of the rows and writes them as a JSON array, in row order.
std::string write_signal_inbox(const std::vector<SignalInboxRow>&);
void write_signal_inbox_item(support::json::Writer&, const SignalInboxRow&);

struct ActivityItem {
    std::string command_id;
    std::string action;
    std::string status;
    std::optional<std::string> symbol;
    std::string terminal_id;
    support::TimePoint received_at;
    std::optional<support::TimePoint> completed_at;
    std::optional<std::string> detail;
};
void write_activity_item(support::json::Writer&, const ActivityItem&);
std::string write_activity(const std::vector<ActivityItem>&);

inline constexpr std::string_view agent_version = "0.1.0";

struct AgentStatus {
    std::string version {agent_version};
    std::string environment;
    bool database_ready = false;
    support::TimePoint started_at;
};
std::string write_agent_status(const AgentStatus&);

struct SymbolMappingSyncStatus {
    std::optional<support::TimePoint> last_synced_at;
};
std::string write_symbol_mapping_sync_status(const SymbolMappingSyncStatus&);

// Helpers for writers of other records.
void write_optional_text(support::json::Writer&, std::string_view key, const std::optional<std::string>&);
void write_optional_time(support::json::Writer&, std::string_view key, const std::optional<support::TimePoint>&);
void write_optional_number(support::json::Writer&, std::string_view key, const std::optional<double>&);
void write_time(support::json::Writer&, std::string_view key, support::TimePoint);

}
