/*
 * Keeps the link's shared status and turns it into JSON, carries the signal that the pairing
 * changed, and picks between the real and the mock cloud. make_handle creates the status lock and
 * the watch channel together; set_status and read_status then go through that lock, and
 * signal_pairing_change through the channel's sender.
 */
#include "cloud/status.hpp"

#include "support/json.hpp"
#include "support/utf8.hpp"

#include <cstdlib>

namespace tessarine::cloud {

std::string_view to_text(CloudConnectionState state)
{
    switch (state) {
    case CloudConnectionState::Unpaired:
        return "UNPAIRED";
    case CloudConnectionState::Connecting:
        return "CONNECTING";
    case CloudConnectionState::Connected:
        return "CONNECTED";
    case CloudConnectionState::BackingOff:
        return "BACKING_OFF";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast.
    return "UNPAIRED";
}

std::string to_json(const CloudStatus& status)
{
    std::string out;
    support::json::Writer writer(out);
    // An absent time is written as null, so the key is present in either case; `detail` below does
    // the same.
    auto time = [&](std::string_view key, const std::optional<support::TimePoint>& at) {
        writer.key(key);
        if (at)
            writer.string(support::format_json_time(*at));
        else
            writer.null();
    };
    writer.begin_object().member_string("state", to_text(status.state));
    time("connectedAt", status.connected_at);
    time("lastMessageAt", status.last_message_at);
    writer.member_u64("reconnectAttempt", status.reconnect_attempt).key("detail");
    if (status.detail)
        writer.string(*status.detail);
    else
        writer.null();
    writer.end_object();
    return out;
}

std::pair<std::shared_ptr<CloudHandle>, PairingChangeReceiver> make_handle()
{
    auto [sender, receiver] = support::channels::watch<std::uint64_t>(0);
    auto handle = std::make_shared<CloudHandle>(CloudHandle {std::make_shared<StatusLock>(), std::move(sender)});
    return {std::move(handle), std::move(receiver)};
}

// Changes the fields under one write lock, so a reader never sees a new state with an old detail.
// Any state but Connected clears `connected_at`; Connected leaves it as it was and does not set
// it. `last_message_at` is not touched.
boost::asio::awaitable<void> set_status(StatusLock& status, CloudConnectionState state, std::uint32_t reconnect_attempt,
    std::optional<std::string> detail)
{
    auto locking = status.write();
    auto guard = co_await std::move(locking);
    guard->state = state;
    guard->reconnect_attempt = reconnect_attempt;
    guard->detail = std::move(detail);
    if (state != CloudConnectionState::Connected)
        guard->connected_at.reset();
}

// Answers a copy made under the read lock, so the caller can use it without holding the lock.
boost::asio::awaitable<CloudStatus> read_status(StatusLock& status)
{
    auto locking = status.read();
    auto guard = co_await std::move(locking);
    co_return *guard;
}

// The number carries no meaning beyond being different from the last one: it starts at 0 and the
// first signal makes it 1.
void signal_pairing_change(const PairingChangeSender& sender) { sender.send(sender.borrow() + 1); }

// The variable asks for the mock, so the answer is inverted: unset, not valid UTF-8, or one of the
// four "off" words selects the real cloud, and any other value, such as "1", the mock.
bool real_cloud_selected()
{
    const char* raw = std::getenv("MOCK_CLOUD");
    if (!raw || !support::utf8::is_valid(raw))
        return true;
    auto value = support::utf8::trim(raw);
    for (std::string_view choice : {"0", "no", "off", "false"}) {
        // Equal lengths are also what keeps `choice[i]` within bounds below.
        if (value.size() != choice.size())
            continue;
        bool same = true;
        // Folds ASCII capitals only: "OFF" matches "off" because 'O', 79, becomes 79 - 65 + 97 =
        // 111, which is 'o'.
        for (std::size_t i = 0; i < value.size(); ++i)
            same = same && (value[i] >= 'A' && value[i] <= 'Z' ? char(value[i] - 'A' + 'a') : value[i]) == choice[i];
        if (same)
            return true;
    }
    return false;
}

}
