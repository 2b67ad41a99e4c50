#pragma once
// The route bodies of the bridge, called by the router in bridge.cpp once their inputs are taken.
#include "connectors/local/bridge/records.hpp"
#include "connectors/local/bridge/session.hpp"

namespace tessarine::connectors::local::bridge {

// Runs a query and answers its statement standing on the first row, or nullopt when there is
// none; a database failure becomes the logged 500 answer.
template<typename... Args>
[[nodiscard]] ApiResult<std::optional<support::sqlite::Statement>> select_row(support::sqlite::Connection& db,
    std::string_view sql, const Args&... args)
{
    auto statement = db.prepare(sql);
    if (!statement)
        return fail(database_error(statement.error()));
    if (auto bound = statement->bind_all(args...); !bound)
        return fail(database_error(bound.error()));
    auto row = statement->step();
    if (!row)
        return fail(database_error(row.error()));
    if (!*row)
        return std::optional<support::sqlite::Statement> {};
    return std::optional<support::sqlite::Statement> {std::move(*statement)};
}

// The success answer to a report: a connector forgets what it reported once it has it, so the
// commits it rests on go to disk first.
[[nodiscard]] ApiResult<SessionResponse> answer_on_disk(support::sqlite::Connection&, const SessionResponse&);

[[nodiscard]] ApiResult<RegisterResponse> register_terminal(const BridgeState&, const std::string& bearer, const RegisterRequest&);
[[nodiscard]] ApiResult<void> validate_registration(const RegisterRequest&);
[[nodiscard]] ApiResult<HeartbeatResponse> heartbeat(const BridgeState&, const Session&, const SessionRequest&);
[[nodiscard]] ApiResult<SessionResponse> disconnect(const BridgeState&, const Session&, const std::string& bearer, const SessionRequest&);

// The outbox row of one event, on the caller's transaction.
[[nodiscard]] ApiResult<void> queue_outbound_event(support::sqlite::Connection&, const std::optional<std::string>& account_id,
    std::string_view event_type, const std::string& payload_json, support::TimePoint now);
// The three event routes: ACCOUNT_SNAPSHOT, POSITION_EVENT, POSITION_CLOSED.
[[nodiscard]] ApiResult<SessionResponse> record_event(const BridgeState&, const Session&, const EventRequest&, std::string_view endpoint);

struct NextCommandResponse {
    support::Uuid request_id;
    std::optional<std::string> command;
};
// The oldest command a terminal has not acknowledged, by its terminal id, with what ends it when its
// life is over. Equal receipt times keep insertion order, so the commands of one routing run reach
// the terminal in the order they were planned. The pending-command index serves it without a sort.
inline constexpr std::string_view next_command_sql =
    "SELECT c.command_id, c.payload_json, c.rowid, c.account_id, "
    "CASE WHEN json_valid(c.payload_json) THEN json_extract(c.payload_json, '$.payload.expires_at') END "
    "FROM commands c LEFT JOIN ea_command_deliveries d ON d.command_id = c.command_id "
    "WHERE c.terminal_id = ? AND c.status IN ('QUEUED_FOR_EA', 'DELIVERED_TO_EA') AND d.acknowledged_at IS NULL "
    "ORDER BY c.received_at ASC, c.rowid ASC LIMIT 1";

[[nodiscard]] ApiResult<NextCommandResponse> commands_next(const BridgeState&, const Session&, const NextCommandQuery&);
[[nodiscard]] ApiResult<SessionResponse> command_ack(const BridgeState&, const Session&, const support::Uuid& command_id, const CommandReceiptRequest&);
[[nodiscard]] ApiResult<SessionResponse> command_result(const BridgeState&, const Session&, const support::Uuid& command_id, const ResultRequest&);
// The status text of a result the connector may report, or its 400 refusal.
[[nodiscard]] ApiResult<std::string> validate_result(const support::json::Value&);

}
