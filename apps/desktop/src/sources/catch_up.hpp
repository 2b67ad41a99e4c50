#pragma once

// What the Telegram and Discord sources share to fetch the messages a channel received while the
// agent was away: how far back, and the control that runs one catch-up at a time and keeps each
// channel's live messages behind its catch-up.

#include "sources/error.hpp"
#include "sources/event.hpp"
#include "sources/source.hpp"
#include "support/channels.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::sources {

// The longest freshness window a user can set: a channel with nothing stored is caught up only
// this far back, since anything older could never trade.
inline constexpr std::chrono::seconds catch_up_horizon {600};

// The most pages of history a catch-up fetches for one channel, so that a channel that chatted
// on for hours cannot hold back the channels after it for long.
inline constexpr unsigned max_catch_up_pages = 10;

// The pages beyond max_catch_up_pages that a channel's catch-up may fetch to pass over messages that
// are its newest history but not what it missed: the live ones it holds back, and those stored since
// the gap a catch-up that did not finish left (the next one pages down through them to the gap).
constexpr unsigned pages_to_pass(std::size_t messages, std::size_t page_size)
{
    return static_cast<unsigned>((messages + page_size - 1) / page_size);
}

// Of a channel's recent messages, those to hand over after the source came back, oldest first and
// each once: newer than the newest stored one or, with nothing stored, posted within
// catch_up_horizon of now; and, with followed_since, not posted before it, since that was posted
// while the user did not follow the channel (one whose time cannot be read cannot tell, and its
// arrival counts as for freshness). key_of gives a message's id as a key that orders like the
// service's ids (none: the message is left out); posted_at its posting time, if it can be read.
template<typename Key, typename KeyOf, typename PostedAt>
std::vector<support::json::Value> missed_messages(std::vector<support::json::Value> recent, const std::optional<Key>& newest_stored,
    std::optional<support::TimePoint> followed_since, support::TimePoint now, KeyOf key_of, PostedAt posted_at)
{
    std::vector<support::json::Value> kept;
    for (auto& message : recent) {
        auto key = key_of(message);
        if (!key)
            continue;
        if (followed_since) {
            if (auto posted = posted_at(message); posted && *posted < *followed_since)
                continue;
        }
        if (newest_stored) {
            if (!(*newest_stored < *key))
                continue;
        } else {
            auto posted = posted_at(message);
            if (!posted || *posted < now - catch_up_horizon)
                continue;
        }
        kept.push_back(std::move(message));
    }
    std::ranges::sort(kept, [&](const auto& a, const auto& b) { return *key_of(a) < *key_of(b); });
    // Pages may repeat a message (one starting from the message the page before ended with).
    auto repeated = std::ranges::unique(kept, [&](const auto& a, const auto& b) { return *key_of(a) == *key_of(b); });
    kept.erase(repeated.begin(), repeated.end());
    return kept;
}

// The posting time of the oldest (by id) of the messages fetched so far, when it can be read:
// whatever a later page could bring was posted no later than that.
template<typename KeyOf, typename PostedAt>
std::optional<support::TimePoint> oldest_posted(const std::vector<support::json::Value>& history, KeyOf key_of, PostedAt posted_at)
{
    const support::json::Value* oldest = nullptr;
    for (const auto& message : history) {
        auto key = key_of(message);
        if (key && (!oldest || *key < *key_of(*oldest)))
            oldest = &message;
    }
    return oldest ? posted_at(*oldest) : std::nullopt;
}

// A stored message that a catch-up's history shows edited: the edit event the service would have
// announced live, and when the service says the message was edited.
struct FetchedEdit {
    SourceMessageEvent event;
    support::TimePoint edited_at;
};

// When a channel's catch-up asks for a failed page again; none once the channel is caught up.
using AskAgainAt = std::optional<std::chrono::steady_clock::time_point>;

// Paces the asking again of a history page that failed for a passing reason (the service busy or
// failing, the network, an unreadable answer, no answer in time), and of the read of where the
// catch-up begins. Ending the catch-up there would hand over the newer messages and let the
// channel's live ones go, so the next catch-up would read back only to them and never fetch what
// lay behind: an entry or a close lost for good. So the page is asked again, until the source
// stops or until nothing it could bring could still trade. The channel waits for that without its
// turn, so the other channels are caught up meanwhile.
class PageRetry {
public:
    // began: when the channel began to wait for its catch-up (CatchUpControl::waiting_since); live
    // messages from then on are held for it. target (the log's), what ("a Discord channel") and
    // about (the source and channel fields) name the channel in what is logged.
    PageRetry(support::TimePoint began, std::string_view target, std::string what, std::vector<log::Field> about)
        : m_began(began), m_log_target(target), m_what(std::move(what)), m_about(std::move(about))
    {
    }

    // When the failed page is to be asked again: after 1, 2, 5, 15, then 30 s, or later when the
    // service named a wait. reached: the posting time of the oldest message fetched so far, none
    // before the first page. None, with a warning, when all the page could bring is older than
    // the catch-up horizon by then.
    std::optional<std::chrono::steady_clock::time_point> next_try(const SourceError& error, unsigned page,
        std::optional<support::TimePoint> reached, std::optional<std::chrono::milliseconds> retry_after);

    // When a page that got no answer in time is to be asked again: at once, since the request
    // waited already. None, with a warning, once all the page could bring is older than the
    // catch-up horizon.
    std::optional<std::chrono::steady_clock::time_point> again_at_once(
        const SourceError& error, unsigned page, std::optional<support::TimePoint> reached);

    // When the channel's newest stored message, where the catch-up begins, is to be read again
    // after the read failed (the database locked past its busy timeout): as a failed first page
    // is asked again, since skipping the catch-up would lose whatever the channel missed.
    std::optional<std::chrono::steady_clock::time_point> read_again(const std::string& error);

    // When the mark of a catch-up that did not finish is to be written again after the write
    // failed: as read_again.
    std::optional<std::chrono::steady_clock::time_point> mark_again(const std::string& error);

    // Why the catch-up gave up, once it has: the failure of its last try.
    const std::optional<std::string>& gave_up() const { return m_gave_up; }

private:
    std::chrono::milliseconds backoff();
    // A failed read or write of the store, counted in failures and warned of at the first.
    std::optional<std::chrono::steady_clock::time_point> after_store_failure(
        const std::string& error, unsigned& failures, const std::string& warning);
    std::optional<std::chrono::steady_clock::time_point> unless_too_old(std::chrono::milliseconds delay,
        std::optional<support::TimePoint> reached, const std::vector<log::Field>& fields, const std::string& error);

    support::TimePoint m_began;
    std::string_view m_log_target;
    std::string m_what;
    std::vector<log::Field> m_about;
    // Failures so far, which pace the next try; of pages and of reads, each logged at its first.
    unsigned m_failures = 0;
    unsigned m_failed_pages = 0;
    unsigned m_failed_reads = 0;
    unsigned m_failed_marks = 0;
    std::optional<std::string> m_gave_up;
};

// Where the channel's catch-up begins (StoredMessages::catch_up_origin). A read that ends by an
// exception fails with its text, as one the database refused: it is read again like that one, and
// the other channels' catch-ups go on.
boost::asio::awaitable<std::expected<CatchUpOrigin, std::string>> read_catch_up_origin(
    StoredMessages&, std::string account_id, std::string channel_id);

// When a channel's catch-up ends without fetching all the channel missed, its live messages go all
// the same (a channel whose history this account cannot read still trades), and they become the
// newest stored ones. So first the catch-up's origin is marked (a mark it began at, made anew),
// and the next catch-up, after a reconnect or a restart, fetches the gap below them. None once
// marked, and none, with a warning, once all the gap holds is too old to trade; else when to try
// the write again, the channel's live messages held meanwhile.
boost::asio::awaitable<AskAgainAt> mark_unfinished_catch_up(
    StoredMessages&, std::string account_id, std::string channel_id, CatchUpOrigin&, PageRetry&);

// Runs catch-ups one channel's turn at a time; a request while they run adds its channels, and a
// channel asked for again begins anew. A channel's live messages wait until its catch-up has
// handed over what it missed, so that nothing posted later overtakes it (a close before its entry).
struct CatchUpControl {
    std::mutex mutex;
    bool running = false;
    bool wanted = false;
    std::uint64_t requests = 0;
    // Followed channels whose catch-up is still to come, with the request that last asked for it.
    std::map<std::string, std::uint64_t, std::less<>> pending;
    // When each pending channel began to wait. A request for a channel that still waits (a new
    // session while its history keeps failing) keeps the time: the catch-up gives up counting from
    // it, so a run of reconnects cannot hold the channel's live messages back for ever.
    std::map<std::string, support::TimePoint, std::less<>> waiting_since;
    // What the catch-ups handed over, by channel and message id: the live copy is not handed again.
    std::set<std::pair<std::string, std::string>> handed;
    // Live messages held back behind their channel's catch-up, in arrival order, while the source
    // reads on: one channel's catch-up waiting to ask a page again holds back no other channel.
    std::map<std::string, std::deque<SourceMessageEvent>, std::less<>> held;
    // Counts up whenever channels leave pending.
    support::channels::WatchSender<std::uint64_t> progress = support::channels::watch(std::uint64_t {0}).first;
    // Counts the requests, so the catch-ups can wake for one while each channel waits to try again.
    support::channels::WatchSender<std::uint64_t> asked = support::channels::watch(std::uint64_t {0}).first;

    bool is_pending(const std::string& channel);
    // When the channel began to wait for its catch-up; now when it does not wait.
    support::TimePoint waiting_since_of(const std::string& channel);
    // How many live messages the channel holds back.
    std::size_t held_count(const std::string& channel);
    bool was_handed(const std::string& channel, const std::string& message);
    // Whether the channel holds back a live edit of the message that the catch-up leaves to come
    // after it: one newer than the text the catch-up found. Where the last of them brings that text,
    // they all go, and the catch-up hands the edit over in its place among what the channel missed.
    bool leaves_edit_to_live(const std::string& channel, const std::string& message, const std::string& found);
    void note_handed(const std::string& channel, const std::string& message);
    // Marks the channels pending for a new request; true when no catch-up runs yet, so the caller
    // starts one (with what was handed before forgotten).
    bool request(const std::set<std::string, std::less<>>& channels);
    // The channel is caught up, unless a later request asked for it again.
    void done(const std::string& channel, std::uint64_t request);
    // A live message: held while its channel's catch-up is pending, or else what is to go now,
    // after anything the channel still held (what a catch-up that ended early left behind).
    std::vector<SourceMessageEvent> hold_or_release(SourceMessageEvent event);
    // The next live message the channel held, to go once its catch-up for request has handed over
    // what the channel missed. None when all went, and the channel is then done; none also when a
    // later request asked for the channel again: what it held waits for that catch-up.
    std::optional<SourceMessageEvent> next_held(const std::string& channel, std::uint64_t request);
};

// One channel's catch-up, taken in turns: a turn ends when the channel is caught up, or when a page
// failed for a passing reason, naming when to ask for it again. Other channels have their turns
// meanwhile, so one that keeps failing holds back no other channel's live messages.
using ChannelCatchUp = std::function<boost::asio::awaitable<AskAgainAt>()>;

// Begins a channel's catch-up for the request that asked for it.
using CatchUpStart = std::function<ChannelCatchUp(const std::string& channel, std::uint64_t request)>;

// Runs the pending channels' catch-ups while requests keep coming. However the runs end short of
// the stop, no channel stays pending; at the stop the channels not caught up stay pending, so what
// they held back is never handed over and the next start fetches it.
boost::asio::awaitable<void> run_catch_ups(std::shared_ptr<CatchUpControl>, support::channels::StopSignal, CatchUpStart);

// Hands a missed message to the consumer as a live one, waiting while the consumer is a whole
// channel behind, and notes it handed over; false when stop came first.
boost::asio::awaitable<bool> hand_over_missed(
    EventPublisher&, CatchUpControl&, SourceMessageEvent, const support::channels::StopSignal&);

// Hands over, oldest first and each as caught up, the messages a channel's catch-up fetched that
// are not stored, and the edits it fetched of stored messages whose text is not the one stored
// (origin's recent texts), each edit with its edit time and before the first missed message posted
// after it; how many, none when stop came first. An edit of a message the channel holds a live edit
// of with another text is left to that one, which comes after the catch-up with the newest text;
// held live edits that bring the text found go in its place. A catch-up that
// began at a mark and fetched all it could (`whole`) clears it: with the last of them, in the
// transaction that stores it, or at once when none was missing. Not at once when some of what it
// fetched was left out as handed over before (`handed_before`): that may still be on its way to be
// stored, and the mark stays for the message that carries it away, or for the next catch-up. A
// removal that fails is logged under log_target: the next catch-up then begins at the mark and
// hands over only what is not stored.
boost::asio::awaitable<std::optional<std::int64_t>> hand_over_caught_up(EventPublisher&, CatchUpControl&,
    std::vector<SourceMessageEvent> missed, std::vector<FetchedEdit> edits, StoredMessages&, std::string account_id,
    std::string channel_id, const CatchUpOrigin&, bool whole, bool handed_before, const support::channels::StopSignal&,
    std::string_view log_target);

}
