#pragma once

// What the cloud link's tasks and the window share: the link status the window reads, the pairing-change
// watch that wakes the link, the settings, and the choice between the two cloud modes.

#include "support/channels.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::cloud {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::cloud";
inline constexpr std::string_view credential_file = "cloud-credential.bin";
// The detail of CONNECTED in the HTTPS mode.
inline constexpr std::string_view https_mode_detail = "real cloud backend (HTTPS)";

enum class CloudConnectionState { Unpaired, Connecting, Connected, BackingOff };
std::string_view to_text(CloudConnectionState); // "UNPAIRED", "CONNECTING", "CONNECTED", "BACKING_OFF"

struct CloudStatus {
    CloudConnectionState state = CloudConnectionState::Unpaired;
    std::optional<support::TimePoint> connected_at;
    std::optional<support::TimePoint> last_message_at;
    std::uint32_t reconnect_attempt = 0;
    std::optional<std::string> detail;

    bool operator==(const CloudStatus&) const = default;
};

// {"state","connectedAt","lastMessageAt","reconnectAttempt","detail"} in this order, times with
// "Z", absent values as null.
std::string to_json(const CloudStatus&);

struct CloudSettings {
    std::string cloud_api_url;
    std::string cloud_ws_url;
    // Standard Base64 of the service's 32-byte configuration-signing key; without it every
    // configuration update is refused.
    std::optional<std::string> config_verifying_key;
};

using StatusLock = support::channels::AsyncRwLock<CloudStatus>;
// Counts pairing changes; only that it moved matters.
using PairingChangeSender = support::channels::WatchSender<std::uint64_t>;
using PairingChangeReceiver = support::channels::WatchReceiver<std::uint64_t>;

struct CloudHandle {
    std::shared_ptr<StatusLock> status;
    PairingChangeSender pairing_changed;
};

// A handle with the initial status and a watch at 0, and the watch's receiver, which has seen 0.
std::pair<std::shared_ptr<CloudHandle>, PairingChangeReceiver> make_handle();

// Stores state, attempt and detail; connected_at is cleared unless the state is CONNECTED, and
// last_message_at is kept.
boost::asio::awaitable<void> set_status(StatusLock& status, CloudConnectionState state, std::uint32_t reconnect_attempt,
    std::optional<std::string> detail);
// A copy taken under the read lock.
boost::asio::awaitable<CloudStatus> read_status(StatusLock& status);

// Wakes the link: the watch's current value plus one. Never blocks; nobody listening is fine.
void signal_pairing_change(const PairingChangeSender&);

// The HTTPS mode, unless MOCK_CLOUD asks for the WebSocket mode. Reads the environment on each call.
bool real_cloud_selected();

}
