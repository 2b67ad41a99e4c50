#pragma once

// The routing settings the window reads and writes: the request record, its validation, the
// answer record, and loading and saving them.

#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::database {
class Pool;
}
namespace tessarine::support {
class Clock;
}
namespace tessarine::support::json {
class Value;
}
namespace tessarine::support::sqlite {
class Connection;
struct Error;
}

namespace tessarine::routing {

using Error = TextError;

// The phrase the user types to switch routing on; shown by the window, not a secret.
inline constexpr std::string_view enable_confirmation_phrase = "ZSTFZU GDDYA NJEOELF";
// Why a command still queued for a destination ended when the trader switched it off.
inline constexpr std::string_view destination_disabled_reason = "the destination was disabled before its terminal took the command";
// Why a command still queued ended when the trader switched routing off as a whole.
inline constexpr std::string_view routing_switched_off_reason = "routing was switched off before the terminal took the command";
inline constexpr std::string_view sizing_mode_fixed_volume = "FIXED_VOLUME";

struct SymbolMapping {
    std::string provider_symbol;
    std::string broker_symbol;
    double volume_min = 0;
    double volume_max = 0;
    double volume_step = 0;
    bool operator==(const SymbolMapping&) const = default;
};

struct RoutingDestinationRequest {
    std::optional<std::string> destination_id;
    std::optional<std::string> terminal_id;
    bool enabled = false;
    double volume_multiplier = 1.0;
    std::optional<double> fixed_volume;
};

struct RoutingSettingsRequest {
    bool enabled = false;
    std::optional<std::string> terminal_id;
    // Absent selects the single-terminal mode; an empty list is the multi-destination mode.
    std::optional<std::vector<RoutingDestinationRequest>> destinations;
    double fixed_volume = 0;
    std::int64_t max_signal_age_seconds = 0;
    std::vector<SymbolMapping> mappings;
    std::optional<std::string> confirmation;
    std::optional<bool> require_stop_loss;        // absent keeps the stored value
    std::optional<double> partial_close_fraction; // absent keeps the stored value
};

struct RoutingDestinationSummary {
    std::string destination_id;
    std::string destination_type;
    std::string platform_name;
    std::string label;
    std::optional<std::string> terminal_id;
    std::string account_login;
    std::string broker;
    bool connected = false;
    bool enabled = false;
    double volume_multiplier = 1.0;
    std::optional<double> fixed_volume;
    double effective_volume = 0;
    bool operator==(const RoutingDestinationSummary&) const = default;
};

struct RoutingTerminalSummary {
    std::string id;
    std::string platform_name;
    std::string display_name;
    std::string account_login;
    std::string broker;
    bool connected = false;
    bool operator==(const RoutingTerminalSummary&) const = default;
};

struct RoutingSettings {
    bool enabled = false;
    std::optional<std::string> terminal_id;
    std::vector<RoutingDestinationSummary> destinations;
    std::string sizing_mode { sizing_mode_fixed_volume };
    double fixed_volume = 0;
    std::int64_t max_signal_age_seconds = 0;
    std::vector<SymbolMapping> mappings;
    std::vector<RoutingTerminalSummary> terminals;
    std::string enable_confirmation { enable_confirmation_phrase };
    bool require_stop_loss = true;
    double partial_close_fraction = 0.5;
    bool operator==(const RoutingSettings&) const = default;
};

// The rules a request must pass before anything is read or written; the error is the message
// of the first rule that fails.
[[nodiscard]] Result<void, Error> validate_routing_settings(const RoutingSettingsRequest&);
// A refused request, with the text that says why.
[[nodiscard]] Result<void, Error> settings_refusal(std::string_view message);

// "local routing persistence failed: " and the database's own text.
Error persistence_error(const support::sqlite::Error&);

// Builds the answer from what is stored. Reads only.
[[nodiscard]] Result<RoutingSettings, Error> load_routing_settings(support::sqlite::Connection&, const support::Clock&);

// What a save withdraws: the commands still queued for a destination switched off, or for any once
// routing is off.
[[nodiscard]] std::string_view withdrawn_commands_sql();

// Checks the request, writes the settings row, the destinations, the global mappings and a
// SYMBOL_MAPPINGS outbox row in one transaction, ending there the commands withdrawn_commands_sql
// finds, and answers with a fresh load. A refused save writes nothing.
[[nodiscard]] Result<RoutingSettings, Error> save_routing_settings(
    support::sqlite::Connection&, const RoutingSettingsRequest&, const support::Clock&);

// The same on a connection of the pool; these are the bodies of the window's get and set.
[[nodiscard]] Result<RoutingSettings, Error> load_routing_settings(const database::Pool&, const support::Clock&);
[[nodiscard]] Result<RoutingSettings, Error> save_routing_settings(
    const database::Pool&, const RoutingSettingsRequest&, const support::Clock&);

// The request as the window sends it (camelCase keys; unknown keys ignored).
[[nodiscard]] Result<RoutingSettingsRequest, Error> read_routing_settings_request(const support::json::Value&);
[[nodiscard]] Result<RoutingSettingsRequest, Error> parse_routing_settings_request(std::string_view json_text);

// The answer as the window reads it, keys in their declared order.
std::string write_routing_settings(const RoutingSettings&);

// The SYMBOL_MAPPINGS outbox payload: {"account_ref":...,"mappings":[...]}, keys in byte order.
std::string symbol_mappings_payload(std::string_view account_ref, const std::vector<SymbolMapping>& mappings);

// "MetaTrader 5" for MT5_LOCAL, "MetaTrader 4" for MT4_LOCAL, else the type text itself.
std::string platform_name_for(std::string_view destination_type);

}
