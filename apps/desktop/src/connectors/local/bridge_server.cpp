/*
 * Serves HTTP on the loopback address and passes decoded requests to a handler. start posts the
 * setup onto the io_context, where spawn_listener binds the port and starts accept_loop, which
 * gives every admitted connection its own serve_connection coroutine. These coroutines share
 * ListenerState, which counts open connections under its mutex. A stop through StopSignal closes
 * the acceptor and cancels idle connections, and the last coroutine to end marks the signal
 * finished, which releases wait_finished. Progress and failures reach the returned handle through
 * the shared status that the listener events write.
 */
#include "connectors/local/bridge_server.hpp"

#include "support/crypto.hpp"
#include "support/log.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <list>
#include <thread>
#include <vector>

namespace tessarine::connectors::local::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Header blocks of the connector are a few hundred bytes.
constexpr std::uint32_t max_header_bytes = 8192;

// One accepted connection. `busy` is true while a request is being read or answered, so a stop
// closes only connections that sit idle between requests.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Read and written on the connection's strand alone, which is why it needs neither a lock nor
    // an atomic.
    bool busy = false;
};

// What the listener and its connections share.
struct ListenerState {
    Handler handler;
    ServerLimits limits;
    std::shared_ptr<StopSignal> stop;
    std::mutex mutex;
    std::list<std::weak_ptr<Connection>> connections;
    std::size_t open = 0;
    bool accepting_done = false;

    // Call with the mutex held. Once accepting_done is set, open can only fall, so the condition
    // becomes true once, in whichever completion handler runs last.
    void finish_if_done()
    {
        if (accepting_done && open == 0)
            stop->mark_finished();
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

// For HEAD the length is declared but the body is left out: a 14-byte "internal error" gives
// Content-Length 14 and nothing after the header.
http::response<http::string_body> to_message(Response&& response, unsigned version, bool head)
{
    http::response<http::string_body> message(static_cast<http::status>(response.status), version);
    if (!response.content_type.empty())
        message.set(http::field::content_type, response.content_type);
    if (head) {
        message.content_length(response.body.size());
    } else {
        message.body() = std::move(response.body);
        message.prepare_payload();
    }
    return message;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<ListenerState> state)
{
    // Kept across requests, because a read may already pull in the first bytes of the next one; a
    // parser handles a single message and is made afresh each time.
    beast::flat_buffer buffer;
    auto& stream = connection->stream;
    while (!state->stop->stopped()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_header_bytes);
        // The body limit is applied after the header, so an oversized declared length still
        // yields a request that the router can refuse in its own order.
        parser.body_limit(boost::none);

        // The stop flag was tested just before on this same strand. A stop that comes after the
        // test posts its cancel to the strand, where it runs once the read below is pending, so
        // the connection does not wait out its idle timeout.
        connection->busy = false;
        stream.expires_after(state->limits.idle_timeout);
        auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        (void)header_bytes;
        if (header_error)
            break;
        connection->busy = true;
        stream.expires_after(state->limits.read_timeout);

        auto& header = parser.get();
        Request request = to_request(header);
        bool keep_open = header.keep_alive();
        // A request without a body, such as a plain GET, is complete after its header and skips
        // this block. A declared length above the limit is refused without reading further; a
        // chunked body declares none, so the parser limit catches its size during the read.
        if (!parser.is_done()) {
            auto declared = parser.content_length();
            if (declared && *declared > max_request_body_bytes) {
                request.body_state = Request::BodyState::TooLarge;
            } else {
                parser.body_limit(max_request_body_bytes);
                auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
                (void)body_bytes;
                if (body_error == http::error::body_limit) {
                    request.body_state = Request::BodyState::TooLarge;
                } else if (body_error == beast::error::timeout || body_error == asio::error::eof
                    || body_error == http::error::end_of_stream || body_error == asio::error::connection_reset) {
                    // The client is gone or too slow, so no answer is attempted; the remaining
                    // read errors go to the handler as an unreadable body.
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

        bool head = header.method() == http::verb::head;
        unsigned version = header.version();
        Response response;
        try {
            response = state->handler(std::move(request));
        } catch (const std::exception& e) {
            log::error(log_target, "local terminal bridge request failed", {{"error", e.what()}});
            response = Response {500, "text/plain; charset=utf-8", "internal error"};
        }
        auto message = to_message(std::move(response), version, head);
        message.keep_alive(keep_open && !state->stop->stopped());
        stream.expires_after(state->limits.write_timeout);
        auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
        (void)written;
        if (write_error || !message.keep_alive())
            break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ListenerState> state)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
        if (error) {
            if (error == asio::error::operation_aborted || state->stop->stopped())
                co_return;
            // Out of descriptors and similar passing conditions: wait a moment and go on.
            log::warn(log_target, "local terminal bridge could not accept a connection", {{"error", error.message()}});
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(state->mutex);
            // At the limit the client sees a close without an HTTP answer. With a limit of 2 and
            // two open, the third is dropped before it is counted, so open stays 2.
            if (state->open >= state->limits.max_connections) {
                beast::error_code ignored;
                connection->stream.socket().close(ignored);
                continue;
            }
            // Counted before the coroutine is spawned, to match the decrement in its completion
            // handler, which runs after a normal end and after an exception alike.
            ++state->open;
            std::erase_if(state->connections, [](auto& weak) { return weak.expired(); });
            state->connections.push_back(connection);
        }
        auto connection_executor = connection->stream.get_executor();
        asio::co_spawn(connection_executor, serve_connection(connection, state), [state](std::exception_ptr escaped) {
            if (escaped) {
                try {
                    std::rethrow_exception(escaped);
                } catch (const std::exception& e) {
                    log::error(log_target, "local terminal bridge connection failed", {{"error", e.what()}});
                }
            }
            std::lock_guard lock(state->mutex);
            --state->open;
            state->finish_if_done();
        });
    }
}

}

void StopSignal::stop()
{
    // Runs after the lock is released. The listener's callback takes the state mutex, while
    // finish_if_done runs under that mutex and then takes this one, so calling it under the lock
    // could deadlock.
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

// Blocks the calling thread until mark_finished, which the listener calls from work run by the
// io_context; on the only thread running that context this would wait forever. The predicate also
// covers a finish that came before the wait.
void StopSignal::wait_finished() const
{
    std::unique_lock lock(m_mutex);
    m_finished_cv.wait(lock, [this] { return m_finished; });
}

// Holds one callback, a later registration replacing the earlier. If the stop came first, the
// callback runs at once on the caller's thread, so a stop during setup is not lost.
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
    std::shared_ptr<StopSignal> stop, ServerLimits limits)
{
    auto state = std::make_shared<ListenerState>();
    state->handler = std::move(handler);
    state->limits = limits;
    state->stop = stop;

    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // Each step runs only if the earlier ones succeeded, because a later successful call would
    // clear the error of the one that failed.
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
        // No coroutine will start that could do this later, and without it wait_finished would
        // block forever.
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
        // A strong pointer would form a cycle, as the state owns the stop signal and the signal
        // stores this callback.
        auto shared = weak_state.lock();
        if (!shared)
            return;
        std::lock_guard lock(shared->mutex);
        for (auto& weak : shared->connections) {
            if (auto connection = weak.lock()) {
                asio::post(connection->stream.get_executor(), [connection] {
                    // The cancelled header read returns an error and the coroutine leaves its
                    // loop; a busy connection meets the stop flag when it prepares its answer.
                    if (!connection->busy)
                        connection->stream.cancel();
                });
            }
        }
    });

    // accept_loop holds the acceptor by reference, so the pointer captured by the completion
    // handler keeps it alive until the coroutine has ended.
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
            // Set even when the loop threw. With connections still open, the finish is left to the
            // last of them.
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

// Returns without waiting for the port to be bound: setup happens when io runs the posted job, and
// its outcome shows in the status. io and clock are kept by reference and pointer, so both must
// outlive the listener.
BridgeHandle start(asio::io_context& io, std::uint16_t port, std::optional<std::string> bootstrap_token, database::Pool db,
    std::optional<notifications::NotificationSender> notifications, const support::Clock* clock, ServerLimits limits)
{
    auto status = std::make_shared<SharedStatus>();
    auto stop = std::make_shared<StopSignal>();
    auto token = std::make_shared<std::optional<std::string>>(std::move(bootstrap_token));
    asio::post(io, [&io, port, token, db, notifications = std::move(notifications), clock, limits, status, stop]() mutable {
        BridgeState state(db);
        state.notifications = std::move(notifications);
        state.clock = clock;
        // Having no token is allowed and skips the check. A token of 31 bytes is refused before
        // the port is opened, one of 32 is accepted.
        if (*token) {
            if ((*token)->size() < min_bootstrap_token_bytes) {
                token->reset();
                fail_status(*status, "LOCAL_API_BOOTSTRAP_TOKEN must contain at least 32 bytes");
                stop->mark_finished();
                return;
            }
            // The state carries the digest, so this copy of the plain text is released as soon as
            // it is hashed.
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
            io, port, [state](Request&& request) { return handle(state, std::move(request)); }, std::move(events), stop, limits);
    });
    return BridgeHandle(status, stop, std::move(db));
}

}
