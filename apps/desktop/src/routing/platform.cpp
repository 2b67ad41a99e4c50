/*
 * Translates the local connector's facts about a terminal type into routing's own capability
 * record. A lookup by type text gives a descriptor that only points at the connector's one, and
 * later questions are forwarded through that pointer, so the connector's object must outlive it.
 */
#include "routing/platform.hpp"

namespace tessarine::routing {

namespace local = connectors::local::platform;

std::optional<PlatformDescriptor> PlatformDescriptor::for_destination_type(std::string_view destination_type)
{
    if (auto platform = local::platform_descriptor(destination_type))
        return PlatformDescriptor(*platform);
    return std::nullopt;
}

std::string_view PlatformDescriptor::short_name() const { return m_platform->short_name(); }

std::string_view PlatformDescriptor::platform_name() const { return m_platform->platform_name(); }

PlatformCapabilities PlatformDescriptor::capabilities(std::optional<std::string_view> margin_mode) const
{
    auto facts = m_platform->capabilities_for_margin_mode(margin_mode);
    // The switch has no default, and the return after it catches whatever falls through, so a
    // connector mode without a case here comes out as Unsupported.
    auto mode = [&] {
        switch (facts.partial_close) {
        case local::PartialCloseMode::Hedging: return PartialCloseMode::KeepsTicketHedging;
        case local::PartialCloseMode::Netting: return PartialCloseMode::KeepsTicketNetting;
        case local::PartialCloseMode::ReopensRemainder: return PartialCloseMode::ReplacesTicket;
        case local::PartialCloseMode::Unsupported: break;
        }
        return PartialCloseMode::Unsupported;
    }();
    return PlatformCapabilities {
        .accepts_pending_orders = facts.pending_orders,
        .expires_pending_orders = facts.pending_expiry,
        .holds_break_even = facts.break_even,
        .closes_all = facts.close_all,
        .partial_close_mode = mode,
    };
}

}
