#include "connectors/local/bridge/server.hpp"

#include "runtime.hpp"
#include "support/as_tuple.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <list>
#include <thread>
#include <vector>

namespace tessarine::connectors::local::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using support::use_tuple;
// Header blocks of the connector are a few hundred bytes.
constexpr std::uint32_t max_header_bytes = 8192;

using Clock = std::chrono::steady_clock;

// One accepted connection and where it stands. A stop closes only connections that wait for a
// request; the connection cap may also close one that is still receiving its body, since a body
// the client holds back must not keep a slot. Phase, eviction, waiting time and deadline are
// guarded by the listener's mutex; the socket and `timed_out` belong to the connection's executor.
struct Connection {
    enum class Phase { Waiting, ReadingBody, Answering };
    explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    Phase phase = Phase::Waiting;
    // Closed to make room for a newer connection; its slot is already free.
    bool evicted = false;
    // False for a connection refused at the cap: it only hears why, and no stop or newcomer closes it.
    bool holds_slot = true;
    // When the connection began to wait for its current request.
    Clock::time_point waiting_since = Clock::now();
    // When the step in progress (waiting for a request, reading it, writing the answer) runs out of
    // time; the listener's sweep closes a connection found past it. None while the handler runs.
    Clock::time_point deadline = Clock::time_point::max();
    // Closed by the sweep: the step that failed ran out of time.
    bool timed_out = false;
};

// Every step's time is checked by one sweep of the listener rather than a timer per read and
// write: a step may overrun its time by up to one sweep interval, a tenth of the shortest limit
// and at most a second (the agent's listener sweeps once a second).
Clock::duration sweep_interval(const ServerLimits& limits)
{
    auto shortest = std::min({Clock::duration(limits.first_request_timeout), Clock::duration(limits.read_timeout),
        Clock::duration(limits.idle_timeout), Clock::duration(limits.write_timeout)});
    return std::clamp(shortest / 10, Clock::duration(std::chrono::milliseconds(5)), Clock::duration(std::chrono::seconds(1)));
}

// Closing a socket with unread input resets the connection, and the client may lose the answer
// it was just sent: after an answer that left the request unread, the rest is read and dropped
// for this long first (plus up to a sweep interval; the client has seen the end of the answer).
constexpr auto linger_time = std::chrono::seconds(1);

// A loop made for one thread (concurrency hint 1, as runtime::Runtime makes it) runs every handler
// on that thread, one at a time.
bool runs_on_one_thread(asio::io_context& io)
{
    return asio::use_service<asio::detail::io_context_impl>(io).concurrency_hint() == 1;
}

// What the listener and its connections share.
struct ListenerState : std::enable_shared_from_this<ListenerState> {
    // Each connection gets a strand of its own on the plain executor: a strand made from the
    // acceptor's strand would run every connection, and the accepts, one at a time. A loop run by
    // one thread needs none.
    asio::any_io_executor io_executor;
    bool one_thread = false;
    runtime::Gathering* gathering = nullptr;
    Handler handler;
    Screen screen;
    ServerLimits limits;
    std::shared_ptr<StopSignal> stop;
    std::mutex mutex;
    std::list<std::weak_ptr<Connection>> connections;
    // Slots taken under the cap; a connection closed to make room gives its slot up at once.
    std::size_t open = 0;
    // Connection tasks not yet ended, the closed ones included.
    std::size_t running = 0;
    bool accepting_done = false;

    void finish_if_done()
    {
        if (accepting_done && running == 0)
            stop->mark_finished();
    }

    // The connection waits for a request (or lingers before closing), within `timeout`; answers
    // when it began to wait.
    Clock::time_point mark_waiting(Connection& connection, Clock::duration timeout)
    {
        std::lock_guard lock(mutex);
        connection.phase = Connection::Phase::Waiting;
        connection.waiting_since = Clock::now();
        connection.deadline = connection.waiting_since + timeout;
        return connection.waiting_since;
    }

    // The step from now on must end within `timeout`.
    void set_deadline(Connection& connection, Clock::duration timeout)
    {
        std::lock_guard lock(mutex);
        connection.deadline = Clock::now() + timeout;
    }

    // False when the connection was closed to make room and must not go on with its request.
    // Answering starts with the handler, which has no time limit of its own.
    bool enter(Connection& connection, Connection::Phase phase)
    {
        std::lock_guard lock(mutex);
        if (connection.evicted)
            return false;
        connection.phase = phase;
        if (phase == Connection::Phase::Answering)
            connection.deadline = Clock::time_point::max();
        return true;
    }

    // Closes, on their own executors, the connections whose step has run out of time. False once
    // the listener has finished and there is nothing left to watch.
    bool sweep()
    {
        std::lock_guard lock(mutex);
        std::erase_if(connections, [](auto& weak) { return weak.expired(); });
        if (accepting_done && running == 0 && connections.empty())
            return false;
        auto now = Clock::now();
        for (auto& weak : connections) {
            auto connection = weak.lock();
            if (!connection || connection->deadline > now)
                continue;
            // Looked at again on the connection's executor: the step may have ended meanwhile and
            // the next one begun with a time of its own.
            asio::post(connection->socket.get_executor(), [connection, self = shared_from_this()] {
                {
                    std::lock_guard guard(self->mutex);
                    if (connection->deadline > Clock::now())
                        return;
                }
                connection->timed_out = true;
                beast::error_code ignored;
                connection->socket.close(ignored);
            });
        }
        return true;
    }

    // With the mutex held: the connection that has waited longest for its request to arrive,
    // taken out of the count and closed; nullptr when every connection is being answered.
    std::shared_ptr<Connection> evict_longest_idle()
    {
        std::shared_ptr<Connection> chosen;
        for (auto& weak : connections) {
            auto connection = weak.lock();
            if (!connection || !connection->holds_slot || connection->phase == Connection::Phase::Answering
                || connection->evicted)
                continue;
            if (!chosen || connection->waiting_since < chosen->waiting_since)
                chosen = std::move(connection);
        }
        if (!chosen)
            return nullptr;
        chosen->evicted = true;
        --open;
        asio::post(chosen->socket.get_executor(), [chosen] {
            beast::error_code ignored;
            chosen->socket.close(ignored);
        });
        return chosen;
    }
};

Request to_request(const http::request<http::string_body>& message)
{
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (auto it = message.find(http::field::authorization); it != message.end())
        request.authorization = std::string(it->value());
    if (auto it = message.find(http::field::content_type); it != message.end())
        request.content_type = std::string(it->value());
    return request;
}

http::response<http::string_body> to_message(Response&& response, unsigned version, bool head)
{
    http::response<http::string_body> message(static_cast<http::status>(response.status), version);
    if (!response.content_type.empty())
        message.set(http::field::content_type, response.content_type);
    if (!response.allow.empty())
        message.set(http::field::allow, response.allow);
    if (head) {
        message.content_length(response.body.size());
    } else {
        message.body() = std::move(response.body);
        message.prepare_payload();
    }
    return message;
}

Response plain_refusal(std::uint16_t status, std::string_view text)
{
    return Response {status, "text/plain; charset=utf-8", std::string(text)};
}

// A request the parser refused for what it holds (a bad request line, field or length), as
// against a connection that ended or went quiet, which gets no answer.
bool is_malformed(const beast::error_code& error)
{
    static const auto& parser_errors = beast::error_code(http::error::bad_method).category();
    if (error.category() != parser_errors)
        return false;
    return error != http::error::end_of_stream && error != http::error::partial_message && error != http::error::need_more
        && error != http::error::need_buffer && error != http::error::stale_parser && error != http::error::short_read;
}

// A connection that was quiet this long before its request lets the requests after it wait a
// twentieth of that: a connector that polls every 100 ms, up to 5 ms more; one that polls as fast
// as it can, or a new connection, hardly at all.
constexpr int quiet_share = 20;

// Sockets are non-blocking for their user: a step whose data is at hand (a header already
// received, an answer the socket's buffer takes whole) is done at once, and only what must wait
// for the client goes through the loop. Each such hand-over costs more than a small answer.
bool would_block(const beast::error_code& error) { return error == asio::error::would_block; }

// Writes one answer, within the write time for what the client does not take at once; false when
// the connection cannot take it.
asio::awaitable<bool> write_answer(Connection& connection, ListenerState& state, http::response<http::string_body>& message)
{
    http::response_serializer<http::string_body> serializer(message);
    beast::error_code error;
    http::write(connection.socket, serializer, error);
    if (would_block(error)) {
        state.set_deadline(connection, state.limits.write_timeout);
        auto [write_error, written] = co_await http::async_write(connection.socket, serializer, use_tuple);
        (void)written;
        error = write_error;
    }
    co_return !error;
}

// Reads the rest of a request header, or of its body once the header is in.
template<typename Read, typename AsyncRead>
asio::awaitable<beast::error_code> read_request_part(Read read, AsyncRead async_read)
{
    beast::error_code error;
    read(error);
    if (would_block(error)) {
        auto [async_error, bytes] = co_await async_read();
        (void)bytes;
        error = async_error;
    }
    co_return error;
}

void close_socket(tcp::socket& socket)
{
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Reads and drops what the client still sends, for the linger time at most, then closes.
asio::awaitable<void> linger_close(Connection& connection, ListenerState& state)
{
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    state.mark_waiting(connection, linger_time);
    std::array<char, 4096> drain {};
    while (true) {
        auto [error, n] = co_await connection.socket.async_read_some(asio::buffer(drain), use_tuple);
        (void)n;
        if (error)
            break;
    }
    close_socket(connection.socket);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<ListenerState> state)
{
    beast::flat_buffer buffer;
    auto& stream = connection->socket;
    const auto& limits = state->limits;
    // The first request's header must be complete within its own time from the accept; a
    // connection that never asks, or trickles its header, is not kept for the keep-alive time.
    bool first = true;
    // Set when the connection ends with input left unread.
    bool linger = false;
    while (!state->stop->stopped()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_header_bytes);
        // The body limit is applied after the header, so an oversized declared length still
        // yields a request that the router can refuse in its own order.
        parser.body_limit(boost::none);

        // Between requests a connection may wait the idle time for the next one to begin; once it
        // has begun, its header gets the read time.
        auto waiting_since = state->mark_waiting(*connection, first ? limits.first_request_timeout : limits.idle_timeout);
        if (buffer.size() == 0) {
            auto [wait_error, received] = co_await stream.async_read_some(buffer.prepare(max_header_bytes), use_tuple);
            if (wait_error)
                break;
            buffer.commit(received);
            state->gathering->offer((Clock::now() - waiting_since) / quiet_share);
        }
        if (!first)
            state->set_deadline(*connection, limits.read_timeout);
        first = false;
        auto header_error = co_await read_request_part(
            [&](beast::error_code& error) { http::read_header(stream, buffer, parser, error); },
            [&] { return http::async_read_header(stream, buffer, parser, use_tuple); });
        if (header_error == http::error::header_limit && state->enter(*connection, Connection::Phase::Answering)) {
            auto message = to_message(plain_refusal(431, "request header fields too large"), 11, false);
            message.keep_alive(false);
            linger = co_await write_answer(*connection, *state, message);
            break;
        }
        if (is_malformed(header_error) && state->enter(*connection, Connection::Phase::Answering)) {
            auto message = to_message(plain_refusal(400, "malformed request: " + header_error.message()), 11, false);
            message.keep_alive(false);
            linger = co_await write_answer(*connection, *state, message);
            break;
        }
        if (header_error || !state->enter(*connection, Connection::Phase::ReadingBody))
            break;
        state->set_deadline(*connection, limits.read_timeout);

        auto& header = parser.get();
        Request request = to_request(header);
        bool keep_open = header.keep_alive();
        bool head = header.method() == http::verb::head;
        unsigned version = header.version();
        std::optional<Response> early;
        if (!parser.is_done()) {
            // What the headers alone decide (a missing or bad session above all) is answered
            // before any of the body is waited for.
            if (state->screen)
                early = state->screen(request);
            auto declared = parser.content_length();
            if (early) {
                keep_open = false;
            } else if (declared && *declared > max_request_body_bytes) {
                request.body_state = Request::BodyState::TooLarge;
            } else {
                parser.body_limit(max_request_body_bytes);
                auto body_error = co_await read_request_part(
                    [&](beast::error_code& error) { http::read(stream, buffer, parser, error); },
                    [&] { return http::async_read(stream, buffer, parser, use_tuple); });
                if (body_error == http::error::body_limit) {
                    request.body_state = Request::BodyState::TooLarge;
                } else if (connection->timed_out || body_error == asio::error::eof
                    || body_error == http::error::end_of_stream || body_error == asio::error::connection_reset) {
                    break;
                } else if (body_error) {
                    request.body_state = Request::BodyState::Unreadable;
                    request.body_error = body_error.message();
                } else {
                    request.body = std::move(parser.get().body());
                }
            }
            // The rest of a refused body is never read, so the connection cannot be reused.
            if (request.body_state != Request::BodyState::Complete)
                keep_open = false;
        }

        if (!state->enter(*connection, Connection::Phase::Answering))
            break;
        Response response;
        if (early) {
            response = std::move(*early);
        } else {
            try {
                response = state->handler(std::move(request));
            } catch (const std::exception& e) {
                log::error(log_target, "local terminal bridge request failed", {{"error", e.what()}});
                response = Response {500, "text/plain; charset=utf-8", "internal error"};
            }
        }
        auto message = to_message(std::move(response), version, head);
        message.keep_alive(keep_open && !state->stop->stopped());
        bool written = co_await write_answer(*connection, *state, message);
        if (!written || !message.keep_alive()) {
            linger = written && !parser.is_done();
            break;
        }
    }
    if (linger)
        co_await linger_close(*connection, *state);
    else
        close_socket(stream);
}

// The answer of a connection that finds every slot in the middle of a request: a quick 503
// rather than silence.
asio::awaitable<void> refuse_connection(std::shared_ptr<Connection> connection, std::shared_ptr<ListenerState> state)
{
    auto message = to_message(plain_refusal(503, "the bridge is busy; try again"), 11, false);
    message.set(http::field::retry_after, "1");
    message.keep_alive(false);
    if (co_await write_answer(*connection, *state, message))
        co_await linger_close(*connection, *state);
    else
        close_socket(connection->socket);
}

template<typename Task>
void spawn_logged(const auto& executor, Task task, std::function<void()> done = {})
{
    asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr escaped) {
        if (escaped) {
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& e) {
                log::error(log_target, "local terminal bridge connection failed", {{"error", e.what()}});
            }
        }
        if (done)
            done();
    });
}

// Closes the connections whose step ran out of time, until the listener has finished.
asio::awaitable<void> sweep_loop(std::shared_ptr<ListenerState> state)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto interval = sweep_interval(state->limits);
    do {
        timer.expires_after(interval);
        auto [ignored] = co_await timer.async_wait(use_tuple);
        (void)ignored;
    } while (state->sweep());
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ListenerState> state)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto connection_executor = state->one_thread ? state->io_executor : asio::make_strand(state->io_executor);
        auto [error, socket] = co_await acceptor.async_accept(connection_executor, use_tuple);
        if (error) {
            if (error == asio::error::operation_aborted || state->stop->stopped())
                co_return;
            // Out of descriptors and similar passing conditions: wait a moment and go on.
            log::warn(log_target, "local terminal bridge could not accept a connection", {{"error", error.message()}});
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        beast::error_code unblocked;
        socket.non_blocking(true, unblocked);
        if (unblocked) {
            log::warn(log_target, "local terminal bridge could not accept a connection", {{"error", unblocked.message()}});
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        bool admitted = true;
        {
            // At the cap the connection that has waited longest for a request makes room, so idle
            // or stalling clients can never shut out health checks, registrations and polls.
            std::lock_guard lock(state->mutex);
            if (state->open >= state->limits.max_connections && !state->evict_longest_idle())
                admitted = false;
            if (admitted) {
                ++state->open;
                ++state->running;
            } else {
                connection->holds_slot = false;
            }
            std::erase_if(state->connections, [](auto& weak) { return weak.expired(); });
            state->connections.push_back(connection);
        }
        if (!admitted) {
            spawn_logged(connection_executor, refuse_connection(connection, state));
            continue;
        }
        spawn_logged(connection_executor, serve_connection(connection, state), [state, connection] {
            std::lock_guard lock(state->mutex);
            if (!connection->evicted)
                --state->open;
            --state->running;
            state->finish_if_done();
        });
    }
}

}

void StopSignal::stop()
{
    std::function<void()> callback;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
        callback = std::move(m_on_stop);
    }
    if (callback)
        callback();
}

bool StopSignal::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

void StopSignal::wait_finished() const
{
    std::unique_lock lock(m_mutex);
    m_finished_cv.wait(lock, [this] { return m_finished; });
}

bool StopSignal::wait_finished_for(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_finished_cv.wait_for(lock, limit, [this] { return m_finished; });
}

void StopSignal::on_stop(std::function<void()> callback)
{
    bool run_now = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            run_now = true;
        else
            m_on_stop = std::move(callback);
    }
    if (run_now)
        callback();
}

void StopSignal::mark_finished()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_finished_cv.notify_all();
}

void spawn_listener(asio::io_context& io, std::uint16_t port, Handler handler, ListenerEvents events,
    std::shared_ptr<StopSignal> stop, ServerLimits limits, Screen screen)
{
    auto state = std::make_shared<ListenerState>();
    state->io_executor = io.get_executor();
    state->one_thread = runs_on_one_thread(io);
    state->gathering = &asio::use_service<runtime::Gathering>(io);
    state->handler = std::move(handler);
    state->screen = std::move(screen);
    state->limits = limits;
    state->stop = stop;

    auto acceptor = std::make_shared<tcp::acceptor>(
        state->one_thread ? state->io_executor : asio::any_io_executor(asio::make_strand(io)));
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor->open(endpoint.protocol(), error);
    if (!error)
        acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor->bind(endpoint, error);
    if (!error)
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    tcp::endpoint local;
    if (!error)
        local = acceptor->local_endpoint(error);
    if (error) {
        events.failed(error.message());
        stop->mark_finished();
        return;
    }
    events.listening(fmt::format("{}:{}", local.address().to_string(), local.port()));

    // Stopping closes the acceptor and every connection that waits for its next request; a
    // connection in the middle of a request finishes it and then closes.
    stop->on_stop([acceptor, weak_state = std::weak_ptr<ListenerState>(state)] {
        asio::post(acceptor->get_executor(), [acceptor] {
            beast::error_code ignored;
            acceptor->close(ignored);
        });
        auto shared = weak_state.lock();
        if (!shared)
            return;
        std::lock_guard lock(shared->mutex);
        for (auto& weak : shared->connections) {
            if (auto connection = weak.lock()) {
                asio::post(connection->socket.get_executor(), [connection, shared] {
                    std::lock_guard guard(shared->mutex);
                    if (connection->holds_slot && connection->phase == Connection::Phase::Waiting) {
                        beast::error_code ignored;
                        connection->socket.cancel(ignored);
                    }
                });
            }
        }
    });

    spawn_logged(acceptor->get_executor(), sweep_loop(state));
    asio::co_spawn(acceptor->get_executor(), accept_loop(*acceptor, state),
        [acceptor, state, events](std::exception_ptr escaped) {
            if (escaped) {
                try {
                    std::rethrow_exception(escaped);
                } catch (const std::exception& e) {
                    events.failed(e.what());
                }
            }
            std::lock_guard lock(state->mutex);
            state->accepting_done = true;
            state->finish_if_done();
        });
}

namespace {

// The bootstrap token is a standing credential: short ones are too easy to guess.
constexpr std::size_t min_bootstrap_token_bytes = 32;

void fail_status(SharedStatus& status, const std::string& text)
{
    log::error(log_target, "local terminal bridge stopped", {{"error", text}});
    auto value = status.write_blocking();
    value->state = BridgeStatus::State::Failed;
    value->detail = text;
    value->active_sessions = 0;
}

}

BridgeHandle start(asio::io_context& io, std::uint16_t port, std::optional<std::string> bootstrap_token, database::Pool db,
    std::optional<notifications::NotificationSender> notifications, const support::Clock* clock, ServerLimits limits,
    std::optional<EndedSessions> ended_sessions)
{
    auto status = std::make_shared<SharedStatus>();
    auto stop = std::make_shared<StopSignal>();
    auto token = std::make_shared<std::optional<std::string>>(std::move(bootstrap_token));
    asio::post(io, [&io, port, token, db, notifications = std::move(notifications), clock, limits, ended_sessions = std::move(ended_sessions),
                        status, stop]() mutable {
        BridgeState state(db);
        state.notifications = std::move(notifications);
        state.ended_sessions = std::move(ended_sessions);
        state.clock = clock;
        if (*token) {
            if ((*token)->size() < min_bootstrap_token_bytes) {
                token->reset();
                fail_status(*status, "LOCAL_API_BOOTSTRAP_TOKEN must contain at least 32 bytes");
                stop->mark_finished();
                return;
            }
            state.bootstrap_digest = support::sha256(**token);
            token->reset();
        }
        ListenerEvents events;
        events.listening = [status](const std::string& address) {
            {
                auto value = status->write_blocking();
                value->state = BridgeStatus::State::Listening;
                value->address = address;
                value->detail.reset();
            }
            log::info(log_target, "local terminal bridge listening", {{"address", address}});
        };
        events.failed = [status](const std::string& os_error) { fail_status(*status, "local bridge I/O failed: " + os_error); };
        spawn_listener(
            io, port, [state](Request&& request) { return handle(state, std::move(request)); }, std::move(events), stop, limits,
            [state](Request& request) { return screen(state, request); });
    });
    return BridgeHandle(status, stop, std::move(db));
}

}
