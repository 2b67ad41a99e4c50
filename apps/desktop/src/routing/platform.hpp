#pragma once

// What each kind of local terminal can carry, in routing's terms. Routing asks this before it writes
// a command, so a command a terminal could never run is refused with a reason instead of failing at
// the terminal. The facts themselves come from the terminal platform descriptors.

#include "connectors/local/platform.hpp"

#include <optional>
#include <string_view>

namespace tessarine::routing {

enum class PartialCloseMode {
    // The destination cannot close part of a position.
    Unsupported,
    // A partial close ends the ticket and the rest goes on under a new one.
    ReplacesTicket,
    // Netting and hedging accounts keep the ticket.
    KeepsTicketNetting,
    KeepsTicketHedging,
};

struct PlatformCapabilities {
    bool accepts_pending_orders = false;
    bool expires_pending_orders = false;
    bool holds_break_even = false;
    bool closes_all = false;
    PartialCloseMode partial_close_mode = PartialCloseMode::Unsupported;
    bool operator==(const PlatformCapabilities&) const = default;
};

class PlatformDescriptor {
public:
    // Only MT5_LOCAL and MT4_LOCAL have one; the type text is compared byte for byte.
    static std::optional<PlatformDescriptor> for_destination_type(std::string_view destination_type);

    // "mt5" or "mt4".
    std::string_view short_name() const;
    // "MetaTrader 5" or "MetaTrader 4".
    std::string_view platform_name() const;
    PlatformCapabilities capabilities(std::optional<std::string_view> margin_mode) const;

private:
    explicit PlatformDescriptor(const connectors::local::platform::PlatformDescriptor& platform) : m_platform(&platform) {}
    const connectors::local::platform::PlatformDescriptor* m_platform;
};

}
