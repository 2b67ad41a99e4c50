#include "sources/catch_up.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tessarine::sources {

namespace asio = boost::asio;

bool CatchUpControl::is_pending(const std::string& channel)
{
    std::lock_guard lock(mutex);
    return pending.contains(channel);
}

bool CatchUpControl::was_handed(const std::string& channel, const std::string& message)
{
    std::lock_guard lock(mutex);
    return handed.contains({channel, message});
}

void CatchUpControl::note_handed(const std::string& channel, const std::string& message)
{
    std::lock_guard lock(mutex);
    handed.emplace(channel, message);
}

bool CatchUpControl::request(const std::set<std::string, std::less<>>& channels)
{
    std::lock_guard lock(mutex);
    auto number = ++requests;
    for (const auto& channel : channels)
        pending[channel] = number;
    wanted = true;
    if (running)
        return false;
    running = true;
    handed.clear();
    return true;
}

void CatchUpControl::done(const std::string& channel, std::uint64_t request)
{
    {
        std::lock_guard lock(mutex);
        auto found = pending.find(channel);
        if (found == pending.end() || found->second != request)
            return;
        pending.erase(found);
    }
    progress.send(progress.borrow() + 1);
}

asio::awaitable<void> run_catch_ups(std::shared_ptr<CatchUpControl> control, support::channels::StopSignal stop, CatchUpPass pass)
{
    // The last look for a new request and the end are one step, so no request falls between them.
    struct Finish {
        CatchUpControl& control;
        bool ended = false;
        void end()
        {
            control.running = false;
            control.wanted = false;
            control.pending.clear();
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
    } finish {*control};
    for (;;) {
        std::vector<std::pair<std::string, std::uint64_t>> channels;
        {
            std::lock_guard lock(control->mutex);
            if (stop.triggered() || !control->wanted) {
                finish.end();
                co_return;
            }
            control->wanted = false;
            channels.assign(control->pending.begin(), control->pending.end());
        }
        co_await pass(std::move(channels));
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

asio::awaitable<bool> PageRetry::wait(const SourceError& error, unsigned page, std::optional<support::TimePoint> reached,
    std::optional<std::chrono::milliseconds> retry_after, const support::channels::StopSignal& stop)
{
    using namespace asio::experimental::awaitable_operators;
    using std::chrono::seconds;
    static constexpr std::array<std::chrono::milliseconds, 5> backoff {seconds(1), seconds(2), seconds(5), seconds(15), seconds(30)};
    auto fields = m_about;
    fields.emplace_back("page", std::int64_t(page));
    fields.emplace_back("error", error.text());
    std::chrono::milliseconds delay = backoff[std::min<std::size_t>(m_failures, backoff.size() - 1)];
    if (m_failures++ == 0)
        log::info(m_log_target, "a page of " + m_what + "'s history could not be fetched; it is asked for again", fields);
    if (retry_after && *retry_after > delay)
        delay = *retry_after;
    // Anything unfetched was posted before the oldest message fetched, or before the catch-up
    // began; a time past that (a clock far off) says nothing.
    auto newest_unfetched = reached && *reached < m_began ? *reached : m_began;
    if (support::utc_now() + delay > newest_unfetched + catch_up_horizon) {
        log::warn(m_log_target, "gave up fetching what " + m_what + " received meanwhile; what is left unfetched is too old to trade", fields);
        co_return false;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto stopping = support::channels::wait_for_stop(stop);
    auto sleeping = timer.async_wait(asio::use_awaitable);
    co_await (std::move(stopping) || std::move(sleeping));
    co_return true;
}

}
