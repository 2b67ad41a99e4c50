/*
 * Moves cloud messages between their wire text and the database tables for the inbox, commands,
 * settings and outbox. An inbound text goes through read_message and then take_message, which
 * stores it, applies it and moves the resume point in one transaction. When that fails,
 * readable_message_id and text_digest_hex supply what delivery_key needs to count the failure, and
 * is_parked and park_message handle a message that is given up. Outbound rows go through
 * next_due_row, event_for and record_sent, in that order. Failures travel back as values whose
 * parkable flag separates a bad message from a condition that may pass.
 */
#include "cloud/session_store.hpp"

#include "database.hpp"
#include "execution.hpp"
#include "protocol/reading.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

#include <fmt/format.h>

namespace tessarine::cloud::session_store {

namespace sqlite = support::sqlite;
using support::json::Value;

namespace {
// Marks every database error text, so that it can be told from a fault in the message itself.
constexpr std::string_view persistence_prefix = "cloud persistence failed: ";
}

// Sets only the text; parkable keeps its default of false, so a database error cannot cause a
// message to be parked.
Failure::Failure(const database::Error& error) : text(std::string(persistence_prefix) + error.text()) {}
Failure::Failure(const sqlite::Error& error) : text(std::string(persistence_prefix) + error.text()) {}

namespace {

// Returns a bare unexpected, which converts to the result type of any caller here, whatever value
// that caller gives on success.
std::unexpected<Failure> database_failure(const sqlite::Error& error) { return std::unexpected(Failure(error)); }

// For faults that lie in the text itself: the same bytes would fail again on each delivery, so
// parking is allowed.
std::unexpected<Failure> parkable(std::string text) { return std::unexpected(Failure {std::move(text), true}); }

// Runs a query whose first column is a number, binding `arg` only when one is given. The three
// outcomes of a step stay apart: an error is a Failure, a row gives its number, and no row gives
// 0.
std::expected<std::int64_t, Failure> count(Connection& db, std::string_view sql, const std::optional<std::string>& arg)
{
    auto statement = db.prepare(sql);
    if (!statement)
        return database_failure(statement.error());
    if (arg) {
        if (auto bound = statement->bind_all(*arg); !bound)
            return database_failure(bound.error());
    }
    auto row = statement->step();
    if (!row)
        return database_failure(row.error());
    return *row ? statement->int64(0) : 0;
}

// Must run inside the caller's transaction, so that the resume point never moves without the inbox
// row it belongs to. The id is stored as a JSON string, quotes included, because read_resume_point
// parses it as JSON. The upsert keeps a single row under the key.
std::expected<void, Failure> move_resume_point(Connection& db, const support::Uuid& message_id, const std::string& now)
{
    std::string value;
    support::json::append_string(value, message_id.to_string());
    auto moved = sqlite::execute(db,
        "INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('cloud_resume_after', ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json, updated_at=excluded.updated_at",
        value, now);
    if (!moved)
        return database_failure(moved.error());
    return {};
}

// Takes a trade command into the local queue; a command id already stored is not taken again.
std::expected<void, Failure> take_command(
    Connection& db, const protocol::TradeAction& command, std::uint16_t version, support::TimePoint now)
{
    auto context = command.context();
    auto command_id = context.command_id.to_string();
    // Counted before the capacity check so that a redelivered command passes even when the queue
    // is full; otherwise it would be refused and never acknowledged again.
    auto duplicates = count(db, "SELECT COUNT(*) FROM commands WHERE command_id = ?", command_id);
    if (!duplicates)
        return std::unexpected(duplicates.error());
    auto queued = count(db, "SELECT COUNT(*) FROM commands WHERE status IN ('RECEIVED', 'VALIDATING', 'QUEUED_FOR_EA')", std::nullopt);
    if (!queued)
        return std::unexpected(queued.error());
    // With 9,999 commands waiting a new one still enters and makes 10,000; the next new id is
    // refused. That failure is not parkable, since the queue may drain before the message is
    // delivered again.
    if (*queued >= command_queue_capacity && *duplicates == 0)
        return std::unexpected(Failure {std::string(queue_full_text), false});

    auto inserted = sqlite::execute(db,
        "INSERT OR IGNORE INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, "
        "payload_json, received_at) VALUES (?, ?, ?, ?, ?, 'RECEIVED', ?, ?)",
        command_id, std::int64_t(version), context.account_id.to_string(), context.terminal_id.to_string(),
        std::string(command.kind_name()), command.to_json(), support::format_sql_time(now));
    if (!inserted)
        return database_failure(inserted.error());
    // No row inserted means that the command was already stored. Stopping here as a success keeps
    // accept_command from running twice for one command, while take_message still acknowledges the
    // message.
    if (*inserted == 0)
        return {};
    // Runs on the same connection and so within the open transaction: if it refuses the command,
    // take_message returns before its commit.
    auto accepted = execution::accept_command(db, command, now);
    if (!accepted)
        return std::unexpected(Failure {accepted.error().text(), false});
    return {};
}

}

std::optional<support::Uuid> read_resume_point(Connection& db)
{
    auto statement = db.prepare("SELECT value_json FROM agent_settings WHERE key = 'cloud_resume_after'");
    if (!statement)
        return std::nullopt;
    auto row = statement->step();
    // Tells apart a failed step, no row and a NULL value, all of which end as nothing; the text is
    // read only once a value is known to be there.
    if (!row || !*row || statement->is_null(0))
        return std::nullopt;
    auto value = support::json::parse(statement->text(0));
    if (!value || !value->is_string())
        return std::nullopt;
    return support::Uuid::parse(value->as_string());
}

// The size is checked first so that an over-long text is never parsed. The version is checked last
// because it is known only once the envelope has been read. All three refusals are parkable.
std::expected<ServerEnvelope, Failure> read_message(std::string_view text)
{
    if (text.size() > protocol::max_cloud_message_bytes)
        return parkable("cloud message exceeded size limit");
    auto envelope = parse_server_envelope(text);
    if (!envelope)
        return parkable("invalid cloud message: " + envelope.error().text());
    if (envelope->protocol_version != protocol::protocol_version)
        return parkable("unsupported protocol version " + std::to_string(envelope->protocol_version));
    return std::move(*envelope);
}

// Each early return comes before the commit, so the inbox row, the effect of the message and the
// resume point are kept together or not at all. The id to acknowledge is handed back only after
// the commit, so the service is never told of a command that could still be lost. Messages that
// are neither acknowledgements nor trade commands are just stored and move the resume point.
std::expected<std::optional<support::Uuid>, Failure> take_message(
    Connection& db, const ServerEnvelope& envelope, support::TimePoint now)
{
    // Written back from what was read, not the text received.
    auto payload_json = envelope.payload.serialize();
    auto now_text = support::format_sql_time(now);

    // Immediate takes SQLite's write lock at the start, so no other writer can add commands
    // between the capacity count and the insert in take_command.
    auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
    if (!transaction)
        return database_failure(transaction.error());
    // A repeated message id keeps its first row; the message is still handled again, made
    // harmless by the command id and the unsent guard below.
    auto stored = sqlite::execute(db,
        "INSERT OR IGNORE INTO cloud_inbox (message_id, protocol_version, message_type, payload_json, sent_at, received_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        envelope.message_id.to_string(), std::int64_t(envelope.protocol_version), std::string(envelope.payload.type_name()),
        payload_json, support::format_sql_time(envelope.sent_at), now_text);
    if (!stored)
        return database_failure(stored.error());

    std::optional<support::Uuid> acknowledge;
    const auto& payload = envelope.payload.value();
    if (const auto* ack = std::get_if<EventAcknowledged>(&payload)) {
        // A row never sent cannot have reached the service: its acknowledgement is no delivery.
        auto updated = sqlite::execute(db, "UPDATE outbound_events SET sent_at = ? WHERE id = ? AND sent_at IS NULL AND attempt_count > 0",
            now_text, ack->event_id.to_string());
        if (!updated)
            return database_failure(updated.error());
    } else if (const auto* trade = std::get_if<TradeCommand>(&payload)) {
        if (auto taken = take_command(db, trade->command, envelope.protocol_version, now); !taken)
            return std::unexpected(taken.error());
        acknowledge = envelope.message_id;
    }
    if (auto moved = move_resume_point(db, envelope.message_id, now_text); !moved)
        return std::unexpected(moved.error());
    if (auto committed = transaction->commit(); !committed)
        return database_failure(committed.error());
    return acknowledge;
}

// Looks less strictly than read_message: the envelope may be invalid as long as the JSON parses
// and the id stands in its place. That is `message_id` in an object, or the second element of an
// array. An over-long text gives nothing, so it is counted and parked by its digest.
std::optional<support::Uuid> readable_message_id(std::string_view text)
{
    if (text.size() > protocol::max_cloud_message_bytes)
        return std::nullopt;
    auto document = support::json::parse(text);
    if (!document)
        return std::nullopt;
    const Value* id = nullptr;
    if (document->is_object())
        id = document->find("message_id");
    else if (document->is_array() && document->as_array().size() > 1)
        id = &document->as_array()[1];
    if (!id || !id->is_string())
        return std::nullopt;
    return support::Uuid::parse(id->as_string());
}

std::string text_digest_hex(std::string_view text)
{
    std::string out;
    // Two digits for each byte, zero-padded, so 10 becomes "0a" and the 32 bytes always give 64
    // characters. Without the padding, different digests could produce the same text.
    for (auto byte : support::sha256(text))
        out += fmt::format("{:02x}", byte);
    return out;
}

// The prefixes keep the two kinds of key apart. Without an id, only a byte-for-byte identical text
// counts as the same message.
std::string delivery_key(const std::optional<support::Uuid>& message_id, std::string_view digest_hex)
{
    if (message_id)
        return "id:" + message_id->to_string();
    return "sha256:" + std::string(digest_hex);
}

namespace {
// A message without a readable id is filed under its delivery key.
std::string parked_row_id(const std::string& key, const std::optional<support::Uuid>& message_id)
{
    // A known id is used bare, without the "id:" of the delivery key, which is the form
    // take_message stores.
    return message_id ? message_id->to_string() : key;
}
}

// The type is part of the test, so a row that take_message stored under the same id does not count
// as parked.
std::expected<bool, Failure> is_parked(Connection& db, const std::string& key, const std::optional<support::Uuid>& message_id)
{
    auto found = count(db, "SELECT COUNT(*) FROM cloud_inbox WHERE message_id = ? AND message_type = 'PARKED'",
        parked_row_id(key, message_id));
    if (!found)
        return std::unexpected(found.error());
    return *found > 0;
}

std::expected<void, Failure> park_message(Connection& db, const std::string& key,
    const std::optional<support::Uuid>& message_id, std::string_view error, support::TimePoint now)
{
    auto now_text = support::format_sql_time(now);
    Value payload = Value::object();
    payload.add("error", std::string(error));
    auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
    if (!transaction)
        return database_failure(transaction.error());
    auto row_id = parked_row_id(key, message_id);
    // The version is this program's own and both times are the moment of parking, because nothing
    // from the failed message's envelope is relied on here.
    auto stored = sqlite::execute(db,
        "INSERT OR IGNORE INTO cloud_inbox (message_id, protocol_version, message_type, payload_json, sent_at, received_at) "
        "VALUES (?, ?, 'PARKED', ?, ?, ?)",
        row_id, std::int64_t(protocol::protocol_version), support::json::to_string(payload), now_text, now_text);
    if (!stored)
        return database_failure(stored.error());
    // Without an id there is nothing the resume point could hold, so it stays at the last message
    // that had one.
    if (message_id) {
        if (auto moved = move_resume_point(db, *message_id, now_text); !moved)
            return std::unexpected(moved.error());
    }
    if (auto committed = transaction->commit(); !committed)
        return database_failure(committed.error());
    return {};
}

std::expected<std::optional<OutboxRow>, Failure> next_due_row(Connection& db, support::TimePoint now)
{
    // Rows sent fewer times go first: rows the service never acknowledges come due again every few
    // seconds, and oldest-first alone would offer only them, never a newer row.
    auto statement = db.prepare("SELECT id, event_type, payload_json, attempt_count FROM outbound_events "
                                "WHERE sent_at IS NULL AND next_attempt_at <= ? ORDER BY attempt_count, created_at LIMIT 1");
    if (!statement)
        return database_failure(statement.error());
    // The bound time has the same text format that record_sent writes to `next_attempt_at`, which
    // the comparison in SQL depends on.
    if (auto bound = statement->bind_all(support::format_sql_time(now)); !bound)
        return database_failure(bound.error());
    auto row = statement->step();
    if (!row)
        return database_failure(row.error());
    if (!*row)
        return std::optional<OutboxRow>();
    return std::optional<OutboxRow>(OutboxRow {statement->text(0), statement->text(1), statement->text(2), statement->int64(3)});
}

// Touches no database. Its error is a plain string rather than a Failure, because the fault lies
// in the stored row and not in a statement or an inbound message.
std::expected<Event, std::string> event_for(const OutboxRow& row)
{
    auto id = support::Uuid::parse(row.id);
    if (!id)
        return std::unexpected("invalid outbox id: " + protocol::reading::uuid_fault(row.id));
    auto payload = support::json::parse(row.payload_json);
    if (!payload)
        return std::unexpected("invalid outbox payload: " + payload.error().text());
    return Event {*id, row.event_type, std::move(*payload)};
}

// Leaves `sent_at` empty, since only an acknowledgement fills it; until then the row comes due
// again at `due_again`. The raised count is also what lets take_message accept that
// acknowledgement, and it moves the row behind those sent fewer times. A row already acknowledged
// is left alone, and that still counts as success.
std::expected<void, Failure> record_sent(Connection& db, const std::string& id, support::TimePoint due_again)
{
    auto updated = sqlite::execute(db,
        "UPDATE outbound_events SET attempt_count = attempt_count + 1, next_attempt_at = ? WHERE id = ? AND sent_at IS NULL",
        support::format_sql_time(due_again), id);
    if (!updated)
        return database_failure(updated.error());
    return {};
}

}
