#include "signals/consumer.hpp"
#include "signals.hpp"

#include "routing/entry.hpp"
#include "signals/errors.hpp"
#include "signals/ingestion.hpp"
#include "signals/late_posts.hpp"
#include "signals/parser.hpp"
#include "signals/store.hpp"
#include "signals/sync.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tessarine::signals {

namespace sqlite = support::sqlite;

namespace {

struct StoredMessage {
    std::string id;
    std::optional<std::string> routing_status;
};

Result<std::optional<StoredMessage>, sqlite::Error> find_message(sqlite::Connection& connection,
    const sources::SourceMessageEvent& event)
{
    TRY_ASSIGN(auto stmt,
        connection.prepare("SELECT m.id, s.routing_status FROM source_messages m "
                           "LEFT JOIN normalized_signals s ON s.source_message_id = m.id "
                           "WHERE m.account_id = ? AND m.channel_id = ? AND m.message_id = ?"));
    TRY(stmt.bind_all(event.account_id, event.channel_id, event.message_id));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row)
        return std::optional<StoredMessage> {};
    return std::optional<StoredMessage>(StoredMessage {stmt.text(0), stmt.optional_text(1)});
}

Result<std::optional<std::string>, TextError> find_signal(sqlite::Connection& connection,
    const sources::SourceMessageEvent& event)
{
    TRY_ASSIGN(auto stmt,
        as_text(connection.prepare("SELECT s.signal_id FROM normalized_signals s "
                                   "JOIN source_messages m ON m.id = s.source_message_id "
                                   "WHERE m.account_id = ? AND m.channel_id = ? AND m.message_id = ?")));
    TRY(as_text(stmt.bind_all(event.account_id, event.channel_id, event.message_id)));
    TRY_ASSIGN(bool row, as_text(stmt.step()));
    if (!row)
        return std::optional<std::string> {};
    return std::optional<std::string>(stmt.text(0));
}

}

namespace {

enum class EditOutcome { NotStored, Reparse, Kept };

// One transaction: the new text, the look at the signal and, while nobody has claimed it, its removal.
Result<EditOutcome, TextError> edit_stored_message(sqlite::Connection& connection,
    const sources::SourceMessageEvent& event, std::string_view text, support::TimePoint edited_at,
    std::string& message_id)
{
    TRY_ASSIGN(auto transaction, as_text(sqlite::Transaction::begin(connection)));
    TRY_ASSIGN(auto stored, as_text(find_message(connection, event)));
    if (!stored)
        return EditOutcome::NotStored;
    message_id = stored->id;
    TRY(as_text(sqlite::execute(connection, "UPDATE source_messages SET raw_text = ?, edited_at = ? WHERE id = ?", text,
        support::format_sql_time(edited_at), message_id)));
    bool reparse = !stored->routing_status || *stored->routing_status == "REVIEW_ONLY";
    if (reparse) {
        TRY(as_text(sqlite::execute(connection,
            "DELETE FROM normalized_signals WHERE source_message_id = ? AND routing_status = 'REVIEW_ONLY'",
            message_id)));
    } else {
        TRY(queue_signal_sync(connection, message_id));
    }
    TRY(as_text(transaction.commit()));
    return reparse ? EditOutcome::Reparse : EditOutcome::Kept;
}

}

namespace {

// Refuses the signal of a stored message as too old to trade, with routing's own reason.
Result<void, TextError> refuse_undated_post(sqlite::Connection& connection, const sources::SourceMessageEvent& event)
{
    TRY_ASSIGN(auto stored, as_text(find_message(connection, event)));
    if (!stored)
        return {};
    TRY_ASSIGN(auto refused, as_text(sqlite::execute(connection,
        "UPDATE normalized_signals SET routing_status = 'BLOCKED', routing_reason = ? "
        "WHERE source_message_id = ? AND routing_status = 'REVIEW_ONLY'",
        routing::stale_signal_refusal, stored->id)));
    if (refused == 0)
        return {};
    return queue_signal_sync(connection, stored->id);
}

// A signal is replaced only while nobody has claimed it; the check and the removal are one
// savepoint, so a signal being routed is never deleted.
Result<void, TextError> apply_message_edit(sqlite::Connection& connection, const sources::SourceMessageEvent& event,
    const support::Clock& clock)
{
    std::string text(cut_message_text(event.text));
    auto edited_at = clock.now();
    std::string message_id;
    TRY_ASSIGN(auto outcome, edit_stored_message(connection, event, text, edited_at, message_id));
    switch (outcome) {
    case EditOutcome::NotStored: {
        // Stored as new; routing counts its age from its own creation time, as for every message.
        TRY(store_source_message(connection, event, parser::parse_signal(text_to_parse(event.text)), clock.now()));
        // A source that knows no posting time gives the arrival for both times, and Telegram's edits
        // carry none: such a post may be days old, so it neither opens nor manages a position now.
        if (event.source_created_at == event.received_at)
            return refuse_undated_post(connection, event);
        // The post was missed (a history the account cannot read, a catch-up cut short) and its edit
        // is the first of it to arrive: it comes after the channel's later messages, as a late
        // catch-up's does.
        return refuse_overtaken(connection, event);
    }
    case EditOutcome::Reparse: {
        // A failed ingestion takes back only its own writes: the new text stays.
        TRY_ASSIGN(auto transaction, as_text(sqlite::Transaction::begin(connection)));
        TRY(ingest_source_message(connection, message_id, parser::parse_signal(text_to_parse(event.text)), edited_at));
        TRY(as_text(transaction.commit()));
        // Live, an edit comes in order; one a catch-up found may come after the posts made since.
        if (event.caught_up && event.edited_at)
            return refuse_overtaken(connection, event, event.edited_at);
        return {};
    }
    case EditOutcome::Kept:
        break;
    }
    return {};
}

constexpr std::string_view store_failed = "could not store source signal: ";

// Keeps the connection's savepoint journal in memory while one intake transaction runs. Taken in
// with savepoints, each step of intake is one, so every page the transaction changes is journaled
// there for a rollback of that step alone; beyond 64 KiB SQLite moves that journal into a
// temporary file, and a signal routed to 16 terminals changes a few hundred pages. The journal
// only serves rolling back a step of an open transaction: recovery after a crash rests on the
// write-ahead log alone. The setting applies to transactions begun after it and is put back after
// this one, so no other work of the pooled connection (the large sorts of a long pass among it)
// keeps its temporary files in memory.
class JournalInMemory {
public:
    explicit JournalInMemory(sqlite::Connection& connection) : m_connection(connection)
    {
        m_set = sqlite::execute(connection, "PRAGMA temp_store = MEMORY").has_value();
    }
    ~JournalInMemory()
    {
        if (m_set)
            (void)sqlite::execute(m_connection, "PRAGMA temp_store = DEFAULT");
    }
    JournalInMemory(const JournalInMemory&) = delete;
    JournalInMemory& operator=(const JournalInMemory&) = delete;

private:
    sqlite::Connection& m_connection;
    bool m_set = false;
};

// What became of one event, for the log and the user once its transaction has committed.
struct Intake {
    std::optional<TextError> not_ingested;
    std::optional<TextError> not_resolved;
    std::optional<std::pair<std::string, TextError>> not_routed;
    std::optional<notifications::AgentNotification> notification;
};

// How take_in_once treats the transactions its steps begin inside its own.
enum class Steps { Flat, Savepoints };

// Store or edit, parse, ingestion and routing of one event in one write transaction. A step that
// fails takes back its own writes and ends the event; what the steps before it wrote stays. An
// error: the transaction could not be begun or committed, and nothing of the event stays. With
// flat steps none of them is a savepoint, and a step that had to take back what it wrote ends the
// whole transaction with nothing kept: the answer is then none.
Result<std::optional<Intake>, TextError> take_in_once(const database::Pool& pool, routing::SignalRouter& router,
    const sources::SourceMessageEvent& event, const parser::ParseOutcome* outcome, const support::Clock& clock, Steps steps)
{
    Intake intake;
    TRY_ASSIGN(auto connection, prefixed(store_failed, pool.acquire()));
    JournalInMemory journal(*connection);
    TRY_ASSIGN(auto transaction, prefixed(store_failed, sqlite::Transaction::begin(*connection)));
    std::optional<sqlite::FlatTransaction> flat;
    if (steps == Steps::Flat)
        flat.emplace(*connection);
    auto stored = outcome ? store_source_message(*connection, event, *outcome, clock.now())
                          : apply_message_edit(*connection, event, clock);
    if (stored && outcome && event.caught_up)
        stored = refuse_overtaken(*connection, event);
    // The gap's mark goes with its last message, also one that could not be taken in: it would fail
    // the same when fetched again.
    if (event.ends_catch_up_gap) {
        if (auto cleared = as_text(finish_catch_up(*connection, event.account_id, event.channel_id, *event.ends_catch_up_gap));
            !cleared && stored)
            stored = std::move(cleared);
    }
    if (!stored) {
        intake.not_ingested = std::move(stored.error());
    } else if (auto signal_id = find_signal(*connection, event); !signal_id) {
        intake.not_resolved = std::move(signal_id.error());
    } else if (*signal_id) {
        auto routed = routing::route_local_signal(*connection, router, **signal_id);
        if (routed)
            intake.notification = std::move(*routed);
        else
            intake.not_routed.emplace(std::move(**signal_id), std::move(routed.error()));
    }
    if (flat && flat->spoilt())
        return std::optional<Intake> {};
    // A disk that took no write is no verdict on the event: nothing of it stays (SQLite may have
    // ended the whole transaction already), and it is taken in again whole.
    const TextError* failed = intake.not_ingested ? &*intake.not_ingested
        : intake.not_resolved                     ? &*intake.not_resolved
        : intake.not_routed                       ? &intake.not_routed->second
                                                  : nullptr;
    if (failed && routing::is_disk_failure(failed->text()))
        return std::unexpected(*failed);
    // A failure that ended the whole transaction has nothing left to commit.
    if (!connection->in_transaction())
        return intake;
    TRY(prefixed(store_failed, transaction.commit()));
    return intake;
}

// Every page a savepoint changes is copied for its rollback, a few hundred for a signal routed to
// 16 terminals. Steps rarely take back what they wrote, so the event is taken in with flat steps
// first, and only when one of them had to is it taken in again with savepoints.
Result<Intake, TextError> take_in(const database::Pool& pool, routing::SignalRouter& router,
    const sources::SourceMessageEvent& event, const parser::ParseOutcome* outcome, const support::Clock& clock)
{
    TRY_ASSIGN(auto intake, take_in_once(pool, router, event, outcome, clock, Steps::Flat));
    if (!intake) {
        TRY_ASSIGN(intake, take_in_once(pool, router, event, outcome, clock, Steps::Savepoints));
    }
    return std::move(*intake);
}

}

namespace {

// A disk that took no write is tried again after this pause, doubled each time up to the longest:
// soon enough that messages flow again within seconds of the disk having room, rarely enough that
// a disk full for hours costs nothing.
constexpr auto first_disk_pause = std::chrono::milliseconds(500);
constexpr auto longest_disk_pause = std::chrono::seconds(5);

void tell(const routing::NotificationSend& send, notifications::AgentNotification notification)
{
    if (send)
        send(std::move(notification));
}

}

void Outage::met(const routing::NotificationSend& send, std::string_view error)
{
    m_last_met = m_clock->monotonic_now();
    if (!std::exchange(m_told, true))
        m_begun(send, error);
}

void Outage::check_over(const routing::NotificationSend& send)
{
    if (!m_told || m_clock->monotonic_now() - m_last_met < m_settle_time)
        return;
    m_told = false;
    m_over(send);
}

std::optional<std::chrono::steady_clock::duration> Outage::time_to_check() const
{
    if (!m_told)
        return std::nullopt;
    // A second at most: the clock may be one that only moves when told, and a look a second costs
    // nothing while the outage lasts.
    auto left = m_settle_time - (m_clock->monotonic_now() - m_last_met);
    return std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
        std::chrono::seconds(1));
}

namespace {

void disk_refuses(const routing::NotificationSend& send, std::string_view error)
{
    log::error(log_target,
        "the database cannot be written to disk; the message is kept and stored once the disk takes writes again",
        {{"error", std::string(error)}});
    tell(send, notifications::AgentNotification::create(notifications::NotificationLevel::Error, "Messages cannot be saved",
        "The agent's database cannot be written (" + routing::database_words(error)
            + "). New messages wait and are saved once the disk takes writes again: free space on the disk "
              "that holds the agent's data."));
}

void disk_takes_writes(const routing::NotificationSend& send)
{
    log::info(log_target, "the database takes writes again; the messages that waited are being stored");
    tell(send, notifications::AgentNotification::create(notifications::NotificationLevel::Info,
        "Messages are saved again", "The disk takes writes again; the messages that waited are being saved."));
}

void lock_held(const routing::NotificationSend& send, std::string_view error)
{
    log::warn(log_target, "the database stays locked; the message is kept and stored once it is free",
        {{"error", std::string(error)}});
    tell(send, waiting_notification());
}

// Nothing for the window: it heard only that copying waits, and the messages went through long since.
void lock_free(const routing::NotificationSend&)
{
    log::info(log_target, "the database is free again");
}

}

StoreOutages::StoreOutages(const support::Clock& clock, std::chrono::milliseconds settle_time)
    : disk(clock, disk_refuses, disk_takes_writes, settle_time), lock(clock, lock_held, lock_free, settle_time)
{
}

void StoreOutages::check_over(const routing::NotificationSend& send)
{
    disk.check_over(send);
    lock.check_over(send);
}

std::optional<std::chrono::steady_clock::duration> StoreOutages::time_to_check() const
{
    auto disk_time = disk.time_to_check();
    auto lock_time = lock.time_to_check();
    if (disk_time && lock_time)
        return std::min(*disk_time, *lock_time);
    return disk_time ? disk_time : lock_time;
}

bool handle_source_event(const database::Pool& pool, routing::SignalRouter& router, const routing::NotificationSend& send,
    const sources::SourceMessageEvent& event, const support::Clock& clock)
{
    StoreOutages outages(clock, std::chrono::milliseconds::zero());
    return handle_source_event(pool, router, send, event, outages, clock);
}

bool handle_source_event(const database::Pool& pool, routing::SignalRouter& router, const routing::NotificationSend& send,
    const sources::SourceMessageEvent& event, StoreOutages& outages, const support::Clock& clock)
{
    // A new message is parsed before the write lock is taken; a repeat wastes the work, but repeats are rare.
    std::optional<parser::ParseOutcome> outcome;
    if (event.kind != sources::SourceMessageKind::Edited)
        outcome = parser::parse_signal(text_to_parse(event.text));
    std::optional<Intake> intake;
    auto attempt = [&]() -> Result<void, TextError> {
        TRY_ASSIGN(intake, take_in(pool, router, event, outcome ? &*outcome : nullptr, clock));
        return {};
    };
    auto done = routing::retry_while_locked(attempt);
    // A message is never dropped for a lock held elsewhere (a long pass such as a full resync or
    // clearing history, or another program) nor for a disk that is full or failing: a live message
    // is not fetched again, so it waits until it can be stored, and the source's later events wait
    // behind it. Its freshness still counts from when it was posted.
    auto disk_pause = std::chrono::duration_cast<std::chrono::milliseconds>(first_disk_pause);
    while (!done && !pool.is_closed()) {
        const auto& error = done.error().text();
        if (routing::is_transient_refusal(error)) {
            outages.lock.met(send, error);
        } else if (routing::is_disk_failure(error)) {
            outages.disk.met(send, error);
            std::this_thread::sleep_for(disk_pause);
            disk_pause = std::min<std::chrono::milliseconds>(disk_pause * 2, longest_disk_pause);
        } else {
            break;
        }
        done = routing::retry_while_locked(attempt);
    }
    if (!done) {
        log::error(log_target, "local signal ingestion failed", {{"error", done.error().text()}});
        return false;
    }
    outages.check_over(send);
    if (intake->not_ingested) {
        log::error(log_target, "local signal ingestion failed", {{"error", intake->not_ingested->text()}});
        return false;
    }
    if (intake->not_resolved) {
        log::error(log_target, "could not resolve normalized signal for routing", {{"error", intake->not_resolved->text()}});
        return false;
    }
    if (intake->not_routed) {
        log::warn(log_target, "local signal was not routed",
            {{"error", intake->not_routed->second.text()}, {"signal_id", intake->not_routed->first}});
        return false;
    }
    if (intake->notification)
        tell(send, std::move(*intake->notification));
    return true;
}

void run_local_signal_consumer(ConsumerInputs inputs)
{
    if (auto purged = purge_expired_source_messages(inputs.pool, *inputs.clock); !purged)
        log::warn(log_target, "could not purge expired Telegram signal content", {{"error", purged.error().text()}});

    routing::NotificationSend send;
    if (inputs.notifications) {
        send = [sender = *inputs.notifications](notifications::AgentNotification notification) {
            sender.send(std::move(notification));
        };
    }
    // A database that refuses every message refuses a whole busy channel: the window hears it once,
    // and again only after a message went through. An error toast stays until dismissed, and one
    // for each message would push every other error out of sight.
    bool told_not_copied = false;
    // Waits for the next event, or for when an outage that was told may be over.
    StoreOutages outages(*inputs.clock);
    for (;;) {
        auto received = inputs.events.recv_blocking(outages.time_to_check());
        switch (received.status) {
        case support::channels::RecvStatus::Value:
            if (handle_source_event(inputs.pool, *inputs.router, send, *received.value, outages, *inputs.clock))
                told_not_copied = false;
            else if (!inputs.pool.is_closed() && !std::exchange(told_not_copied, true))
                tell(send, not_copied_notification());
            break;
        case support::channels::RecvStatus::Lagged:
            log::error(log_target, "local signal consumer lagged; Telegram resynchronization is required",
                {{"count", static_cast<std::int64_t>(received.missed)}});
            break;
        case support::channels::RecvStatus::Closed:
            return;
        case support::channels::RecvStatus::Empty:
            outages.check_over(send);
            break;
        case support::channels::RecvStatus::Cancelled:
            break;
        }
    }
}

void spawn_local_signal_consumer(ConsumerInputs inputs)
{
    std::thread(run_local_signal_consumer, std::move(inputs)).detach();
}

}
