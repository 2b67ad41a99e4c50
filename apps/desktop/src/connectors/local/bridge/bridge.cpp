/*
 * Turns one bridge request into one response. handle first runs screen, which needs no body: it
 * settles the path, the method and the bearer token or session, and returns a response only to
 * refuse. A session found there is stored in the request, and session_route relies on it. The path
 * is then matched again, json_body checks and parses the body for the routes that take one, and
 * the route's function is called with the result. answer turns that outcome into JSON, as a 200 or
 * as the error's own status.
 */
#include "connectors/local/bridge/bridge.hpp"

#include "connectors/local/bridge/routes.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <cctype>

namespace tessarine::connectors::local::bridge {

namespace {

constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

Response empty(std::uint16_t status) { return Response {status, {}, {}}; }
Response plain(std::uint16_t status, std::string text) { return Response {status, std::string(text_type), std::move(text)}; }
Response json_reply(std::string body) { return Response {200, std::string(json_type), std::move(body)}; }

Response error_reply(const ApiError& error)
{
    return Response {error.status, std::string(json_type), write_error_body(error.message)};
}

// A refusal of the framework-level extraction: answered in plain text unless the route says so.
struct Rejection {
    std::uint16_t status;
    std::string text;
};

std::string lower_ascii(std::string_view text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(const std::optional<std::string>& header)
{
    if (!header)
        return false;
    // Parameters and letter case are dropped before comparing, so "Application/JSON;
    // charset=utf-8" becomes "application/json". Without a ';', find gives npos and substr keeps
    // the whole header.
    auto essence = lower_ascii(trim_blanks(std::string_view(*header).substr(0, header->find(';'))));
    if (essence == json_type)
        return true;
    // "application/" has 12 characters and "+json" has 5, so a length above 17 demands at least
    // one character between them; "application/+json" is refused.
    return essence.starts_with("application/") && essence.ends_with("+json") && essence.size() > 17;
}

// The checks run from the outside in, so the first failure decides the status: 415 for the content
// type, 413 or 400 for a body that did not arrive whole, and only then parsing. The reader must
// not run before the body state is known, because the body text means nothing otherwise.
template<typename T>
std::expected<T, Rejection> json_body(const Request& request, RecordResult<T> (*reader)(std::string_view))
{
    if (!is_json_content_type(request.content_type))
        return fail(Rejection {415, "Expected request with `Content-Type: application/json`"});
    if (request.body_state == Request::BodyState::TooLarge)
        return fail(Rejection {413, "Failed to buffer the request body: length limit exceeded"});
    if (request.body_state == Request::BodyState::Unreadable)
        return fail(Rejection {400, "Failed to buffer the request body: " + request.body_error});
    auto record = reader(request.body);
    if (!record) {
        // Text that is not JSON gives 400; JSON that parses but does not fit the record gives 422.
        if (record.error().kind == RecordError::Kind::Syntax)
            return fail(Rejection {400, "Failed to parse the request body as JSON: " + record.error().message});
        return fail(Rejection {422, "Failed to deserialize the JSON body into the target type: " + record.error().message});
    }
    return std::move(*record);
}

enum class Route {
    Health,
    Register,
    Heartbeat,
    Disconnect,
    CommandsNext,
    CommandAck,
    CommandResult,
    AccountSnapshot,
    PositionEvent,
    PositionClosed,
};

struct Match {
    Route route;
    bool get; // served by GET; otherwise by POST
    // A view into the matched path, so the request's target must outlive the Match. Empty for
    // routes without a command id.
    std::string_view command_segment;
};

// Names are compared exactly, including case, so a trailing slash leaves a path unmatched. The
// query must be cut off before the call.
std::optional<Match> match_path(std::string_view path)
{
    if (path == "/v1/health")
        return Match {Route::Health, true, {}};
    constexpr std::string_view ea = "/v1/ea/";
    if (!path.starts_with(ea))
        return std::nullopt;
    auto rest = path.substr(ea.size());
    if (rest == "register")
        return Match {Route::Register, false, {}};
    if (rest == "heartbeat")
        return Match {Route::Heartbeat, false, {}};
    if (rest == "disconnect")
        return Match {Route::Disconnect, false, {}};
    if (rest == "commands/next")
        return Match {Route::CommandsNext, true, {}};
    if (rest == "account-snapshot")
        return Match {Route::AccountSnapshot, false, {}};
    if (rest == "position-event")
        return Match {Route::PositionEvent, false, {}};
    if (rest == "position-closed")
        return Match {Route::PositionClosed, false, {}};
    constexpr std::string_view commands = "commands/";
    if (rest.starts_with(commands)) {
        // For "/v1/ea/commands/abc/ack" the tail is "abc/ack", the slash is at 3, the segment is
        // "abc" and the action is "ack". An empty segment is refused here, and "abc/ack/x" fails
        // because its action is "ack/x". Whether the segment is a valid id is left to
        // path_command_id, so a bad id gives 400 and not 404.
        auto tail = rest.substr(commands.size());
        auto slash = tail.find('/');
        if (slash == std::string_view::npos || slash == 0)
            return std::nullopt;
        auto segment = tail.substr(0, slash);
        auto action = tail.substr(slash + 1);
        if (action == "ack")
            return Match {Route::CommandAck, false, segment};
        if (action == "result")
            return Match {Route::CommandResult, false, segment};
    }
    return std::nullopt;
}

std::expected<support::Uuid, Rejection> path_command_id(std::string_view segment)
{
    auto id = support::Uuid::parse(segment);
    if (!id)
        return fail(Rejection {400, "Invalid URL: Cannot parse `" + std::string(segment) + "` to a `Uuid`"});
    return *id;
}

Response reject(const Rejection& rejection) { return plain(rejection.status, rejection.text); }

template<typename T, typename Write>
Response answer(const ApiResult<T>& result, Write write)
{
    if (!result)
        return error_reply(result.error());
    return json_reply(write(*result));
}

Response session_route(const BridgeState& state, const Request& request, const Match& match, std::string_view query)
{
    // Dereferenced below without a check: screen must have filled it before this function is
    // called.
    const auto& session = request.session;

    switch (match.route) {
    case Route::Heartbeat: {
        auto body = json_body(request, &read_session_request);
        if (!body)
            return reject(body.error());
        return answer(heartbeat(state, *session, *body), write_heartbeat_response);
    }
    case Route::Disconnect: {
        auto bearer = bearer_token(request.authorization);
        if (!bearer)
            return error_reply(bearer.error());
        auto body = json_body(request, &read_session_request);
        // This route reports a bad body as a JSON error with status 400 whatever the rejection's
        // own status was, so a wrong content type gives 400 here and 415 on the other session
        // routes.
        if (!body)
            return error_reply(ApiError {400, body.error().text});
        return answer(disconnect(state, *session, *bearer, *body), write_session_response);
    }
    case Route::CommandsNext: {
        auto parsed = read_next_command_query(query);
        if (!parsed)
            return plain(400, "Failed to deserialize query string: " + parsed.error().message);
        return answer(commands_next(state, *session, *parsed),
            [](const NextCommandResponse& r) { return write_next_command_response(r.request_id, r.command); });
    }
    case Route::CommandAck:
    case Route::CommandResult: {
        // The id is parsed before the body, so a request with both wrong is told about the id.
        auto id = path_command_id(match.command_segment);
        if (!id)
            return reject(id.error());
        if (match.route == Route::CommandAck) {
            auto body = json_body(request, &read_command_receipt_request);
            if (!body)
                return reject(body.error());
            return answer(command_ack(state, *session, *id, *body), write_session_response);
        }
        auto body = json_body(request, &read_result_request);
        if (!body)
            return reject(body.error());
        return answer(command_result(state, *session, *id, *body), write_session_response);
    }
    case Route::AccountSnapshot:
    case Route::PositionEvent:
    case Route::PositionClosed: {
        auto body = json_body(request, &read_event_request);
        if (!body)
            return reject(body.error());
        // The three routes share one reader and one function; this text is what tells record_event
        // which of them was called.
        std::string_view endpoint = match.route == Route::AccountSnapshot ? "ACCOUNT_SNAPSHOT"
            : match.route == Route::PositionEvent                          ? "POSITION_EVENT"
                                                                           : "POSITION_CLOSED";
        return answer(record_event(state, *session, *body, endpoint), write_session_response);
    }
    // handle answers these two before it gets here; they are listed so that the switch names every
    // route.
    case Route::Health:
    case Route::Register:
        break;
    }
    return empty(404);
}

}

ApiError command_not_delivered() { return ApiError {404, "command was not delivered to this session"}; }

ApiError database_error(const support::sqlite::Error& error)
{
    // The cause goes to the log alone; the client gets a fixed text that reveals nothing about the
    // database.
    log::error(log_target, "MT5 bridge database operation failed", {{"error", error.text()}});
    return ApiError {500, "database operation failed"};
}

ApiError database_error(const database::Error& error)
{
    log::error(log_target, "MT5 bridge database operation failed", {{"error", error.text()}});
    return ApiError {500, "database operation failed"};
}

ApiError transition_error(std::string_view message)
{
    log::error(log_target, "execution state transition failed", {{"message", message}});
    return ApiError {500, "execution state transition failed"};
}

std::string_view to_text(BridgeStatus::State state)
{
    switch (state) {
    case BridgeStatus::State::Disabled: return "DISABLED";
    case BridgeStatus::State::Starting: return "STARTING";
    case BridgeStatus::State::Listening: return "LISTENING";
    case BridgeStatus::State::Failed: return "FAILED";
    }
    // Reached only by a value outside the enum, which is reported as a failure.
    return "FAILED";
}

// Returns nothing when the request may go on. It may run before the body is there and again inside
// handle: a session already stored in the request is not looked up twice.
std::optional<Response> screen(const BridgeState& state, Request& request)
{
    std::string_view target = request.target;
    auto match = match_path(target.substr(0, target.find('?')));
    if (!match)
        return empty(404);
    // HEAD only where it is harmless, the health check: on a session route it would run the route
    // (a fetch hands out a command) and send no body.
    std::string_view allow = match->route == Route::Health ? "GET, HEAD" : match->get ? "GET" : "POST";
    // Health needs its own test because its allow text lists two methods and would equal neither.
    // The refusal carries the same text, so the caller learns which methods work.
    bool served = match->route == Route::Health ? request.method == "GET" || request.method == "HEAD" : request.method == allow;
    if (!served)
        return Response {405, {}, {}, std::string(allow)};
    if (match->route == Route::Health)
        return std::nullopt;
    if (match->route == Route::Register) {
        // Registering comes before any session exists, so only the bearer token's presence and
        // form are tested here; handle reads it again to pass it on.
        if (auto bearer = bearer_token(request.authorization); !bearer)
            return error_reply(bearer.error());
        return std::nullopt;
    }
    if (!request.session) {
        auto session = check_ea_session(state, request);
        if (!session)
            return error_reply(session.error());
        request.session = *session;
    }
    return std::nullopt;
}

Response handle(const BridgeState& state, Request&& request)
{
    if (auto early = screen(state, request))
        return std::move(*early);
    // A body whose framing was broken is refused whether or not the route reads one.
    if (request.body_state == Request::BodyState::Unreadable)
        return plain(400, "Failed to buffer the request body: " + request.body_error);
    // The query and the matched command segment are views into this string, so the request has to
    // stay unchanged until the route has answered. For "/v1/ea/commands/next?a=1" the path ends
    // before the '?' and the query is "a=1"; a '?' at the very end gives an empty query.
    std::string_view target = request.target;
    auto question = target.find('?');
    auto query = question == std::string_view::npos ? std::string_view {} : target.substr(question + 1);
    auto match = match_path(target.substr(0, question));

    // The match is used without a check because screen has already answered 404 for an unknown
    // path. A body that was too large is no obstacle here or on the fetch route, since only
    // json_body refuses it.
    if (match->route == Route::Health)
        return json_reply(write_health_response());
    if (match->route == Route::Register) {
        auto bearer = bearer_token(request.authorization);
        if (!bearer)
            return error_reply(bearer.error());
        auto body = json_body(request, &read_register_request);
        // As with disconnect, each body rejection becomes a JSON error with status 400.
        if (!body)
            return error_reply(ApiError {400, body.error().text});
        return answer(register_terminal(state, *bearer, *body), write_register_response);
    }
    return session_route(state, request, *match, query);
}

}
