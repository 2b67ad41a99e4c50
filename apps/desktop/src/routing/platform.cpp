#include "routing/platform.hpp"

#include <algorithm>
#include <cctype>

namespace tessarine::routing {

std::optional<PlatformDescriptor> PlatformDescriptor::for_destination_type(std::string_view destination_type)
{
    if (destination_type == "MT5_LOCAL")
        return PlatformDescriptor(Kind::Mt5);
    if (destination_type == "MT4_LOCAL")
        return PlatformDescriptor(Kind::Mt4);
    return std::nullopt;
}

std::string_view PlatformDescriptor::short_name() const
{
    return m_kind == Kind::Mt5 ? "mt5" : "mt4";
}

std::string_view PlatformDescriptor::platform_name() const
{
    return m_kind == Kind::Mt5 ? "MetaTrader 5" : "MetaTrader 4";
}

PlatformCapabilities PlatformDescriptor::capabilities(std::optional<std::string_view> margin_mode) const
{
    PlatformCapabilities capabilities {
        .accepts_pending_orders = true,
        .expires_pending_orders = true,
        .holds_break_even = true,
        .closes_all = true,
        .partial_close_mode = PartialCloseMode::ReplacesTicket,
    };
    if (m_kind == Kind::Mt5) {
        auto is_hedging = [](std::string_view mode) {
            constexpr std::string_view hedging = "hedging";
            return std::ranges::equal(mode, hedging,
                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        };
        capabilities.partial_close_mode = margin_mode && is_hedging(*margin_mode) ? PartialCloseMode::KeepsTicketHedging
                                                                                  : PartialCloseMode::KeepsTicketNetting;
    }
    return capabilities;
}

}
