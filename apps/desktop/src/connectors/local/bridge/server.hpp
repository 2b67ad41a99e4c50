#pragma once
// The HTTP rim of the bridge: a loopback listener that turns each HTTP/1.1 request into a
// bridge::Request, hands it to a handler and writes the bridge::Response back.
#include "connectors/local/bridge/bridge.hpp"
#include "connectors/local/bridge/http.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tessarine::connectors::local::bridge {

struct ServerLimits {
    // A connector polls with one or two connections; a few dozen leaves room for the file
    // channel and tools while keeping one local process from exhausting descriptors. At the cap
    // the connection idle longest is closed to make room.
    std::size_t max_connections = 64;
    // A new connection's first request header must be complete within this time.
    std::chrono::milliseconds first_request_timeout = std::chrono::seconds(10);
    // Headers and body of one request must arrive within this time once the request has begun.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    // A kept-alive connection with no new request is closed after this time.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Answering one request: a write that stalls longer means the client is gone.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
};

// Shared between the listener and whoever stops it.
class StopSignal {
public:
    // Asks the listener to stop accepting and to close idle connections; callable from any thread.
    void stop();
    bool stopped() const;
    // Blocks until the listener and every connection it accepted have ended.
    void wait_finished() const;
    // The same for at most `limit`; false when something was still running then.
    bool wait_finished_for(std::chrono::milliseconds limit) const;

    // Used by the listener.
    void on_stop(std::function<void()>);
    void mark_finished();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finished_cv;
    bool m_stopped = false;
    bool m_finished = false;
    std::function<void()> m_on_stop;
};

using Handler = std::function<Response(Request&&)>;
// Looks at a request whose body has not been read yet: an answer ends the request there.
using Screen = std::function<std::optional<Response>(Request&)>;

struct ListenerEvents {
    // Called once the listener is bound, with "127.0.0.1:<port>".
    std::function<void(const std::string& address)> listening;
    // Called when binding fails or the accept loop fails, with the operating system's text.
    std::function<void(const std::string& os_error)> failed;
};

// Binds 127.0.0.1:port on the io_context and serves until stop is signalled. Returns at once;
// the handler runs on the io_context's threads, one request at a time per connection.
void spawn_listener(boost::asio::io_context&, std::uint16_t port, Handler, ListenerEvents,
    std::shared_ptr<StopSignal>, ServerLimits = {}, Screen = {});

// What the agent keeps of a started bridge. Dropping it stops the server: no new connections,
// requests in progress are answered.
class BridgeHandle {
public:
    BridgeHandle(std::shared_ptr<SharedStatus> status_record, std::shared_ptr<StopSignal> stop_signal, database::Pool pool)
        : status(std::move(status_record)), shutdown(std::move(stop_signal)), db(std::move(pool))
    {
    }
    BridgeHandle(BridgeHandle&&) = default;
    BridgeHandle& operator=(BridgeHandle&&) = default;
    ~BridgeHandle()
    {
        if (shutdown)
            shutdown->stop();
    }
    // Stops and waits until the listener and its connections have ended.
    void stop_and_wait()
    {
        shutdown->stop();
        shutdown->wait_finished();
    }
    // Stops and waits for at most `limit`; false when a connection was still being answered then.
    bool stop_within(std::chrono::milliseconds limit)
    {
        shutdown->stop();
        return shutdown->wait_finished_for(limit);
    }

    std::shared_ptr<SharedStatus> status;
    std::shared_ptr<StopSignal> shutdown;
    database::Pool db;
};

// Creates the status (STARTING) and spawns the server task on the io_context; returns at once.
// Every failure shows in the status record and in the log. Each session a connector ends in order
// is told to `ended_sessions`.
BridgeHandle start(boost::asio::io_context&, std::uint16_t port, std::optional<std::string> bootstrap_token, database::Pool,
    std::optional<notifications::NotificationSender>, const support::Clock* clock = &support::SystemClock::instance(), ServerLimits = {},
    std::optional<EndedSessions> ended_sessions = std::nullopt);

}
