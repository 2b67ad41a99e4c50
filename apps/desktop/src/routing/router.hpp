#pragma once

// The router the signal consumers use: entry and management routing against the database, with
// the clock they read their time from.

#include "routing/local.hpp"
#include "support/clock.hpp"

namespace tessarine::routing {

class LocalSignalRouter final : public SignalRouter {
public:
    explicit LocalSignalRouter(const support::Clock& clock = support::SystemClock::instance()) : m_clock(clock) {}

    RoutingAnswer route_entry_signal(support::sqlite::Connection&, std::string_view signal_id, const RoutableSignal&,
        const LocalRoutingSettings&) override;
    RoutingAnswer route_management_signal(support::sqlite::Connection&, std::string_view signal_id, const RoutableSignal&,
        const LocalRoutingSettings&) override;

private:
    const support::Clock& m_clock;
};

}
