#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessarine::testing {

// A private session bus with a StatusNotifier watcher on it: what a desktop with a tray host
// offers. Programs started with bus_address() in DBUS_SESSION_BUS_ADDRESS see a tray host.
class TrayWatcher {
public:
    explicit TrayWatcher(const std::filesystem::path& folder);
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    bool ready() const;
    const std::string& bus_address() const;
    // The service names of the tray items that registered so far.
    std::vector<std::string> registered_items() const;
    // The registered items once at least `count` have arrived, or as they stand after `limit`: a
    // registration sent just before its program ended may still be on its way.
    std::vector<std::string> registered_items(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}
