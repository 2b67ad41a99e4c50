#pragma once
// The JSON records that cross the connector's API: request bodies, the command fetch's query
// string and the replies. Readers are strict: unknown, repeated or missing members are errors.
#include "connectors/local/bridge/bridge.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::support::json {
class Value;
}

namespace tessarine::connectors::local::bridge {

// An owned parsed JSON value of any kind (the `result` and `payload` members).
class AnyJson {
public:
    AnyJson();
    explicit AnyJson(support::json::Value);
    AnyJson(const AnyJson&);
    AnyJson(AnyJson&&) noexcept;
    AnyJson& operator=(const AnyJson&);
    AnyJson& operator=(AnyJson&&) noexcept;
    ~AnyJson();
    const support::json::Value& value() const { return *m_value; }

private:
    std::unique_ptr<support::json::Value> m_value;
};

struct RegisterRequest {
    support::Uuid command_id;
    support::Uuid terminal_id;
    std::string display_name;
    std::string account_login;
    std::string broker;
    std::string installation_id;
    std::string ea_version;
    std::string account_mode;
    std::string margin_mode;
};

struct SessionRequest {
    support::Uuid command_id;
};

struct CommandReceiptRequest {
    support::Uuid command_id;
};

struct ResultRequest {
    support::Uuid command_id;
    AnyJson result;
};

struct EventRequest {
    support::Uuid command_id;
    AnyJson payload;
};

struct NextCommandQuery {
    support::Uuid request_id;
};

struct SessionResponse {
    support::Uuid command_id;
    support::TimePoint accepted_at;
};

struct HeartbeatResponse {
    support::Uuid command_id;
    support::TimePoint accepted_at;
    std::optional<std::int64_t> import_history_from;
};

// Why a reader refused its input. A syntax error is text that is not one JSON value (or is
// nested too deep); a shape error is JSON that does not fit the record.
struct RecordError {
    enum class Kind { Syntax, Shape };
    Kind kind = Kind::Shape;
    std::string message;
};

template<typename T>
using RecordResult = std::expected<T, RecordError>;

[[nodiscard]] RecordResult<RegisterRequest> read_register_request(std::string_view body);
[[nodiscard]] RecordResult<SessionRequest> read_session_request(std::string_view body);
[[nodiscard]] RecordResult<CommandReceiptRequest> read_command_receipt_request(std::string_view body);
[[nodiscard]] RecordResult<ResultRequest> read_result_request(std::string_view body);
[[nodiscard]] RecordResult<EventRequest> read_event_request(std::string_view body);
// The query string without its "?": exactly one pair, requestId.
[[nodiscard]] RecordResult<NextCommandQuery> read_next_command_query(std::string_view query);
// A stored reply; unknown members are skipped.
[[nodiscard]] RecordResult<SessionResponse> read_session_response(std::string_view text);

std::string write_health_response();
std::string write_register_response(const RegisterResponse&);
std::string write_session_response(const SessionResponse&);
std::string write_heartbeat_response(const HeartbeatResponse&);
// `command` is compact JSON text, or nullopt for null.
std::string write_next_command_response(const support::Uuid& request_id, const std::optional<std::string>& command);
// All nine members in order, texts as received.
std::string write_register_request(const RegisterRequest&);
// Any one JSON value (stored payloads); nullopt when the text is not JSON.
std::optional<AnyJson> read_any_json(std::string_view text);
// A finite double in shortest round-trip form, whole values with ".0".
std::string write_json_double(double);
// A JSON string literal with its quotes.
std::string write_json_string(std::string_view text);
// {"error": message}
std::string write_error_body(std::string_view message);

// Members of a parsed object, read without copying the value. Each answers nullopt when the
// value is not an object, the member is absent, or it holds another kind of value.
std::optional<std::int64_t> integer_member(const support::json::Value&, std::string_view key);
std::optional<double> number_member(const support::json::Value&, std::string_view key);
std::optional<std::string> string_member(const support::json::Value&, std::string_view key);
std::optional<bool> bool_member(const support::json::Value&, std::string_view key);
bool is_object(const support::json::Value&);

// A parsed value written back compactly with the members of every object in ascending byte
// order of their keys; nullopt when it holds something JSON cannot carry.
std::optional<std::string> write_sorted(const support::json::Value&);

}
