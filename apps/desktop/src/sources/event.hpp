#pragma once

// One chat message as a message source hands it to its signal consumer.

#include "sources/error.hpp"
#include "support/channels.hpp"
#include "support/clock.hpp"
#include "support/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessarine::sources {

enum class SourceType { Telegram, Discord };

// "TELEGRAM" or "DISCORD": the text stored in every source_type column.
constexpr std::string_view to_text(SourceType type)
{
    return type == SourceType::Discord ? "DISCORD" : "TELEGRAM";
}

// "telegram" or "discord": the prefix of the source's account id.
constexpr std::string_view to_lower_text(SourceType type)
{
    return type == SourceType::Discord ? "discord" : "telegram";
}

// Exactly one of the two stored texts.
constexpr std::optional<SourceType> parse_source_type(std::string_view text)
{
    if (text == "TELEGRAM")
        return SourceType::Telegram;
    if (text == "DISCORD")
        return SourceType::Discord;
    return std::nullopt;
}

// A source type named by the window: its ASCII letters are upper-cased first, so "telegram" and
// "Telegram" name the Telegram source. Any other text fails with UnknownSource carrying the
// upper-cased text.
std::expected<SourceType, SourceError> parse_requested_source_type(std::string_view text);

// The key of a source's account: the lower-case type, ':' and the configured account id, which
// holds no ':' ("telegram:default").
std::string make_account_id(SourceType, std::string_view configured_id);

enum class SourceMessageKind { New, Edited };

constexpr std::string_view to_text(SourceMessageKind kind)
{
    return kind == SourceMessageKind::Edited ? "EDITED" : "NEW";
}

struct SourceMessageEvent {
    // Prefixed with "telegram:" or "discord:", so the two sources never share a message key.
    std::string account_id;
    std::string channel_id;
    std::string message_id;
    std::string text;
    std::optional<std::string> reply_to_message_id;
    std::string event_id;
    // When the chat service says the message was posted, and when the client received it.
    support::TimePoint source_created_at {};
    support::TimePoint received_at {};
    SourceType source { SourceType::Telegram };
    SourceMessageKind kind { SourceMessageKind::New };
    // Fetched from the channel's history by a catch-up, not announced live: its arrival tells how
    // long the source was away, nothing of how far this device's clock runs ahead of the service's.
    bool caught_up { false };
    // The last message a catch-up fetched from the gap an unfinished one left, with the time of the
    // gap's mark as that catch-up read it: the mark goes in the transaction that stores the message.
    // Gone before, a stop or a crash in between would leave the gap below the live messages stored
    // since, where no later catch-up looks. A mark made anew meanwhile, by a later catch-up that
    // began at it and ended short again, stays.
    std::optional<std::string> ends_catch_up_gap;
    // An edit a catch-up found: when the service says it was made. The channel's posts since may be
    // stored already, taken live before the catch-up reached the edit.
    std::optional<support::TimePoint> edited_at;
};

// Where a channel's catch-up begins.
struct CatchUpOrigin {
    // What is newer than this message id is fetched; none: nothing was stored, and the channel is
    // fetched back to the catch-up horizon.
    std::optional<std::string> after;
    // Whether it is the mark an unfinished catch-up left: the live messages stored since lie past a
    // gap, and their ids are in stored, not to be handed over again.
    bool marked = false;
    // When the mark was made, which tells it from one made anew since.
    std::optional<std::string> marked_at;
    std::set<std::string, std::less<>> stored;
    // The texts, as stored, of the channel's messages posted within the catch-up horizon, by id: one
    // that the history shows edited, with another text, was edited while the source was away.
    std::map<std::string, std::string, std::less<>> recent_texts;
    // When the user last took the channel up. What was posted before it was posted while the channel
    // was not followed (or before it ever was), and is not handed over. None: no readable time.
    std::optional<support::TimePoint> followed_since;
};

// Every source's event channel: the source's receiving worker sends, each subscriber receives.
using EventSender = support::channels::BroadcastSender<SourceMessageEvent>;
using EventReceiver = support::channels::BroadcastReceiver<SourceMessageEvent>;

// The sending end of a source's event channel. No chat message is lost between a source and its
// consumer: while the consumer is a whole channel behind, the source waits for room instead of
// dropping. A wait that lasts is logged as a warning, at most once a minute.
class EventPublisher {
public:
    // A consumer that stays this far behind for this long is worth a warning.
    static constexpr auto sustained_lag = std::chrono::seconds(5);
    static constexpr auto warning_interval = std::chrono::minutes(1);

    EventPublisher(SourceType, std::size_t capacity, const support::Clock& = support::SystemClock::instance());

    // A receiver that sees the events published from now on.
    EventReceiver subscribe() const { return m_sender.subscribe(); }

    // Never waits: Sent, or Full / NoReceiver with the event left with the caller.
    support::channels::SendStatus try_publish(SourceMessageEvent&);
    // Completes in a coroutine when there may be room; true when the wait was cancelled.
    boost::asio::awaitable<bool> room() const;
    // Waits on this thread until the event is sent, nobody listens, or stop is triggered (Full).
    support::channels::SendStatus publish_blocking(SourceMessageEvent, const support::channels::StopSignal& stop);

    // The most events the consumer has been behind since the source was built.
    std::size_t backlog_high_water() const;
    // The events handed to the consumer since the source was built.
    std::size_t published() const;

    // Ends the channel: the consumer reads what was published, then ends; later publishes find no
    // receiver.
    void close() const { m_sender.close(); }

private:
    void note(support::channels::SendStatus, std::size_t unread);

    EventSender m_sender;
    SourceType m_source;
    const support::Clock& m_clock;
    mutable std::mutex m_mutex;
    // Since when every publish has found the channel more than half full (and at least one full).
    std::optional<support::TimePoint> m_behind_since;
    bool m_was_full = false;
    std::optional<support::TimePoint> m_last_warning;
    std::size_t m_high_water = 0;
    std::size_t m_published = 0;
};

}
