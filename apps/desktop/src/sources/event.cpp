/*
 * Reads source type names, builds account ids and publishes message events into a bounded
 * broadcast channel. The blocking publish goes through the same non-waiting attempt that a
 * coroutine can pair with room(), and each attempt that finds a receiver updates the counters and
 * lag state under one mutex.
 */
#include "sources/event.hpp"

#include "support/log.hpp"

#include <algorithm>

namespace tessarine::sources {

std::expected<SourceType, SourceError> parse_requested_source_type(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        // The explicit range keeps this independent of the locale and leaves non-ASCII bytes
        // alone.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (auto type = parse_source_type(upper))
        return *type;
    return std::unexpected(SourceError::unknown_source(std::move(upper)));
}

std::string make_account_id(SourceType type, std::string_view configured_id)
{
    std::string id(to_lower_text(type));
    id += ':';
    id += configured_id;
    return id;
}

EventPublisher::EventPublisher(SourceType source, std::size_t capacity, const support::Clock& clock)
    : m_sender(support::channels::broadcast<SourceMessageEvent>(capacity).first), m_source(source), m_clock(clock)
{
}

support::channels::SendStatus EventPublisher::try_publish(SourceMessageEvent& event)
{
    auto status = m_sender.try_send(event);
    // Without a receiver nobody is behind, so the counters and the lag state stay as they were.
    if (status != support::channels::SendStatus::NoReceiver)
        note(status, m_sender.unread());
    return status;
}

boost::asio::awaitable<bool> EventPublisher::room() const
{
    auto waiting = m_sender.wait_for_room();
    co_return co_await std::move(waiting);
}

support::channels::SendStatus EventPublisher::publish_blocking(SourceMessageEvent event, const support::channels::StopSignal& stop)
{
    // The stop signal cannot wake a wait on the channel, so the wait looks at it this often.
    constexpr auto stop_check = std::chrono::milliseconds(100);
    // The attempt comes before the stop check, so an event that fits is still sent after a stop.
    // The wait's result is ignored because the next attempt decides.
    for (;;) {
        auto status = try_publish(event);
        if (status != support::channels::SendStatus::Full || stop.triggered())
            return status;
        (void)m_sender.wait_for_room_blocking(stop_check);
    }
}

std::size_t EventPublisher::backlog_high_water() const
{
    std::lock_guard lock(m_mutex);
    return m_high_water;
}

std::size_t EventPublisher::published() const
{
    std::lock_guard lock(m_mutex);
    return m_published;
}

// Takes m_mutex itself, so the caller must not hold it.
void EventPublisher::note(support::channels::SendStatus status, std::size_t unread)
{
    bool full = status == support::channels::SendStatus::Full;
    auto now = m_clock.now();
    std::lock_guard lock(m_mutex);
    m_high_water = std::max(m_high_water, unread);
    if (status == support::channels::SendStatus::Sent)
        ++m_published;
    // The lag ends once a publish finds the channel no more than half full.
    if (!full && unread <= m_sender.capacity() / 2) {
        // With a capacity of 100, 50 unread ends the lag and 51 does not. m_last_warning survives,
        // so a new lag still respects the interval.
        m_behind_since.reset();
        m_was_full = false;
        return;
    }
    if (!m_behind_since)
        m_behind_since = now;
    // One full publish marks the whole lag, even if later ones find some room.
    m_was_full = m_was_full || full;
    auto behind_for = now - *m_behind_since;
    // A lag begun at 0 s can warn from 5 s on; after a warning at 5 s, the next comes at 65 s or
    // later.
    if (!m_was_full || behind_for < sustained_lag || (m_last_warning && now - *m_last_warning < warning_interval))
        return;
    m_last_warning = now;
    log::warn("tessarine_desktop_lib::sources", "a message source is waiting for its signal consumer",
        {{"source", std::string(to_lower_text(m_source))},
            {"behind", static_cast<std::int64_t>(unread)},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(behind_for).count()}});
}

}
