/*
 * Keeps running cloud connections while a credential is stored. start makes the shared status and
 * the pairing watch and spawns run_link_task, which reads the credential afresh on each pass,
 * waits for a pairing change if there is none, and otherwise awaits one connection. Failures go
 * through back_off, which reports the state and sleeps for a random delay that a pairing change
 * cuts short. The attempt counter lives in the task's frame; others see it only through the
 * status.
 */
#include "cloud/link.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/sync.hpp"
#include "runtime.hpp"
#include "secure_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace tessarine::cloud {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Stays at the maximum, since wrapping to 0 would bring back the shortest delays.
std::uint32_t saturating_increment(std::uint32_t attempt)
{
    return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RandomSource& random)
{
    // Limiting the exponent keeps the shift in range for every attempt. Attempt 3 gives base 8 and
    // a delay of 4000 to 8000 ms; from attempt 6 on, 64 is cut to 60, which gives 30000 to 60000
    // ms.
    std::uint64_t base = std::uint64_t(1) << std::min<std::uint32_t>(attempt, 6);
    base = std::min<std::uint64_t>(base, 60);
    return std::chrono::milliseconds(random(base * 500, base * 1000));
}

asio::awaitable<bool> sleep_or_pairing_change(std::chrono::steady_clock::duration delay, PairingChangeReceiver& receiver)
{
    // A change that came before the call ends the sleep at once, and awaiting changed marks it as
    // seen so that the next sleep does not end on it again.
    if (receiver.has_changed()) {
        auto seeing = receiver.changed();
        co_await std::move(seeing);
        co_return true;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(delay);
    // A copy waits, so a change that loses the race to the timer stays unseen on the receiver.
    PairingChangeReceiver watcher = receiver;
    // The first to finish cancels the other. as_tuple hands over the timer's error as a value
    // instead of throwing it. Index 1 below is the watcher.
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable)) || watcher.changed();
    auto woken = co_await std::move(waiting);
    if (woken.index() == 1 && std::get<1>(woken) == support::channels::WatchStatus::Changed) {
        auto seeing = receiver.changed();
        co_await std::move(seeing);
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> run_link_task(CloudSettings settings, std::filesystem::path data_dir, database::Pool pool,
    std::shared_ptr<StatusLock> status, PairingChangeReceiver receiver, LinkOptions options)
{
    if (!options.connect)
        options.connect = run_connection;
    // Made once, outside the loop: each connection gets a copy of the session options, and the
    // copied pointer lets them all share one record.
    if (!options.session.failed_deliveries)
        options.session.failed_deliveries = std::make_shared<session_store::FailedDeliveries>();
    const double scale = options.session.time_scale;
    std::uint32_t attempt = 0;
    // Counts the failure before computing the delay, so the first one sleeps with attempt 1,
    // between 1 and 2 seconds before scaling. A pairing change resets the count, as the old
    // failures may not concern the new credential.
    auto back_off = [&](std::string detail) -> asio::awaitable<void> {
        attempt = saturating_increment(attempt);
        auto reporting = set_status(*status, CloudConnectionState::BackingOff, attempt, std::move(detail));
        co_await std::move(reporting);
        auto delay = scaled(backoff_delay(attempt, options.session.random), scale);
        auto sleeping = sleep_or_pairing_change(delay, receiver);
        if (co_await std::move(sleeping))
            attempt = 0;
    };
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Passes that follow each other at once still let the runtime's other tasks run.
        auto yielding = asio::post(executor, asio::use_awaitable);
        co_await std::move(yielding);
        // Read on every pass: the user may have paired or unpaired meanwhile.
        auto stored = secure_store::read(data_dir, credential_file);
        if (!stored) {
            auto backing = back_off(stored.error().text());
            co_await std::move(backing);
            continue;
        }
        // No credential is not a failure: the task waits without a timer and leaves the attempt
        // count alone.
        if (!*stored) {
            auto reporting = set_status(*status, CloudConnectionState::Unpaired, 0, std::nullopt);
            co_await std::move(reporting);
            auto waiting = receiver.changed();
            if (co_await std::move(waiting) != support::channels::WatchStatus::Changed)
                co_return;
            continue;
        }
        auto reporting = set_status(*status, CloudConnectionState::Connecting, attempt, std::nullopt);
        co_await std::move(reporting);
        // A connection that worked starts the back-off over, so a drop after it is retried soon.
        bool worked = false;
        // A fresh copy for each pass, because it is moved into the connection. Its callback refers
        // to this pass's flag, which stays alive until the connection has been awaited.
        auto session = options.session;
        session.on_working = [&worked] { worked = true; };
        auto connecting = options.connect(std::move(**stored), settings, pool, *status, receiver, std::move(session));
        auto outcome = co_await std::move(connecting);
        // An outcome without error reconnects with no delay. An error after the connection had
        // worked still backs off, but from attempt 1 again.
        if (outcome || worked)
            attempt = 0;
        if (outcome)
            continue;
        auto backing = back_off(outcome.error().text());
        co_await std::move(backing);
    }
}

std::shared_ptr<CloudHandle> start(CloudSettings settings, database::Pool pool, std::filesystem::path data_dir,
    runtime::Runtime& runtime, ClientOptions client)
{
    auto [handle, receiver] = make_handle();
    // The worker watches pairing changes too, with a receiver of its own.
    PairingChangeReceiver worker_receiver = receiver;
    LinkOptions options;
    options.session.client = client;
    // The link task gets copies of settings, directory and pool because the worker below takes the
    // originals by move; swapping the two calls would hand over moved-from values.
    runtime.spawn("cloud link task",
        run_link_task(settings, data_dir, pool, handle->status, std::move(receiver), std::move(options)));
    if (real_cloud_selected())
        runtime.spawn("outbox sync worker",
            run_sync_worker(std::move(settings), std::move(data_dir), std::move(pool), handle->status,
                std::move(worker_receiver), SyncOptions {.client = std::move(client), .stop_gate = runtime.stop_gate()}));
    return handle;
}

}
