/*
 * Passes entry and management signals on to the free functions of the same names, adding the
 * router's clock. The routing:: qualifier is needed because the bare name would find the member
 * itself.
 */
#include "routing/router.hpp"

#include "routing/entry.hpp"
#include "routing/management.hpp"

namespace tessarine::routing {

RoutingAnswer LocalSignalRouter::route_entry_signal(support::sqlite::Connection& db, std::string_view signal_id,
    const RoutableSignal& signal, const LocalRoutingSettings& settings)
{
    return routing::route_entry_signal(db, signal_id, signal, settings, m_clock);
}

RoutingAnswer LocalSignalRouter::route_management_signal(support::sqlite::Connection& db, std::string_view signal_id,
    const RoutableSignal& signal, const LocalRoutingSettings& settings)
{
    return routing::route_management_signal(db, signal_id, signal, settings, m_clock);
}

}
