#pragma once

// What the cloud WebSocket session reads and writes in the database: the resume point, one
// inbound message taken in one transaction (inbox row, event acknowledgement or command intake,
// resume point), parking of messages that can never be taken, and the outbox rows it sends.
// Synchronous; the session runs these on the pool's workers.

#include "cloud/messages.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessarine::database {
struct Error;
}

namespace tessarine::cloud::session_store {

using support::sqlite::Connection;

// Commands waiting in RECEIVED, VALIDATING or QUEUED_FOR_EA, from every origin; beyond this the
// queue takes no new cloud command.
inline constexpr std::int64_t command_queue_capacity = 10'000;
inline constexpr std::string_view queue_full_text = "durable command queue is at capacity";
// A message that fails the same way this often is parked rather than refused again.
inline constexpr int max_failed_deliveries = 3;

// Why an inbound message was not taken. `parkable` is false for failures a retry may cure
// (database failures and a full queue).
struct Failure {
    Failure(std::string message, bool can_park = false) : text(std::move(message)), parkable(can_park) {}
    // A connection the pool could not lend, or a failed statement: never parked.
    explicit Failure(const database::Error&);
    explicit Failure(const support::sqlite::Error&);

    std::string text;
    bool parkable = false;
};

// The last inbound message taken, if the stored value is a JSON string holding a UUID. No row,
// another value or a database error all give nothing.
std::optional<support::Uuid> read_resume_point(Connection&);

// Refuses over-long texts, then reads the envelope and checks its version.
[[nodiscard]] std::expected<ServerEnvelope, Failure> read_message(std::string_view text);

// Takes one message in one transaction. Answers the message id to acknowledge (commands only,
// duplicates included).
[[nodiscard]] std::expected<std::optional<support::Uuid>, Failure> take_message(
    Connection&, const ServerEnvelope&, support::TimePoint now);

// The message id of a text that could not be taken, when it can still be read from it.
std::optional<support::Uuid> readable_message_id(std::string_view text);

// Delivery failures counted per message across connections.
class FailedDeliveries {
public:
    // Counts one more failed delivery and answers the count.
    int record(const std::string& key) { return ++m_counts[key]; }
    void forget(const std::string& key) { m_counts.erase(key); }

private:
    std::unordered_map<std::string, int> m_counts;
};

// How a failed message is counted: "id:" and its id, else "sha256:" and the text's digest.
std::string delivery_key(const std::optional<support::Uuid>& message_id, std::string_view text_digest_hex);
std::string text_digest_hex(std::string_view text);

// Whether a message was parked before: a "PARKED" inbox row under its id, or under its delivery
// key when it has no readable id.
[[nodiscard]] std::expected<bool, Failure> is_parked(
    Connection&, const std::string& key, const std::optional<support::Uuid>& message_id);

// Stores a "PARKED" inbox row holding the error and, when the id is known, moves the resume point
// past the message; nothing is acknowledged.
[[nodiscard]] std::expected<void, Failure> park_message(Connection&, const std::string& key,
    const std::optional<support::Uuid>& message_id, std::string_view error, support::TimePoint now);

struct OutboxRow {
    std::string id;
    std::string event_type;
    std::string payload_json;
    std::int64_t attempt_count = 0;
};

// The due unsent row sent the fewest times, oldest first, if any.
[[nodiscard]] std::expected<std::optional<OutboxRow>, Failure> next_due_row(Connection&, support::TimePoint now);

// The EVENT for a row, or why the row cannot be sent ("invalid outbox id: ...",
// "invalid outbox payload: ...").
[[nodiscard]] std::expected<Event, std::string> event_for(const OutboxRow&);

// After a send: one more attempt, due again after `resend_delay`.
[[nodiscard]] std::expected<void, Failure> record_sent(Connection&, const std::string& id, support::TimePoint due_again);

}
