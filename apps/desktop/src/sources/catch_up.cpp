#include "sources/catch_up.hpp"

#include "signals/store.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>

namespace tessarine::sources {

namespace asio = boost::asio;

bool CatchUpControl::is_pending(const std::string& channel)
{
    std::lock_guard lock(mutex);
    return pending.contains(channel);
}

support::TimePoint CatchUpControl::waiting_since_of(const std::string& channel)
{
    std::lock_guard lock(mutex);
    auto found = waiting_since.find(channel);
    return found == waiting_since.end() ? support::utc_now() : found->second;
}

std::size_t CatchUpControl::held_count(const std::string& channel)
{
    std::lock_guard lock(mutex);
    auto found = held.find(channel);
    return found == held.end() ? 0 : found->second.size();
}

bool CatchUpControl::was_handed(const std::string& channel, const std::string& message)
{
    std::lock_guard lock(mutex);
    return handed.contains({channel, message});
}

bool CatchUpControl::leaves_edit_to_live(const std::string& channel, const std::string& message, const std::string& found)
{
    std::lock_guard lock(mutex);
    auto queue = held.find(channel);
    if (queue == held.end())
        return false;
    auto is_edit = [&](const SourceMessageEvent& event) { return event.kind == SourceMessageKind::Edited && event.message_id == message; };
    auto last = std::ranges::find_if(queue->second.rbegin(), queue->second.rend(), is_edit);
    if (last == queue->second.rend())
        return false;
    if (last->text != found)
        return true;
    // Each held edit of it is older than the text found, or is that text: coming after the channel's
    // later posts, it would undo nothing of them and act after them as if it came last.
    std::erase_if(queue->second, is_edit);
    if (queue->second.empty())
        held.erase(queue);
    return false;
}

void CatchUpControl::note_handed(const std::string& channel, const std::string& message)
{
    std::lock_guard lock(mutex);
    handed.emplace(channel, message);
}

bool CatchUpControl::request(const std::set<std::string, std::less<>>& channels)
{
    {
        std::lock_guard lock(mutex);
        auto number = ++requests;
        auto now = support::utc_now();
        for (const auto& channel : channels) {
            pending[channel] = number;
            waiting_since.try_emplace(channel, now);
        }
        wanted = true;
        if (!running) {
            running = true;
            handed.clear();
            return true;
        }
    }
    asked.send(asked.borrow() + 1);
    return false;
}

void CatchUpControl::done(const std::string& channel, std::uint64_t request)
{
    {
        std::lock_guard lock(mutex);
        auto found = pending.find(channel);
        if (found == pending.end() || found->second != request)
            return;
        pending.erase(found);
        waiting_since.erase(channel);
    }
    progress.send(progress.borrow() + 1);
}

std::vector<SourceMessageEvent> CatchUpControl::hold_or_release(SourceMessageEvent event)
{
    std::vector<SourceMessageEvent> due;
    std::lock_guard lock(mutex);
    if (pending.contains(event.channel_id)) {
        held[event.channel_id].push_back(std::move(event));
        return due;
    }
    if (auto found = held.find(event.channel_id); found != held.end()) {
        std::ranges::move(found->second, std::back_inserter(due));
        held.erase(found);
    }
    due.push_back(std::move(event));
    return due;
}

std::optional<SourceMessageEvent> CatchUpControl::next_held(const std::string& channel, std::uint64_t request)
{
    {
        std::lock_guard lock(mutex);
        auto found = pending.find(channel);
        if (found == pending.end() || found->second != request)
            return std::nullopt;
        // The channel leaves pending in the same step that finds nothing more held, so no live
        // message falls between.
        if (auto queue = held.find(channel); queue != held.end()) {
            auto next = std::move(queue->second.front());
            queue->second.pop_front();
            if (queue->second.empty())
                held.erase(queue);
            return next;
        }
        pending.erase(found);
        waiting_since.erase(channel);
    }
    progress.send(progress.borrow() + 1);
    return std::nullopt;
}

asio::awaitable<void> run_catch_ups(std::shared_ptr<CatchUpControl> control, support::channels::StopSignal stop, CatchUpStart start)
{
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    // The last look for a new request and the end are one step, so no request falls between them.
    // At the stop the channels stay pending: what they hold back is never handed over, since the
    // next start's catch-up reads back only to the newest stored message.
    struct Finish {
        CatchUpControl& control;
        const support::channels::StopSignal& stop;
        bool ended = false;
        void end()
        {
            control.running = false;
            control.wanted = false;
            if (!stop.triggered()) {
                control.pending.clear();
                control.waiting_since.clear();
            }
            ended = true;
        }
        ~Finish()
        {
            if (!ended) {
                std::lock_guard lock(control.mutex);
                end();
            }
            control.progress.send(control.progress.borrow() + 1);
        }
    } finish {*control, stop};
    struct Channel {
        std::string id;
        std::uint64_t request;
        ChannelCatchUp turn;
        AskAgainAt again;
    };
    // In the order their turns come; one waiting to ask a page again goes to the back.
    std::vector<Channel> channels;
    auto asked = control->asked.subscribe();
    for (;;) {
        asked.borrow_and_update();
        std::size_t begun = channels.size();
        {
            std::lock_guard lock(control->mutex);
            if (stop.triggered() || (!control->wanted && channels.empty())) {
                finish.end();
                co_return;
            }
            if (std::exchange(control->wanted, false)) {
                for (const auto& [id, request] : control->pending) {
                    auto found = std::ranges::find(channels, id, &Channel::id);
                    if (found != channels.end() && found->request == request)
                        continue;
                    // Asked for again before its turns ended: nothing of it went yet, so it begins anew.
                    if (found != channels.end()) {
                        channels.erase(found);
                        --begun;
                    }
                    channels.push_back({id, request, {}, std::nullopt});
                }
            }
        }
        // Begun outside the lock, which the sources' own state may share.
        for (auto it = channels.begin() + static_cast<std::ptrdiff_t>(begun); it != channels.end(); ++it)
            it->turn = start(it->id, it->request);
        if (channels.empty())
            continue;
        auto due = std::ranges::find_if(channels, [now = Clock::now()](const Channel& channel) {
            return !channel.again || *channel.again <= now;
        });
        if (due == channels.end()) {
            auto soonest = std::ranges::min_element(channels, {}, [](const Channel& channel) { return *channel.again; });
            asio::steady_timer timer(co_await asio::this_coro::executor, *soonest->again);
            auto stopping = support::channels::wait_for_stop(stop);
            auto sleeping = timer.async_wait(asio::use_awaitable);
            auto requested = asked.changed();
            co_await (std::move(stopping) || std::move(sleeping) || std::move(requested));
            continue;
        }
        auto channel = std::move(*due);
        channels.erase(due);
        channel.again = co_await channel.turn();
        // A turn cut short by the stop did not catch its channel up.
        if (stop.triggered())
            continue;
        if (channel.again)
            channels.push_back(std::move(channel));
        else
            control->done(channel.id, channel.request);
    }
}

asio::awaitable<bool> hand_over_missed(EventPublisher& events, CatchUpControl& control, SourceMessageEvent event,
    const support::channels::StopSignal& stop)
{
    using namespace asio::experimental::awaitable_operators;
    // Publishing takes the event.
    auto channel = event.channel_id;
    auto message = event.message_id;
    while (events.try_publish(event) == support::channels::SendStatus::Full) {
        auto stopping = support::channels::wait_for_stop(stop);
        auto room = events.room();
        co_await (std::move(stopping) || std::move(room));
        if (stop.triggered())
            co_return false;
    }
    control.note_handed(channel, message);
    co_return true;
}

asio::awaitable<std::expected<CatchUpOrigin, std::string>> read_catch_up_origin(
    StoredMessages& stored, std::string account_id, std::string channel_id)
{
    try {
        auto reading = stored.catch_up_origin(std::move(account_id), std::move(channel_id));
        co_return co_await std::move(reading);
    } catch (const std::exception& error) {
        co_return std::unexpected(std::string("the read broke off: ") + error.what());
    }
}

asio::awaitable<AskAgainAt> mark_unfinished_catch_up(
    StoredMessages& stored, std::string account_id, std::string channel_id, CatchUpOrigin& origin, PageRetry& retry)
{
    std::string failure;
    try {
        auto marking = stored.mark_unfinished_catch_up(std::move(account_id), std::move(channel_id), origin.after);
        auto marked = co_await std::move(marking);
        if (marked) {
            origin.marked = true;
            co_return std::nullopt;
        }
        failure = std::move(marked).error();
    } catch (const std::exception& error) {
        failure = std::string("the write broke off: ") + error.what();
    }
    co_return retry.mark_again(failure);
}

namespace {

asio::awaitable<void> finish_catch_up(
    StoredMessages& stored, std::string account_id, std::string channel_id, std::string marked_at, std::string_view log_target)
{
    std::string channel = channel_id;
    std::string failure;
    try {
        auto finishing = stored.finish_catch_up(std::move(account_id), std::move(channel_id), std::move(marked_at));
        if (auto finished = co_await std::move(finishing); !finished)
            failure = std::move(finished).error();
    } catch (const std::exception& error) {
        failure = std::string("the write broke off: ") + error.what();
    }
    if (!failure.empty())
        log::warn(log_target, "could not note that a channel's catch-up finished; the next one begins where this one did",
            {{"channel", channel}, {"error", failure}});
}

}

namespace {

// Of the edits a catch-up fetched, those that change a stored text, each message once (pages may
// repeat one), oldest first. One that the stored text already shows was taken in before, by a live
// edit or an earlier catch-up: handed again it would only repeat it. The store keeps texts cut, and
// so is the fetched one before it is compared.
std::vector<FetchedEdit> edits_to_hand_over(std::vector<FetchedEdit> fetched, const CatchUpOrigin& origin, CatchUpControl& control)
{
    std::vector<FetchedEdit> kept;
    std::set<std::string, std::less<>> seen;
    for (auto& edit : fetched) {
        auto stored = origin.recent_texts.find(edit.event.message_id);
        if (stored == origin.recent_texts.end() || stored->second == signals::cut_message_text(edit.event.text))
            continue;
        if (!seen.insert(edit.event.message_id).second
            || control.leaves_edit_to_live(edit.event.channel_id, edit.event.message_id, edit.event.text))
            continue;
        edit.event.edited_at = edit.edited_at;
        kept.push_back(std::move(edit));
    }
    std::ranges::stable_sort(kept, {}, &FetchedEdit::edited_at);
    return kept;
}

// The missed messages, oldest first, with each edit before the first of them posted after it: an
// entry an edit made comes before the close posted after it, and a close an edit made after the
// entry it closes.
std::vector<SourceMessageEvent> in_order_of_time(std::vector<SourceMessageEvent> missed, std::vector<FetchedEdit> edits)
{
    std::vector<SourceMessageEvent> ordered;
    ordered.reserve(missed.size() + edits.size());
    auto edit = edits.begin();
    for (auto& message : missed) {
        for (; edit != edits.end() && edit->edited_at < message.source_created_at; ++edit)
            ordered.push_back(std::move(edit->event));
        ordered.push_back(std::move(message));
    }
    for (; edit != edits.end(); ++edit)
        ordered.push_back(std::move(edit->event));
    return ordered;
}

}

asio::awaitable<std::optional<std::int64_t>> hand_over_caught_up(EventPublisher& events, CatchUpControl& control,
    std::vector<SourceMessageEvent> fetched, std::vector<FetchedEdit> edits, StoredMessages& stored, std::string account_id,
    std::string channel_id, const CatchUpOrigin& origin, bool whole, bool handed_before, const support::channels::StopSignal& stop,
    std::string_view log_target)
{
    auto missed = in_order_of_time(std::move(fetched), edits_to_hand_over(std::move(edits), origin, control));
    bool clears_mark = whole && origin.marked && origin.marked_at;
    if (clears_mark && !missed.empty())
        missed.back().ends_catch_up_gap = origin.marked_at;
    for (auto& event : missed) {
        event.caught_up = true;
        if (!co_await hand_over_missed(events, control, std::move(event), stop))
            co_return std::nullopt;
    }
    if (clears_mark && missed.empty() && !handed_before)
        co_await finish_catch_up(stored, std::move(account_id), std::move(channel_id), *origin.marked_at, log_target);
    co_return static_cast<std::int64_t>(missed.size());
}

std::chrono::milliseconds PageRetry::backoff()
{
    using std::chrono::seconds;
    static constexpr std::array<std::chrono::milliseconds, 5> waits {seconds(1), seconds(2), seconds(5), seconds(15), seconds(30)};
    return waits[std::min<std::size_t>(m_failures++, waits.size() - 1)];
}

std::optional<std::chrono::steady_clock::time_point> PageRetry::next_try(const SourceError& error, unsigned page,
    std::optional<support::TimePoint> reached, std::optional<std::chrono::milliseconds> retry_after)
{
    auto fields = m_about;
    fields.emplace_back("page", std::int64_t(page));
    fields.emplace_back("error", error.text());
    if (m_failed_pages++ == 0)
        log::info(m_log_target, "a page of " + m_what + "'s history could not be fetched; it is asked for again", fields);
    auto delay = backoff();
    if (retry_after && *retry_after > delay)
        delay = *retry_after;
    return unless_too_old(delay, reached, fields, error.text());
}

std::optional<std::chrono::steady_clock::time_point> PageRetry::again_at_once(
    const SourceError& error, unsigned page, std::optional<support::TimePoint> reached)
{
    auto fields = m_about;
    fields.emplace_back("page", std::int64_t(page));
    fields.emplace_back("error", error.text());
    return unless_too_old(std::chrono::milliseconds(0), reached, fields, error.text());
}

std::optional<std::chrono::steady_clock::time_point> PageRetry::read_again(const std::string& error)
{
    return after_store_failure(error, m_failed_reads, "could not read the newest stored message of " + m_what + "; it is read again");
}

std::optional<std::chrono::steady_clock::time_point> PageRetry::mark_again(const std::string& error)
{
    return after_store_failure(
        error, m_failed_marks, "could not note that the catch-up of " + m_what + " did not finish; it is noted again");
}

std::optional<std::chrono::steady_clock::time_point> PageRetry::after_store_failure(
    const std::string& error, unsigned& failures, const std::string& warning)
{
    auto fields = m_about;
    fields.emplace_back("error", error);
    if (failures++ == 0)
        log::warn(m_log_target, warning, fields);
    return unless_too_old(backoff(), std::nullopt, fields, error);
}

std::optional<std::chrono::steady_clock::time_point> PageRetry::unless_too_old(std::chrono::milliseconds delay,
    std::optional<support::TimePoint> reached, const std::vector<log::Field>& fields, const std::string& error)
{
    // Anything unfetched was posted before the oldest message fetched, or is counted as posted
    // when the channel began to wait: the live messages held since then must not wait longer
    // than a signal can trade. A time past that (a clock far off) says nothing.
    auto newest_unfetched = reached && *reached < m_began ? *reached : m_began;
    if (support::utc_now() + delay > newest_unfetched + catch_up_horizon) {
        log::warn(m_log_target, "gave up fetching what " + m_what + " received meanwhile; what is left unfetched is too old to trade", fields);
        m_gave_up = error;
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + delay;
}

}
