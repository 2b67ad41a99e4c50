#include "support/channels.hpp"

#include <algorithm>

namespace tessarine::support::channels::detail {

void Waiters::wake_all()
{
    changed.notify_all();
    auto entries = std::exchange(m_entries, {});
    for (auto& entry : entries)
        entry.completion(false);
}

void Waiters::add(Completion completion, bool ready, boost::asio::cancellation_slot slot, const std::shared_ptr<void>& owner)
{
    if (ready) {
        completion(false);
        return;
    }
    std::uint64_t id = ++m_next_id;
    if (slot.is_connected()) {
        std::weak_ptr<void> weak_owner = owner;
        slot.assign([this, weak_owner, id](boost::asio::cancellation_type) {
            // The owner holds this object: while the owner lives, so does this.
            if (auto alive = weak_owner.lock())
                cancel(id);
        });
    }
    m_entries.push_back({ id, std::move(completion) });
}

void Waiters::cancel(std::uint64_t id)
{
    std::lock_guard lock(mutex);
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [id](const Entry& e) { return e.id == id; });
    if (found == m_entries.end())
        return;
    auto completion = std::move(found->completion);
    m_entries.erase(found);
    completion(true);
}

}
