/*
 * Runs one cloud connection from start to end. run_websocket trades the credential for a token,
 * opens the socket, greets the service with the resume point and then serves until something ends
 * the connection. Two coroutines on one strand share a Channel without locks: read_frames queues
 * what arrives, and Session::serve handles one ready source at a time. Session's steps return an
 * empty optional to go on and a TextResult to stop, which is a success after a token renewal or
 * pairing change and otherwise an error. When real_cloud_selected() holds, run_connection opens no
 * socket and only waits for a pairing change.
 */
#include "cloud/session.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/endpoint.hpp"
#include "cloud/messages.hpp"
#include "cloud/sync.hpp"
#include "cloud/websocket.hpp"
#include "database/async.hpp"
#include "support/as_tuple.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <variant>

namespace tessarine::cloud {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;
using TextResult = Result<void, TextError>;

namespace {

using support::use_tuple;

// Overwrites a text that held a secret, over its whole allocation, before it is released.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string text) : m_text(std::move(text)) {}
    // A copy would put the secret in a second allocation, so there is none. This also rules out
    // moves, which is why Token is handed around by pointer.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipe(m_text); }
    std::string& get() { return m_text; }

    static void wipe(std::string& text)
    {
        // Growing to the full capacity brings the bytes behind the current end into reach, such as
        // the tail of a longer earlier value. It does not reallocate, which would release the old
        // buffer before it is overwritten. With 5 characters in a capacity of 15, all 15 bytes are
        // cleared.
        text.resize(text.capacity());
        support::secure_zero(text.data(), text.size());
        text.clear();
    }

private:
    std::string m_text;
};

// Sets the fields under one guard, so a reader of the status does not see the new state with old
// times. Connecting counts as the latest message and resets the reconnect count; an empty detail
// clears the one shown before.
asio::awaitable<void> mark_connected(StatusLock& status, std::optional<std::string> detail)
{
    auto locking = status.write();
    auto guard = co_await std::move(locking);
    auto now = support::utc_now();
    guard->state = CloudConnectionState::Connected;
    guard->connected_at = now;
    guard->last_message_at = now;
    guard->reconnect_attempt = 0;
    guard->detail = std::move(detail);
}

asio::awaitable<void> mark_message_arrived(StatusLock& status)
{
    auto locking = status.write();
    auto guard = co_await std::move(locking);
    guard->last_message_at = support::utc_now();
}

// Lives behind a unique_ptr, so the text keeps its place while run_websocket holds a reference to
// it.
struct Token {
    WipedText access;
    std::uint64_t lifetime_seconds = 0;
};

asio::awaitable<Result<std::unique_ptr<Token>, TextError>> request_token(
    std::string_view credential, const CloudSettings& settings, const ClientOptions& client)
{
    Request request;
    request.url = join_route(settings.cloud_api_url, token_route);
    request.headers.push_back({"Authorization", "Bearer " + std::string(credential)});
    auto sending = send(std::move(request), client);
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return fail(TextError {"token refresh failed: " + answer.error().text()});
    // Taken over before the status is looked at, so the returns below wipe the body too, whether
    // it was a refusal or a token.
    WipedText body(std::move(answer->body));
    // The status comes before the body's own error: a rejected request is reported as rejected
    // even if its body could not be read.
    if (!answer->is_success())
        co_return fail(TextError {"token refresh was rejected with status " + status_text(answer->status)});
    if (answer->body_error)
        co_return fail(TextError {"invalid token response: " + *answer->body_error});
    auto parsed = parse_token_response(body.get());
    if (!parsed)
        co_return fail(TextError {"invalid token response: " + parsed.error().text()});
    auto token = std::make_unique<Token>();
    token->access.get() = std::move(parsed->access_token);
    token->lifetime_seconds = parsed->expires_in_seconds;
    if (token->access.get().empty())
        co_return fail(TextError {"cloud returned an empty access token"});
    // A lifetime equal to the minimum still passes. Without this check renewal_delay would raise a
    // tiny lifetime to its own lower bound, and the renewal could come after the token had run
    // out.
    if (token->lifetime_seconds < std::uint64_t(min_token_lifetime.count()))
        co_return fail(TextError {"cloud returned an unusably short access token lifetime"});
    co_return token;
}

// What the receiving half hands the wait loop: whole messages and the control frames seen while
// reading them.
using Arrival = std::variant<InboundFrame, ControlFrame>;

// The meeting point of the reader and the loop, to be touched only on their strand. The timers
// serve as signals: cancelling one ends the waits pending on it and is not remembered for later
// ones, so the loop looks at the queue before it waits.
struct Channel {
    explicit Channel(asio::any_io_executor executor) : wake(executor), reader_gate(executor) {}

    std::deque<Arrival> arrivals;
    // Cancelled whenever something arrives, so a waiting loop looks again.
    asio::steady_timer wake;
    // Holds the reader after each message until the loop has handled it.
    asio::steady_timer reader_gate;
    bool stopping = false;
    // The reader's last word; run_websocket does not return before it is set.
    bool reader_done = false;
};

// Anything but text and binary counts as the end, so a kind added to InboundFrame would be taken
// as one until it is named here. Control frames do not end the stream.
bool ends_stream(const Arrival& arrival)
{
    const auto* frame = std::get_if<InboundFrame>(&arrival);
    return frame && frame->kind != InboundFrame::Kind::Text && frame->kind != InboundFrame::Kind::Binary;
}

// How the service ended the connection, in the words the status shows.
TextError end_error(const InboundFrame& end)
{
    if (end.kind == InboundFrame::Kind::Closed)
        return TextError {"cloud closed connection: " + end.detail};
    if (end.kind == InboundFrame::Kind::Failed)
        return TextError {"WebSocket read failed: " + end.detail};
    return TextError {"cloud connection ended"};
}

// Runs detached, so it takes both pointers by value: its own frame keeps the channel and the
// socket alive. It reads one message, queues it and stops at the gate, so at most one message
// waits for the loop.
asio::awaitable<void> read_frames(std::shared_ptr<Channel> channel, std::shared_ptr<WebSocketClient> socket)
{
    while (!channel->stopping) {
        auto reading = socket->read();
        Arrival arrival = co_await std::move(reading);
        // Asked before the move below empties the arrival.
        bool last = ends_stream(arrival);
        channel->arrivals.push_back(std::move(arrival));
        channel->wake.cancel();
        if (last)
            break;
        // The time never comes, so only a cancel opens the gate. Queueing the message first is
        // sound because the loop shares the strand and cannot run until this coroutine suspends,
        // which is when the wait is in place.
        channel->reader_gate.expires_at(SteadyClock::time_point::max());
        auto holding = channel->reader_gate.async_wait(use_tuple);
        co_await std::move(holding);
    }
    channel->reader_done = true;
    channel->wake.cancel();
}

class Session {
public:
    // Status, receiver and options are kept as references and must outlive the session. The scale
    // stretches or shrinks all its periods alike, the renewal included.
    Session(database::Pool pool, StatusLock& status, PairingChangeReceiver& receiver, SessionOptions& options,
        std::shared_ptr<WebSocketClient> socket, std::shared_ptr<Channel> channel, std::uint64_t lifetime_seconds)
        : m_pool(std::move(pool))
        , m_status(status)
        , m_receiver(receiver)
        , m_options(options)
        , m_socket(std::move(socket))
        , m_channel(std::move(channel))
    {
        auto now = SteadyClock::now();
        double scale = options.time_scale;
        m_heartbeat_period = scaled(ping_period, scale);
        m_heartbeat_timeout = scaled(heartbeat_timeout, scale);
        m_outbox_period = scaled(outbox_period, scale);
        m_resend_delay = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(event_resend_delay, scale));
        m_working_after = now + scaled(working_connection_time, scale);
        // Both timers fire once at once, then every period.
        m_next_heartbeat = now;
        m_next_outbox = now;
        // The silence is measured from the start of the session, so a service that sends nothing
        // at all also runs into the heartbeat timeout.
        m_last_traffic = now;
        m_renewal_at = now + scaled(renewal_delay(lifetime_seconds), scale);
    }

    asio::awaitable<TextResult> serve()
    {
        for (;;) {
            auto now = SteadyClock::now();
            // The positions are the case numbers of the switch below: renewal, pairing, heartbeat,
            // outbox, arrival. A closed watch counts as ready, so that pairing_changed gets to end
            // the connection.
            std::array<bool, 5> ready {now >= m_renewal_at, m_receiver.has_changed() || m_watch_closed,
                now >= m_next_heartbeat, now >= m_next_outbox, !m_channel->arrivals.empty()};
            if (std::ranges::none_of(ready, [](bool r) { return r; })) {
                auto waiting = wait_for_something();
                co_await std::move(waiting);
                continue;
            }
            // Each wait starts its look at a random source, so none can starve the others.
            auto start = static_cast<std::size_t>(m_options.random(0, ready.size() - 1));
            // The search goes round from the start: with start 3 and only source 1 ready, it looks
            // at 3, 4, 0 and 1. It ends because at least one source is ready here. The random
            // function must stay within 0 to 4, as its result is used as an index unchecked.
            std::size_t source = start;
            while (!ready[source])
                source = (source + 1) % ready.size();
            std::optional<TextResult> outcome;
            switch (source) {
            case 0:
                // A new connection with a new token; no Close frame.
                outcome = TextResult {};
                break;
            case 1: {
                auto handling = pairing_changed();
                outcome = co_await std::move(handling);
                break;
            }
            case 2: {
                auto handling = heartbeat_tick();
                outcome = co_await std::move(handling);
                break;
            }
            case 3: {
                auto handling = outbox_tick();
                outcome = co_await std::move(handling);
                break;
            }
            default: {
                auto handling = arrival();
                outcome = co_await std::move(handling);
                break;
            }
            }
            // An empty outcome goes back to the top, where all five conditions are looked at
            // afresh, since time has passed and more may have arrived during the step.
            if (outcome)
                co_return std::move(*outcome);
        }
    }

    // Whether the connection took a message or has been up for the working time.
    bool worked() const { return m_took_message || SteadyClock::now() >= m_working_after; }

private:
    asio::awaitable<void> wait_for_something()
    {
        // Sleeps until the earliest of the three clocks; the reader and the control callback cut
        // the sleep short by cancelling the timer.
        m_channel->wake.expires_at(std::min({m_renewal_at, m_next_heartbeat, m_next_outbox}));
        // A copy of the receiver waits, so a change it sees but loses to the timer stays unseen
        // on the link's own receiver and is found by the next look.
        PairingChangeReceiver watcher = m_receiver;
        auto waiting = m_channel->wake.async_wait(use_tuple) || watcher.changed();
        auto woken = co_await std::move(waiting);
        // Index 1 means that the watcher finished first. The timer's result is not examined,
        // because expiry and cancellation both just lead to another look. Only a closed watch has
        // to be remembered.
        if (woken.index() == 1 && std::get<1>(woken) == support::channels::WatchStatus::Closed)
            m_watch_closed = true;
    }

    asio::awaitable<std::optional<TextResult>> pairing_changed()
    {
        auto looking = m_receiver.changed();
        auto change = co_await std::move(looking);
        // The result of the Close is ignored, as the connection ends here either way. The send
        // timeout keeps a silent service from holding up the change.
        auto closing = m_socket->close(m_options.send_timeout);
        (void)co_await std::move(closing);
        if (change == support::channels::WatchStatus::Changed)
            co_return TextResult {};
        co_return fail(TextError {"connection supervisor stopped"});
    }

    asio::awaitable<std::optional<TextResult>> heartbeat_tick()
    {
        // Counted from the planned time and not from now, so small delays do not add up. After a
        // long stall the missed ticks follow one another until the plan has caught up.
        m_next_heartbeat += m_heartbeat_period;
        // Checked before the ping is sent. Text messages and control frames move the last traffic
        // on, so an otherwise idle connection lives on the answers to its pings.
        if (SteadyClock::now() - m_last_traffic > m_heartbeat_timeout)
            co_return fail(TextError {"cloud heartbeat timed out"});
        auto pinging = m_socket->ping(m_options.send_timeout);
        auto pinged = co_await std::move(pinging);
        if (!pinged)
            co_return send_failed("heartbeat send failed: ", pinged.error());
        co_return std::nullopt;
    }

    // A send fails when the service has ended the connection under it; once the reader has queued
    // that end, the end is the cause to report. A send that timed out dropped the connection
    // itself, and is its own cause.
    TextResult send_failed(std::string_view what, const ClientError& error) const
    {
        if (error.kind() != ClientError::Kind::TimedOut) {
            const auto& arrivals = m_channel->arrivals;
            // Searches the whole queue, because control frames or a message not yet handled may
            // stand before the end.
            auto end = std::ranges::find_if(arrivals, ends_stream);
            if (end != arrivals.end())
                return fail(end_error(std::get<InboundFrame>(*end)));
        }
        return fail(TextError {std::string(what) + error.text()});
    }

    // The envelope is made anew at each call, so sending the same payload twice gives two message
    // ids.
    asio::awaitable<std::optional<TextResult>> send(ClientPayload payload)
    {
        auto sending = m_socket->send_text(client_envelope_text(payload), m_options.send_timeout);
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return send_failed("WebSocket send failed: ", sent.error());
        co_return std::nullopt;
    }

    // Handles at most one due row per tick, which leaves room for the other sources between rows.
    asio::awaitable<std::optional<TextResult>> outbox_tick()
    {
        m_next_outbox += m_outbox_period;
        auto finding = database::run(m_pool, [](database::Connection& db) { return session_store::next_due_row(db, support::utc_now()); });
        auto due = co_await std::move(finding);
        if (!due)
            co_return fail(TextError {due.error().text});
        // Two layers: the outer one tells whether the query worked, the inner one whether a row is
        // due.
        if (!*due)
            co_return std::nullopt;
        auto row = std::move(**due);
        auto event = session_store::event_for(row);
        if (!event) {
            // A row no EVENT can carry is stepped over, never allowed to end the connection.
            auto delay = m_resend_delay;
            auto stepping = database::run(m_pool, [&row, &event, delay](database::Connection& db) -> std::expected<void, session_store::Failure> {
                auto stepped = step_over_unsendable(db, row.id, row.event_type, row.attempt_count, event.error(), support::utc_now(), delay);
                if (!stepped)
                    return std::unexpected(session_store::Failure(stepped.error()));
                return {};
            });
            auto stepped = co_await std::move(stepping);
            if (!stepped)
                co_return fail(TextError {stepped.error().text});
            co_return std::nullopt;
        }
        // Sent first and recorded afterwards. If the connection or the program ends in between,
        // the row is still unrecorded, so an event may go out twice but is not skipped.
        auto sending = send(std::move(*event));
        if (auto failed = co_await std::move(sending))
            co_return failed;
        auto delay = m_resend_delay;
        // The row is captured by reference; it lives in this coroutine's frame, which stays until
        // the query has been awaited. The time passed on is one resend delay ahead.
        auto recording = database::run(m_pool, [&row, delay](database::Connection& db) {
            return session_store::record_sent(db, row.id, support::utc_now() + delay);
        });
        auto recorded = co_await std::move(recording);
        if (!recorded)
            co_return fail(TextError {recorded.error().text});
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<TextResult>> arrival()
    {
        // The loop comes here only when the queue holds something. The entry is taken out before
        // the first wait, during which the control callback may add more.
        Arrival next = std::move(m_channel->arrivals.front());
        m_channel->arrivals.pop_front();
        // Leaves the gate alone: control frames are queued by the callback, and the reader is not
        // held for them.
        if (std::holds_alternative<ControlFrame>(next)) {
            // The client has already answered a ping with a pong carrying its payload.
            m_last_traffic = SteadyClock::now();
            co_return std::nullopt;
        }
        auto& frame = std::get<InboundFrame>(next);
        // No gate to open here, as the reader leaves its loop after queueing an end.
        if (ends_stream(next))
            co_return fail(end_error(frame));
        // Binary messages are ignored and do not count as traffic, yet the reader must be released
        // or it would read nothing more.
        if (frame.kind == InboundFrame::Kind::Binary) {
            m_channel->reader_gate.cancel();
            co_return std::nullopt;
        }
        m_last_traffic = SteadyClock::now();
        auto marking = mark_message_arrived(m_status);
        co_await std::move(marking);
        auto processing = process(frame);
        auto outcome = co_await std::move(processing);
        // Opened only after the message has been stored, answered or refused, so messages are
        // handled strictly one after the other. This happens on failure as well.
        m_channel->reader_gate.cancel();
        co_return outcome;
    }

    asio::awaitable<std::optional<TextResult>> process(const InboundFrame& frame)
    {
        std::optional<session_store::Failure> failure;
        std::optional<support::Uuid> acknowledge;
        // A frame with a digest is one that went over the size limit. It is not parsed, and its
        // failure is marked parkable because a new delivery would be just as large.
        if (frame.digest) {
            failure.emplace("cloud message exceeded size limit", true);
        } else if (auto envelope = session_store::read_message(frame.text); !envelope) {
            failure = envelope.error();
        } else {
            auto taking = database::run(m_pool, [&envelope](database::Connection& db) {
                return session_store::take_message(db, *envelope, support::utc_now());
            });
            auto taken = co_await std::move(taking);
            if (taken) {
                // Set once the database has taken the message, and makes worked() true however
                // short the connection was.
                m_took_message = true;
                acknowledge = *taken;
            } else {
                failure = taken.error();
            }
        }
        if (failure) {
            auto parking = park_if_hopeless(frame, *failure);
            auto outcome = co_await std::move(parking);
            co_return outcome;
        }
        // Reached only after take_message has succeeded, so a message that could not be stored is
        // not acknowledged. Without an id there is nothing to answer.
        if (acknowledge) {
            auto sending = send(Acknowledged {*acknowledge});
            auto outcome = co_await std::move(sending);
            co_return outcome;
        }
        co_return std::nullopt;
    }

    // A message that keeps failing for a reason a retry cannot change is parked after a few
    // deliveries, so it cannot hold back every message behind it.
    asio::awaitable<std::optional<TextResult>> park_if_hopeless(const InboundFrame& frame, const session_store::Failure& failure)
    {
        // Without a counter nothing is ever parked, and each failure ends the connection. The same
        // holds for failures not marked parkable.
        if (!failure.parkable || !m_options.failed_deliveries)
            co_return fail(TextError {failure.text});
        // An oversized message has no id to read, so its key rests on the digest the frame brought
        // along; other messages have theirs computed from the text.
        auto message_id = frame.digest ? std::nullopt : session_store::readable_message_id(frame.text);
        auto digest = frame.digest ? *frame.digest : session_store::text_digest_hex(frame.text);
        auto key = session_store::delivery_key(message_id, digest);
        // Parked once, parked for good: a delivery after a reconnect is dropped on sight, so it
        // neither ends the connection again nor holds back the messages behind it.
        auto looking = database::run(m_pool, [&](database::Connection& db) { return session_store::is_parked(db, key, message_id); });
        auto parked_before = co_await std::move(looking);
        if (!parked_before)
            co_return fail(TextError {parked_before.error().text});
        if (*parked_before)
            co_return std::nullopt;
        // Were the limit 3, counts 1 and 2 would end the connection and count 3 would park the
        // message. The counter has to outlive the session, since each delivery below the limit
        // ends it.
        if (m_options.failed_deliveries->record(key) < session_store::max_failed_deliveries)
            co_return fail(TextError {failure.text});
        auto parking = database::run(m_pool, [&](database::Connection& db) {
            return session_store::park_message(db, key, message_id, failure.text, support::utc_now());
        });
        auto parked = co_await std::move(parking);
        if (!parked)
            co_return fail(TextError {parked.error().text});
        // Forgotten only once the parking is stored; if storing fails, the count stays and the
        // next failed delivery tries to park again. A parked message gets no acknowledgement, and
        // the connection goes on.
        m_options.failed_deliveries->forget(key);
        log::warn(log_target, parked_message_message, {{"message", key}, {"error", failure.text}});
        co_return std::nullopt;
    }

    database::Pool m_pool;
    StatusLock& m_status;
    PairingChangeReceiver& m_receiver;
    SessionOptions& m_options;
    std::shared_ptr<WebSocketClient> m_socket;
    std::shared_ptr<Channel> m_channel;
    // Written by wait_for_something and read by the next look in serve.
    bool m_watch_closed = false;
    SteadyClock::duration m_heartbeat_period;
    SteadyClock::duration m_heartbeat_timeout;
    SteadyClock::duration m_outbox_period;
    std::chrono::milliseconds m_resend_delay;
    SteadyClock::time_point m_next_heartbeat;
    SteadyClock::time_point m_next_outbox;
    SteadyClock::time_point m_last_traffic;
    SteadyClock::time_point m_renewal_at;
    SteadyClock::time_point m_working_after;
    bool m_took_message = false;
};

asio::awaitable<TextResult> run_websocket(support::SecretBytes credential, const CloudSettings& settings, database::Pool pool,
    StatusLock& status, PairingChangeReceiver& receiver, SessionOptions& options)
{
    auto bytes = credential.view();
    std::string_view credential_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Settled before any request is made, as the credential goes into a header as text. The view
    // points into the credential parameter, which stays in this frame until the token has come.
    if (!support::utf8::is_valid(credential_text))
        co_return fail(TextError {"stored cloud credential is invalid"});

    auto requesting = request_token(credential_text, settings, options.client);
    auto token = co_await std::move(requesting);
    if (!token)
        co_return fail(std::move(token).error());
    const std::string& access = (*token)->access.get();

    auto scheme = url_scheme(settings.cloud_ws_url);
    if (!scheme)
        co_return fail(TextError {"invalid WebSocket URL: " + scheme.error().text()});
    // Checked before connecting, because the token travels in the handshake's headers and must not
    // cross the network unencrypted.
    if (*scheme != "wss")
        co_return fail(TextError {"cloud WebSocket URL must use wss"});
    auto endpoint = parse_endpoint(settings.cloud_ws_url, SchemeFamily::WebSocket);
    if (!endpoint)
        co_return fail(TextError {"invalid WebSocket URL: " + endpoint.error().text()});
    // The token comes from an answer and is placed in a header as it is, so one that cannot stand
    // there ends the attempt before the connection is opened.
    if (!is_valid_header_value(access))
        co_return fail(TextError {"cloud returned an invalid access token"});
    std::vector<Header> headers {
        {"Authorization", "Bearer " + access}, {"X-Protocol-Version", std::to_string(protocol::protocol_version)}};

    WebSocketClient::Options socket_options {options.client, options.handshake_timeout, protocol::max_cloud_message_bytes};
    auto connecting = WebSocketClient::connect(*endpoint, std::move(headers), socket_options);
    auto connected = co_await std::move(connecting);
    if (!connected)
        co_return fail(TextError {"WebSocket connection failed: " + connected.error().text()});
    auto socket = std::move(*connected);

    auto reading = database::run(pool, [](database::Connection& db) -> Result<std::optional<support::Uuid>, TextError> {
        return session_store::read_resume_point(db);
    });
    auto resume = co_await std::move(reading);
    // A failed read of the resume point does not stop the connection; the greeting then says null,
    // just as when no message has been taken yet.
    Hello hello {resume ? *resume : std::nullopt};
    auto hello_text = client_envelope_text(hello);
    auto greeting = socket->send_text(hello_text, options.send_timeout);
    auto greeted = co_await std::move(greeting);
    if (!greeted) {
        socket->drop();
        co_return fail(TextError {"WebSocket send failed: " + greeted.error().text()});
    }

    // Only now does the status say connected: the socket is open and the greeting has been sent.
    auto marking = mark_connected(status, std::nullopt);
    co_await std::move(marking);

    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor);
    // A weak pointer, so the callback kept by the socket does not prolong the channel's life.
    // Frames that come after the channel is gone are dropped.
    socket->on_control([weak = std::weak_ptr<Channel>(channel)](ControlFrame control) {
        if (auto alive = weak.lock()) {
            alive->arrivals.push_back(control);
            alive->wake.cancel();
        }
    });
    asio::co_spawn(executor, read_frames(channel, socket), asio::detached);

    Session session(pool, status, receiver, options, socket, channel, (*token)->lifetime_seconds);
    auto serving = session.serve();
    auto outcome = co_await std::move(serving);
    // Reported after the session has ended, whatever the outcome, provided it took a message or
    // lasted for the working time.
    if (session.worked() && options.on_working)
        options.on_working();

    // Both halves and the timers go with the call; the reader is let finish first.
    channel->stopping = true;
    // The drop is meant for a reader waiting in a read, the cancel for one held at the gate. The
    // flag set before them keeps a released reader from starting another read.
    socket->drop();
    channel->reader_gate.cancel();
    while (!channel->reader_done) {
        // The reader cancels this timer when it finishes; the one-second limit makes the loop look
        // at the flag again in any case.
        channel->wake.expires_after(std::chrono::seconds(1));
        auto waiting = channel->wake.async_wait(use_tuple);
        co_await std::move(waiting);
    }
    socket->on_control({});
    co_return outcome;
}

}

// Both ends are included, and low must not exceed high. Each thread has its own generator, seeded
// once, so no lock is needed.
std::uint64_t thread_random(std::uint64_t low, std::uint64_t high)
{
    thread_local std::mt19937_64 generator(std::random_device {}());
    return std::uniform_int_distribution<std::uint64_t>(low, high)(generator);
}

// A scale of 1 keeps the period; with 0.01, 30 seconds become 300 ms.
SteadyClock::duration scaled(std::chrono::duration<double> period, double scale)
{
    return std::chrono::duration_cast<SteadyClock::duration>(period * scale);
}

std::chrono::duration<double> renewal_delay(std::uint64_t lifetime_seconds)
{
    double seconds = double(lifetime_seconds) * double(renewal_factor);
    // Written as a negated comparison so that a value which is not a number also ends at the
    // minimum. The upper bound follows, and it also keeps a huge lifetime from overflowing the
    // clock's duration in scaled(). Were the factor 0.8, 3600 seconds would give 2880 before the
    // bounds.
    if (!(seconds > double(min_renewal_delay.count())))
        seconds = double(min_renewal_delay.count());
    seconds = std::min(seconds, double(std::chrono::duration_cast<std::chrono::seconds>(max_renewal_delay).count()));
    return std::chrono::duration<double>(seconds);
}

asio::awaitable<TextResult> run_connection(support::SecretBytes credential, const CloudSettings& settings,
    database::Pool pool, StatusLock& status, PairingChangeReceiver& receiver, SessionOptions options)
{
    if (real_cloud_selected()) {
        // The sync worker carries the traffic; the link only shows that it is up.
        credential.wipe();
        auto marking = mark_connected(status, std::string(https_mode_detail));
        co_await std::move(marking);
        auto waiting = receiver.changed();
        auto change = co_await std::move(waiting);
        if (change == support::channels::WatchStatus::Changed)
            co_return TextResult {};
        co_return fail(TextError {"connection supervisor stopped"});
    }
    // The session's own tasks (the reader, the loop) share one strand.
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    // The options are passed on by reference and live in this frame, which waits for the session
    // to finish. The settings, status and receiver belong to the caller and must last as long.
    auto running = asio::co_spawn(strand, run_websocket(std::move(credential), settings, std::move(pool), status, receiver, options),
        asio::use_awaitable);
    auto outcome = co_await std::move(running);
    co_return outcome;
}

}
