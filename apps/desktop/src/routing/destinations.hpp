#pragma once

// Which enabled destinations can take a signal right now, and with what: the terminal, the
// account identity its commands carry, what its platform can do, the broker's symbol and the
// volume on the broker's grid.

#include "database.hpp"
#include "protocol/trade_action.hpp"
#include "routing/local.hpp"
#include "routing/platform.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::routing {

// A terminal not heard from for longer than this is offline.
inline constexpr std::chrono::seconds terminal_offline_after {90};

inline constexpr std::string_view persistence_failed_prefix = "local routing persistence failed: ";

// "local routing persistence failed: " and the cause.
TextError persistence_failure(std::string_view cause);

struct UsableDestination {
    std::string destination_id;
    // As stored in routing_destinations; commands carry it unchanged.
    std::string terminal_id;
    PlatformCapabilities capabilities;
    support::Uuid terminal_uuid;
    support::Uuid account_uuid;
    // Lots before the broker's grid is applied.
    double volume = 0;
};

struct DestinationRefusal {
    std::string destination_id;
    std::string reason;
    bool operator==(const DestinationRefusal&) const = default;
};

struct DestinationSelection {
    std::vector<UsableDestination> usable;
    std::vector<DestinationRefusal> refused;
};

struct BrokerMapping {
    std::string broker_symbol;
    double volume_min = 0;
    double volume_max = 0;
    double volume_step = 0;
};

// Both lists keep the destinations' creation order. Fails only when the list cannot be read or
// no destination is enabled; anything wrong with one destination refuses that one alone.
[[nodiscard]] Result<DestinationSelection, TextError> select_destinations(const database::Pool&,
    const LocalRoutingSettings&, support::TimePoint received_at, support::TimePoint now);
// The same on the caller's connection, inside the caller's transaction if one is open.
[[nodiscard]] Result<DestinationSelection, TextError> select_destinations(support::sqlite::Connection&,
    const LocalRoutingSettings&, support::TimePoint received_at, support::TimePoint now);

// Never seen, or last seen more than 90 seconds before `at`.
bool terminal_is_stale(std::optional<support::TimePoint> last_seen_at, support::TimePoint at);

// The same terminal, broker and login always give the same account id.
support::Uuid destination_account_id(std::string_view short_name, std::string_view terminal_id,
    std::string_view broker, std::string_view account_login);

// The destination's own mapping of the symbol, else the global one; symbols compare exactly.
[[nodiscard]] Result<std::optional<BrokerMapping>, support::sqlite::Error> find_broker_mapping(
    support::sqlite::Connection&, std::string_view destination_id, std::string_view provider_symbol);

// find_broker_mapping for every destination of one run, which reads one snapshot: the global
// mapping, the same for them all, is read once. Lives no longer than that snapshot.
class BrokerMappings {
public:
    BrokerMappings(support::sqlite::Connection& db, std::string_view provider_symbol)
        : m_db(db), m_provider_symbol(provider_symbol)
    {
    }
    [[nodiscard]] Result<std::optional<BrokerMapping>, support::sqlite::Error> find(std::string_view destination_id);

private:
    support::sqlite::Connection& m_db;
    std::string m_provider_symbol;
    std::optional<std::optional<BrokerMapping>> m_global;
};

// Rounds the volume down onto the broker's grid, which starts at the minimum; never raises it to
// the minimum. A mapping whose grid is not usable (a step of zero, a maximum below the minimum)
// refuses too, so no volume that is not a number can reach a command. The error is the refusal
// text.
[[nodiscard]] Result<double, TextError> size_volume(double volume, const BrokerMapping&);

// The largest point origin + n x step (n a whole number) not above `volume`, to eight decimals.
[[nodiscard]] double round_down_onto_grid(double volume, double origin, double step);

// Why this destination's platform cannot carry the command, if it cannot.
std::optional<std::string> destination_capability_refusal(const PlatformCapabilities&, const protocol::TradeAction&);

}
