#pragma once

// Channels and locks shared between async tasks (Boost.Asio C++20 coroutines) and plain threads:
//  - broadcast: every receiver sees every value. With send, a receiver that falls more than
//    `capacity` values behind learns how many it missed and goes on with the oldest value still
//    held, and the sender never waits; with try_send and the waits for room, the sender is held
//    back instead until the slowest receiver is less than `capacity` behind, so nothing is lost.
//    The channel ends when its last sender goes, or when one of them closes it: receivers read
//    what was sent before, then Closed.
//  - watch: one latest value; receivers wait for a newer one.
//  - AsyncRwLock: many readers or one writer; a waiting writer holds back new readers.
//  - oneshot: one reply for one waiting receiver; a sender dropped without replying is reported.
//  - StopSignal: a flag that, once triggered, stays triggered and wakes everyone waiting for it.
// A waiting coroutine keeps its executor's work alive, and a broadcast or watch wait can be
// cancelled (for example by a timer raced against it); a lock wait cannot, since locks are held
// briefly.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessarine::support::channels {

namespace detail {

// Who is waiting on one shared state: threads on a condition variable and coroutines as stored
// completion handlers. Every member is used with `mutex` held.
class Waiters {
public:
    // Resumes one waiting coroutine on its own executor, never inline; true when cancelled.
    using Completion = std::move_only_function<void(bool cancelled)>;

    std::mutex mutex;
    std::condition_variable changed;

    // Wakes every waiter; each re-checks what it waits for.
    void wake_all();
    // Registers a waiting coroutine, or completes it at once when ready is true. A connected
    // cancellation slot gets a hook that holds the owner weakly, so a cancelled wait completes
    // with cancelled = true.
    void add(Completion completion, bool ready, boost::asio::cancellation_slot slot, const std::shared_ptr<void>& owner);

private:
    struct Entry {
        std::uint64_t id;
        Completion completion;
    };
    void cancel(std::uint64_t id);

    std::uint64_t m_next_id { 0 };
    std::vector<Entry> m_entries;
};

// Waits until the state changes (or ready() already holds); completes with true when cancelled.
// State must have a `waiters` member; ready is called with the waiters' mutex held.
template<typename State, typename Ready, typename Token>
auto async_wait(std::shared_ptr<State> state, Ready ready, bool cancellable, Token&& token)
{
    return boost::asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<State> owner, Ready is_ready, bool can_cancel) {
            auto slot = can_cancel ? boost::asio::get_associated_cancellation_slot(handler) : boost::asio::cancellation_slot();
            // Tracked work keeps the executor's run loop alive while the coroutine waits.
            auto work = boost::asio::prefer(
                boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
            Waiters::Completion completion = [handler = std::move(handler), work](bool cancelled) mutable {
                boost::asio::post(work, [handler = std::move(handler), cancelled]() mutable { std::move(handler)(cancelled); });
            };
            std::lock_guard lock(owner->waiters.mutex);
            owner->waiters.add(std::move(completion), is_ready(), slot, owner);
        },
        token, std::move(state), std::move(ready), cancellable);
}

}

// ---------------------------------------------------------------------------------------------
// Broadcast

enum class RecvStatus {
    Value,     // value holds the next value
    Lagged,    // missed values were overwritten before this receiver read them
    Closed,    // every sender is gone and nothing is left to read
    Empty,     // nothing to read yet (only from try_recv and timed waits)
    Cancelled, // the wait was cancelled
};

template<typename T>
struct RecvResult {
    RecvStatus status { RecvStatus::Empty };
    std::optional<T> value;
    std::uint64_t missed { 0 };
};

enum class SendStatus {
    Sent,       // every current receiver will see the value
    Full,       // the slowest receiver is a whole capacity behind; the value stays with the caller
    NoReceiver, // nobody listens; the value stays with the caller
};

template<typename T>
class BroadcastReceiver;

namespace detail {

template<typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t size) : capacity(size == 0 ? 1 : size) {}

    Waiters waiters;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::uint64_t first_sequence { 0 }; // sequence number of buffer.front()
    std::size_t senders { 0 };
    std::size_t receivers { 0 };
    // Set by close: nothing more is sent, and receivers end once they have read what was.
    bool closed { false };
    // The next sequence number of each receiver, so a sender knows how far the slowest is behind.
    std::list<std::uint64_t> cursors;
    // Senders waiting for room; receivers wake them as they read.
    std::size_t senders_waiting { 0 };

    std::uint64_t end_sequence() const { return first_sequence + buffer.size(); }
    // Values the slowest receiver has not read yet (those it already lost not counted).
    std::size_t unread() const
    {
        std::uint64_t slowest = end_sequence();
        for (auto next : cursors)
            slowest = std::min(slowest, std::max(next, first_sequence));
        return static_cast<std::size_t>(end_sequence() - slowest);
    }
    bool has_room() const { return receivers == 0 || closed || unread() < capacity; }
    bool ended() const { return senders == 0 || closed; }
};

// Counts a sender as waiting for room for as long as it waits, also when its frame is destroyed
// while waiting.
template<typename State>
class WaitingSender {
public:
    explicit WaitingSender(std::shared_ptr<State> state) : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->waiters.mutex);
        ++m_state->senders_waiting;
    }
    ~WaitingSender()
    {
        std::lock_guard lock(m_state->waiters.mutex);
        --m_state->senders_waiting;
    }
    WaitingSender(const WaitingSender&) = delete;
    WaitingSender& operator=(const WaitingSender&) = delete;

private:
    std::shared_ptr<State> m_state;
};

}

template<typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->waiters.mutex);
        ++m_state->senders;
    }
    BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.m_state) {}
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Hands value to every current receiver without waiting, overwriting the oldest value when
    // the channel is full. Returns false (and drops the value) when there is no receiver.
    bool send(T value) const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        if (m_state->receivers == 0 || m_state->closed)
            return false;
        if (m_state->buffer.size() == m_state->capacity) {
            m_state->buffer.pop_front();
            ++m_state->first_sequence;
        }
        m_state->buffer.push_back(std::move(value));
        m_state->waiters.wake_all();
        return true;
    }

    // Hands value to every current receiver only when the slowest of them has room for it;
    // otherwise (Full, NoReceiver) value is left untouched with the caller. A closed channel has
    // no receiver.
    SendStatus try_send(T& value) const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        auto& state = *m_state;
        if (state.receivers == 0 || state.closed)
            return SendStatus::NoReceiver;
        if (!state.has_room())
            return SendStatus::Full;
        // Whatever leaves the front here, every receiver has read.
        if (state.buffer.size() == state.capacity) {
            state.buffer.pop_front();
            ++state.first_sequence;
        }
        state.buffer.push_back(std::move(value));
        state.waiters.wake_all();
        return SendStatus::Sent;
    }

    // Waits in a coroutine until try_send may succeed: the slowest receiver has room, or no
    // receiver is left. Completes with true when the wait was cancelled instead.
    boost::asio::awaitable<bool> wait_for_room() const
    {
        detail::WaitingSender counted(m_state);
        auto ready = [state = m_state] { return state->has_room(); };
        auto waiting = detail::async_wait(m_state, std::move(ready), true, boost::asio::use_awaitable);
        co_return co_await std::move(waiting);
    }

    // Waits on this thread as wait_for_room does; false when timeout passes first.
    bool wait_for_room_blocking(std::chrono::steady_clock::duration timeout) const
    {
        detail::WaitingSender counted(m_state);
        std::unique_lock lock(m_state->waiters.mutex);
        return m_state->waiters.changed.wait_for(lock, timeout, [this] { return m_state->has_room(); });
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(m_state); }

    // Ends the channel for every sender, also those held where they can no longer be released:
    // receivers read what was sent before, then Closed; senders waiting for room are woken.
    void close() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        m_state->closed = true;
        m_state->waiters.wake_all();
    }

    std::size_t receiver_count() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return m_state->receivers;
    }

    // How many values the slowest receiver has still to read.
    std::size_t unread() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return m_state->unread();
    }

    std::size_t capacity() const { return m_state->capacity; }

private:
    void release()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->waiters.mutex);
        if (--m_state->senders == 0)
            m_state->waiters.wake_all();
        // The state itself goes with the last holder of the pointer.
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

template<typename T>
class BroadcastReceiver {
public:
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->waiters.mutex);
        ++m_state->receivers;
        m_next = m_state->end_sequence();
        m_cursor = m_state->cursors.insert(m_state->cursors.end(), m_next);
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : m_state(std::move(other.m_state)), m_next(other.m_next), m_cursor(other.m_cursor) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_next = other.m_next;
            m_cursor = other.m_cursor;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // A new receiver of the same channel that sees the values sent from now on.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(m_state); }

    // Never waits: a value, Lagged, Closed or Empty.
    RecvResult<T> try_recv()
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return take_locked();
    }

    // Waits in a coroutine for a value, a lag report, the channel's end or a cancellation.
    boost::asio::awaitable<RecvResult<T>> recv()
    {
        for (;;) {
            auto result = try_recv();
            if (result.status != RecvStatus::Empty)
                co_return result;
            // The awaitable is built in its own statement: GCC 12 mishandles temporaries inside a
            // co_await expression.
            auto ready = [state = m_state, next = m_next] { return readable(*state, next); };
            auto waiting = detail::async_wait(m_state, std::move(ready), true, boost::asio::use_awaitable);
            bool cancelled = co_await std::move(waiting);
            if (cancelled)
                co_return RecvResult<T> { RecvStatus::Cancelled, std::nullopt, 0 };
        }
    }

    // Waits on this thread; Empty when timeout passes first.
    RecvResult<T> recv_blocking(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt)
    {
        std::unique_lock lock(m_state->waiters.mutex);
        auto ready = [this] { return readable(*m_state, m_next); };
        if (timeout)
            m_state->waiters.changed.wait_for(lock, *timeout, ready);
        else
            m_state->waiters.changed.wait(lock, ready);
        return take_locked();
    }

private:
    static bool readable(const detail::BroadcastState<T>& state, std::uint64_t next)
    {
        return next < state.end_sequence() || state.ended();
    }

    RecvResult<T> take_locked()
    {
        auto& state = *m_state;
        if (m_next < state.first_sequence) {
            std::uint64_t missed = state.first_sequence - m_next;
            advance_locked(state.first_sequence);
            return { RecvStatus::Lagged, std::nullopt, missed };
        }
        if (m_next < state.end_sequence()) {
            RecvResult<T> result { RecvStatus::Value, state.buffer[m_next - state.first_sequence], 0 };
            advance_locked(m_next + 1);
            return result;
        }
        return { state.ended() ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt, 0 };
    }

    void advance_locked(std::uint64_t next)
    {
        m_next = next;
        *m_cursor = next;
        if (m_state->senders_waiting)
            m_state->waiters.wake_all();
    }

    void release()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->waiters.mutex);
        --m_state->receivers;
        m_state->cursors.erase(m_cursor);
        if (m_state->senders_waiting)
            m_state->waiters.wake_all();
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_next { 0 };
    typename std::list<std::uint64_t>::iterator m_cursor;
};

template<typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity)
{
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastSender<T> sender(state);
    BroadcastReceiver<T> receiver(state);
    return { std::move(sender), std::move(receiver) };
}

// ---------------------------------------------------------------------------------------------
// Watch

enum class WatchStatus { Changed, Closed, Unchanged, Cancelled };

namespace detail {

template<typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    Waiters waiters;
    T value;
    std::uint64_t version { 0 };
    std::size_t senders { 0 };
};

}

template<typename T>
class WatchReceiver;

template<typename T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->waiters.mutex);
        ++m_state->senders;
    }
    WatchSender(const WatchSender& other) : WatchSender(other.m_state) {}
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~WatchSender()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->waiters.mutex);
        if (--m_state->senders == 0)
            m_state->waiters.wake_all();
    }

    // Replaces the value and wakes every receiver, even when nobody listens.
    void send(T value) const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        m_state->value = std::move(value);
        ++m_state->version;
        m_state->waiters.wake_all();
    }

    T borrow() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return m_state->value;
    }

    // A receiver for which the current value counts as seen.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_state); }

private:
    std::shared_ptr<detail::WatchState<T>> m_state;
};

template<typename T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->waiters.mutex);
        m_seen = m_state->version;
    }

    // The current value, without marking it seen.
    T borrow() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return m_state->value;
    }

    // The current value, marking it seen.
    T borrow_and_update()
    {
        std::lock_guard lock(m_state->waiters.mutex);
        m_seen = m_state->version;
        return m_state->value;
    }

    bool has_changed() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return m_state->version != m_seen;
    }

    // Waits in a coroutine until a value newer than the last one seen arrives (Changed, and it is
    // marked seen), or every sender is gone (Closed), or the wait is cancelled.
    boost::asio::awaitable<WatchStatus> changed()
    {
        for (;;) {
            auto status = check_changed();
            if (status != WatchStatus::Unchanged)
                co_return status;
            auto ready = [state = m_state, seen = m_seen] { return state->version != seen || state->senders == 0; };
            auto waiting = detail::async_wait(m_state, std::move(ready), true, boost::asio::use_awaitable);
            bool cancelled = co_await std::move(waiting);
            if (cancelled)
                co_return WatchStatus::Cancelled;
        }
    }

    // Waits on this thread; Unchanged when timeout passes first.
    WatchStatus changed_blocking(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt)
    {
        std::unique_lock lock(m_state->waiters.mutex);
        auto ready = [this] { return m_state->version != m_seen || m_state->senders == 0; };
        if (timeout)
            m_state->waiters.changed.wait_for(lock, *timeout, ready);
        else
            m_state->waiters.changed.wait(lock, ready);
        return check_changed_locked();
    }

private:
    WatchStatus check_changed()
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return check_changed_locked();
    }
    WatchStatus check_changed_locked()
    {
        if (m_state->version != m_seen) {
            m_seen = m_state->version;
            return WatchStatus::Changed;
        }
        return m_state->senders == 0 ? WatchStatus::Closed : WatchStatus::Unchanged;
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen { 0 };
};

template<typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial)
{
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> sender(state);
    WatchReceiver<T> receiver(state);
    return { std::move(sender), std::move(receiver) };
}

// ---------------------------------------------------------------------------------------------
// Async read-write lock

template<typename T>
class AsyncRwLock {
    struct State {
        template<typename... Args>
        explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}
        detail::Waiters waiters;
        T value;
        std::size_t readers { 0 };
        bool writer { false };
        std::size_t writers_waiting { 0 };
    };

public:
    template<typename... Args>
    explicit AsyncRwLock(Args&&... args) : m_state(std::make_shared<State>(std::forward<Args>(args)...)) {}

    class ReadGuard {
    public:
        explicit ReadGuard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard()
        {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->waiters.mutex);
            if (--m_state->readers == 0)
                m_state->waiters.wake_all();
        }
        const T& operator*() const { return m_state->value; }
        const T* operator->() const { return &m_state->value; }

    private:
        std::shared_ptr<State> m_state;
    };

    class WriteGuard {
    public:
        explicit WriteGuard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard()
        {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->waiters.mutex);
            m_state->writer = false;
            m_state->waiters.wake_all();
        }
        T& operator*() const { return m_state->value; }
        T* operator->() const { return &m_state->value; }

    private:
        std::shared_ptr<State> m_state;
    };

    boost::asio::awaitable<ReadGuard> read()
    {
        auto state = m_state;
        for (;;) {
            if (try_lock_read(*state))
                co_return ReadGuard(state);
            auto ready = [state] { return can_read(*state); };
            auto waiting = detail::async_wait(state, std::move(ready), false, boost::asio::use_awaitable);
            co_await std::move(waiting);
        }
    }

    boost::asio::awaitable<WriteGuard> write()
    {
        auto state = m_state;
        WaitingWriter queued(state);
        for (;;) {
            if (queued.try_acquire())
                co_return WriteGuard(state);
            auto ready = [state] { return can_write(*state); };
            auto waiting = detail::async_wait(state, std::move(ready), false, boost::asio::use_awaitable);
            co_await std::move(waiting);
        }
    }

    ReadGuard read_blocking()
    {
        std::unique_lock lock(m_state->waiters.mutex);
        m_state->waiters.changed.wait(lock, [this] { return can_read(*m_state); });
        ++m_state->readers;
        return ReadGuard(m_state);
    }

    WriteGuard write_blocking()
    {
        std::unique_lock lock(m_state->waiters.mutex);
        ++m_state->writers_waiting;
        m_state->waiters.changed.wait(lock, [this] { return can_write(*m_state); });
        --m_state->writers_waiting;
        m_state->writer = true;
        return WriteGuard(m_state);
    }

    std::optional<ReadGuard> try_read()
    {
        if (!try_lock_read(*m_state))
            return std::nullopt;
        return ReadGuard(m_state);
    }

private:
    static bool can_read(const State& state) { return !state.writer && state.writers_waiting == 0; }
    static bool can_write(const State& state) { return !state.writer && state.readers == 0; }

    static bool try_lock_read(State& state)
    {
        std::lock_guard lock(state.waiters.mutex);
        if (!can_read(state))
            return false;
        ++state.readers;
        return true;
    }

    // Counts a coroutine as a waiting writer for as long as it waits, also when its frame is
    // destroyed while waiting.
    class WaitingWriter {
    public:
        explicit WaitingWriter(std::shared_ptr<State> state) : m_state(std::move(state))
        {
            std::lock_guard lock(m_state->waiters.mutex);
            ++m_state->writers_waiting;
        }
        bool try_acquire()
        {
            std::lock_guard lock(m_state->waiters.mutex);
            if (!can_write(*m_state))
                return false;
            m_state->writer = true;
            --m_state->writers_waiting;
            m_waiting = false;
            return true;
        }
        ~WaitingWriter()
        {
            if (!m_waiting)
                return;
            std::lock_guard lock(m_state->waiters.mutex);
            --m_state->writers_waiting;
            m_state->waiters.wake_all();
        }

    private:
        std::shared_ptr<State> m_state;
        bool m_waiting { true };
    };

    std::shared_ptr<State> m_state;
};

// ---------------------------------------------------------------------------------------------
// One-shot reply slot

enum class OneShotStatus {
    Value,     // the sender replied
    Dropped,   // the sender went away without replying
    Empty,     // no reply yet (only from try_recv and timed waits)
    Cancelled, // the wait was cancelled
};

template<typename T>
struct OneShotResult {
    OneShotStatus status { OneShotStatus::Empty };
    std::optional<T> value;
};

namespace detail {

template<typename T>
struct OneShotState {
    Waiters waiters;
    std::optional<T> value;
    bool sender_gone { false };
    bool taken { false };
};

}

template<typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    // Hands over the reply; a second send, or a send after a move, does nothing.
    void send(T value)
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        std::lock_guard lock(state->waiters.mutex);
        state->value = std::move(value);
        state->sender_gone = true;
        state->waiters.wake_all();
    }

private:
    void release()
    {
        if (!m_state)
            return;
        auto state = std::exchange(m_state, nullptr);
        std::lock_guard lock(state->waiters.mutex);
        state->sender_gone = true;
        state->waiters.wake_all();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template<typename T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;

    OneShotResult<T> try_recv()
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return take_locked();
    }

    // Waits in a coroutine for the reply, the sender's end or a cancellation (for example by a
    // timer raced against it).
    boost::asio::awaitable<OneShotResult<T>> recv()
    {
        for (;;) {
            auto result = try_recv();
            if (result.status != OneShotStatus::Empty)
                co_return result;
            auto ready = [state = m_state] { return state->sender_gone; };
            auto waiting = detail::async_wait(m_state, std::move(ready), true, boost::asio::use_awaitable);
            bool cancelled = co_await std::move(waiting);
            if (cancelled)
                co_return OneShotResult<T> { OneShotStatus::Cancelled, std::nullopt };
        }
    }

    // Waits on this thread; Empty when timeout passes first.
    OneShotResult<T> recv_blocking(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt)
    {
        std::unique_lock lock(m_state->waiters.mutex);
        auto ready = [this] { return m_state->sender_gone; };
        if (timeout)
            m_state->waiters.changed.wait_for(lock, *timeout, ready);
        else
            m_state->waiters.changed.wait(lock, ready);
        return take_locked();
    }

private:
    OneShotResult<T> take_locked()
    {
        auto& state = *m_state;
        if (!state.sender_gone)
            return { OneShotStatus::Empty, std::nullopt };
        if (state.value && !state.taken) {
            state.taken = true;
            return { OneShotStatus::Value, std::move(state.value) };
        }
        return { OneShotStatus::Dropped, std::nullopt };
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template<typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot()
{
    auto state = std::make_shared<detail::OneShotState<T>>();
    return { OneShotSender<T>(state), OneShotReceiver<T>(state) };
}

// ---------------------------------------------------------------------------------------------
// Stop signal

// A shared flag: copies refer to the same signal. Once triggered it stays triggered.
class StopSignal {
public:
    StopSignal() : m_state(std::make_shared<State>()) {}

    void trigger() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        if (m_state->triggered)
            return;
        m_state->triggered = true;
        m_state->waiters.wake_all();
    }

    bool triggered() const
    {
        std::lock_guard lock(m_state->waiters.mutex);
        return m_state->triggered;
    }

    // Completes once the signal is triggered (at once if it already is); true when the wait was
    // cancelled instead.
    boost::asio::awaitable<bool> wait() const
    {
        auto ready = [state = m_state] { return state->triggered; };
        auto waiting = detail::async_wait(m_state, std::move(ready), true, boost::asio::use_awaitable);
        bool cancelled = co_await std::move(waiting);
        co_return cancelled && !triggered();
    }

    // Waits on this thread; answers whether the signal is triggered when the wait ends.
    bool wait_blocking(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) const
    {
        std::unique_lock lock(m_state->waiters.mutex);
        auto ready = [this] { return m_state->triggered; };
        if (timeout)
            return m_state->waiters.changed.wait_for(lock, *timeout, ready);
        m_state->waiters.changed.wait(lock, ready);
        return true;
    }

    bool operator==(const StopSignal& other) const { return m_state == other.m_state; }

private:
    struct State {
        detail::Waiters waiters;
        bool triggered { false };
    };
    std::shared_ptr<State> m_state;
};

// wait() on a copy the coroutine owns, for callers whose signal may go before the wait ends.
inline boost::asio::awaitable<bool> wait_for_stop(StopSignal stop)
{
    auto waiting = stop.wait();
    co_return co_await std::move(waiting);
}

}
