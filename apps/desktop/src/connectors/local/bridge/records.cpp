/*
 * Turns connector JSON and query text into typed records, and turns records back into JSON text. A
 * request body is parsed once, its members are checked against a table of names and kinds, and the
 * checked values land in slots from which the record is built by position. Failures come back as a
 * RecordError, split into text that cannot be read and JSON that does not fit. The member lookups
 * near the end serve callers that hold a free-form payload and want single values from it. No
 * state is kept between calls, so calls may come in any order.
 */
#include "connectors/local/bridge/records.hpp"

#include "support/crypto.hpp"
#include "support/json.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <algorithm>
#include <unordered_set>

namespace tessarine::connectors::local::bridge {

namespace json = support::json;

// Even a default AnyJson allocates a value, so value() has something to dereference.
AnyJson::AnyJson() : m_value(std::make_unique<json::Value>()) { }
AnyJson::AnyJson(json::Value value) : m_value(std::make_unique<json::Value>(std::move(value))) { }
// A deep copy: the two objects never share a json::Value.
AnyJson::AnyJson(const AnyJson& other) : m_value(std::make_unique<json::Value>(*other.m_value)) { }
// Moving takes the pointer and leaves the source empty. A moved-from AnyJson may be destroyed or
// assigned to, but value() or a copy taken from it would dereference null.
AnyJson::AnyJson(AnyJson&&) noexcept = default;
AnyJson& AnyJson::operator=(const AnyJson& other)
{
    // The new value is built before the old one is released, so assigning an object to itself
    // works, and a throwing copy leaves the old value in place.
    m_value = std::make_unique<json::Value>(*other.m_value);
    return *this;
}
AnyJson& AnyJson::operator=(AnyJson&&) noexcept = default;
// Defaulted here and not in the header, which only forward-declares json::Value; unique_ptr needs
// the complete type to delete it.
AnyJson::~AnyJson() = default;

namespace {

// Any accepts every JSON value, including null; a member of that kind must still be present.
enum class FieldKind { Uuid, Text, Any };

// One row of a record's table. The name is a view, so it must point at text that outlives the
// table; the tables here use string literals.
struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};

RecordError shape(std::string message) { return RecordError {RecordError::Kind::Shape, std::move(message)}; }
RecordError syntax(std::string message) { return RecordError {RecordError::Kind::Syntax, std::move(message)}; }

// How a found value is named in a type error.
std::string describe(const json::Value& value)
{
    switch (value.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case json::Kind::U64: return fmt::format("integer `{}`", value.as_u64());
    case json::Kind::I64: return fmt::format("integer `{}`", value.as_i64());
    case json::Kind::F64: return fmt::format("floating point `{}`", json::to_string(value));
    case json::Kind::String: return "string " + json::to_string(value);
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
    }
    return "value";
}

// The tail of the unknown-field message: one name gives `a`, two give `a` or `b`, and three or
// more give one of `a`, `b`, `c`.
std::string expected_names(std::span<const FieldSpec> fields)
{
    auto quoted = [](std::string_view name) { return fmt::format("`{}`", name); };
    if (fields.size() == 1)
        return quoted(fields[0].name);
    if (fields.size() == 2)
        return quoted(fields[0].name) + " or " + quoted(fields[1].name);
    std::string out = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ", ";
        out += quoted(fields[i].name);
    }
    return out;
}

// The checked values of a record's members, in declared order.
using Slots = std::vector<std::optional<json::Value>>;

// Checks without converting: the slot keeps the JSON value, and the record's reader turns it into
// its final type later.
std::expected<void, RecordError> check_kind(const FieldSpec& field, const json::Value& value)
{
    switch (field.kind) {
    case FieldKind::Any: return {};
    case FieldKind::Text:
        if (!value.is_string())
            return fail(shape("invalid type: " + describe(value) + ", expected a string"));
        return {};
    case FieldKind::Uuid:
        if (!value.is_string())
            return fail(shape("invalid type: " + describe(value) + ", expected a formatted UUID string"));
        // This check is what allows uuid_of to dereference its parse result without testing it.
        if (!support::Uuid::parse(value.as_string()))
            return fail(shape("UUID parsing failed: invalid UUID text " + json::to_string(value)));
        return {};
    }
    return {};
}

std::string plural(std::size_t n) { return n == 1 ? "element" : "elements"; }

// Reads a record's members from an object (strictly or skipping unknown members) or from an
// array holding them in order.
std::expected<Slots, RecordError> read_fields(const json::Value& value, std::string_view record,
    std::span<const FieldSpec> fields, bool skip_unknown)
{
    // Slot i belongs to fields[i], whatever order the members arrive in. An empty slot means not
    // seen yet, which serves both the duplicate and the missing check.
    Slots slots(fields.size());
    if (value.is_object()) {
        for (const auto& member : value.as_object()) {
            auto it = std::ranges::find_if(fields, [&](const FieldSpec& f) { return f.name == member.key; });
            if (it == fields.end()) {
                if (skip_unknown)
                    continue;
                return fail(shape(fmt::format("unknown field `{}`, expected {}", member.key, expected_names(fields))));
            }
            auto index = static_cast<std::size_t>(it - fields.begin());
            // Tested before the kind, so a second copy is refused as a duplicate whatever it
            // holds, even when both copies are equal.
            if (slots[index])
                return fail(shape(fmt::format("duplicate field `{}`", member.key)));
            if (auto checked = check_kind(*it, member.value); !checked)
                return fail(checked.error());
            slots[index] = member.value;
        }
        // Runs after all members are read, so an unknown, duplicate or mistyped member is reported
        // ahead of a missing one. Of several missing members, the first in declared order is
        // named.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!slots[i])
                return fail(shape(fmt::format("missing field `{}`", fields[i].name)));
        }
        return slots;
    }
    if (value.is_array()) {
        const auto& items = value.as_array();
        // A surplus of items is a syntax error, unlike a shortage, and it is found before any item
        // is checked. This also keeps fields[i] in range in the loop below.
        if (items.size() > fields.size())
            return fail(syntax("trailing characters"));
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (auto checked = check_kind(fields[i], items[i]); !checked)
                return fail(checked.error());
            slots[i] = items[i];
        }
        // Reached only when the items present have the right kinds. For ResultRequest, an array
        // holding just a valid UUID gives "invalid length 1, expected struct ResultRequest with 2
        // elements".
        if (items.size() < fields.size())
            return fail(shape(fmt::format("invalid length {}, expected struct {} with {} {}", items.size(), record, fields.size(),
                plural(fields.size()))));
        return slots;
    }
    return fail(shape("invalid type: " + describe(value) + ", expected struct " + std::string(record)));
}

// The strict entry for request bodies: unknown members are refused, where read_session_response
// skips them.
std::expected<Slots, RecordError> read_record(std::string_view body, std::string_view record, std::span<const FieldSpec> fields)
{
    auto parsed = json::parse(body);
    if (!parsed)
        return fail(syntax(parsed.error().text()));
    return read_fields(*parsed, record, fields, false);
}

// A repeated member anywhere inside a free-form value. Readers disagree on which of the two
// counts (the first, the last), so the value would mean one thing here and another to whoever
// reads the stored or forwarded copy.
std::expected<void, RecordError> refuse_repeated_members(const json::Value& value, std::string_view body)
{
    // The body is not parsed again; it is passed down only so that the error can name a position
    // in the original text.
    if (value.is_array()) {
        for (const auto& item : value.as_array()) {
            TRY(refuse_repeated_members(item, body));
        }
    } else if (value.is_object()) {
        // One set per object, so the same key may appear in sibling or nested objects:
        // {"a":{"a":1}} passes and {"a":1,"a":2} does not. The views point into the value's own
        // keys, which outlive the set.
        std::unordered_set<std::string_view> seen;
        for (const auto& member : value.as_object()) {
            if (!seen.insert(member.key).second)
                return fail(syntax(
                    fmt::format("duplicate field `{}`{}", member.key, json::position_suffix(body, member.key_end))));
            TRY(refuse_repeated_members(member.value, body));
        }
    }
    return {};
}

// Only for a filled slot whose field was declared Uuid; both dereferences rely on read_fields
// having succeeded.
support::Uuid uuid_of(const std::optional<json::Value>& slot) { return *support::Uuid::parse(slot->as_string()); }

constexpr std::array<FieldSpec, 1> command_id_only {{{"commandId", FieldKind::Uuid}}};

void write_uuid(json::Writer& writer, std::string_view key, const support::Uuid& id) { writer.member_string(key, id.to_string()); }
void write_time(json::Writer& writer, std::string_view key, support::TimePoint time)
{
    writer.member_string(key, support::format_json_time(time));
}

}

RecordResult<RegisterRequest> read_register_request(std::string_view body)
{
    // The order matters twice: it is the order an array body must follow, and the indexes used
    // below refer to it. A row added or moved here needs the same change in the RegisterRequest
    // initialiser.
    static constexpr std::array<FieldSpec, 9> fields {{{"commandId", FieldKind::Uuid}, {"terminalId", FieldKind::Uuid},
        {"displayName", FieldKind::Text}, {"accountLogin", FieldKind::Text}, {"broker", FieldKind::Text},
        {"installationId", FieldKind::Text}, {"eaVersion", FieldKind::Text}, {"accountMode", FieldKind::Text},
        {"marginMode", FieldKind::Text}}};
    TRY_ASSIGN(auto slots, read_record(body, "RegisterRequest", fields));
    auto text = [&](std::size_t i) { return slots[i]->as_string(); };
    return RegisterRequest {uuid_of(slots[0]), uuid_of(slots[1]), text(2), text(3), text(4), text(5), text(6), text(7), text(8)};
}

RecordResult<SessionRequest> read_session_request(std::string_view body)
{
    TRY_ASSIGN(auto slots, read_record(body, "SessionRequest", command_id_only));
    return SessionRequest {uuid_of(slots[0])};
}

RecordResult<CommandReceiptRequest> read_command_receipt_request(std::string_view body)
{
    TRY_ASSIGN(auto slots, read_record(body, "CommandReceiptRequest", command_id_only));
    return CommandReceiptRequest {uuid_of(slots[0])};
}

RecordResult<ResultRequest> read_result_request(std::string_view body)
{
    static constexpr std::array<FieldSpec, 2> fields {{{"commandId", FieldKind::Uuid}, {"result", FieldKind::Any}}};
    TRY_ASSIGN(auto slots, read_record(body, "ResultRequest", fields));
    // read_fields catches repeats among the record's own members; this looks inside the free-form
    // value, which the table does not describe.
    TRY(refuse_repeated_members(*slots[1], body));
    return ResultRequest {uuid_of(slots[0]), AnyJson(std::move(*slots[1]))};
}

RecordResult<EventRequest> read_event_request(std::string_view body)
{
    static constexpr std::array<FieldSpec, 2> fields {{{"commandId", FieldKind::Uuid}, {"payload", FieldKind::Any}}};
    TRY_ASSIGN(auto slots, read_record(body, "EventRequest", fields));
    // record_event writes this payload out with sorted keys and queues it, so a repeated key has
    // to be refused before that point.
    TRY(refuse_repeated_members(*slots[1], body));
    return EventRequest {uuid_of(slots[0]), AnyJson(std::move(*slots[1]))};
}

namespace {

// application/x-www-form-urlencoded: "+" is a blank, "%XY" a byte; a broken escape stays as it is.
std::string form_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && support::hex_digit_value(text[i + 1]) >= 0 && support::hex_digit_value(text[i + 2]) >= 0) {
            // For example, "%2D" gives 2 * 16 + 13 = 45, the byte for "-". The two digits are then
            // skipped, and the loop's own step passes the last of the three characters.
            out.push_back(static_cast<char>(support::hex_digit_value(text[i + 1]) * 16 + support::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}

RecordResult<NextCommandQuery> read_next_command_query(std::string_view query)
{
    std::optional<support::Uuid> request_id;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        // The rest of the query is taken before the pair is examined, so the continue below still
        // makes progress.
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        // Empty pairs are ignored, so "&requestId=...&" reads like the bare pair.
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        // Decoding happens after splitting, so an encoded "%26" or "%3D" is data and not a
        // separator. Only the first "=" splits; later ones belong to the value.
        auto key = form_decode(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string {} : form_decode(pair.substr(eq + 1));
        if (key != "requestId")
            return fail(shape(fmt::format("unknown field `{}`, expected `requestId`", key)));
        // request_id is set only by a pair that parsed, since a bad value returns at once; a set
        // value here therefore means a second requestId.
        if (request_id)
            return fail(shape("duplicate field `requestId`"));
        request_id = support::Uuid::parse(value);
        if (!request_id)
            return fail(shape("UUID parsing failed: invalid UUID text \"" + value + "\""));
    }
    if (!request_id)
        return fail(shape("missing field `requestId`"));
    return NextCommandQuery {*request_id};
}

RecordResult<SessionResponse> read_session_response(std::string_view text)
{
    static constexpr std::array<FieldSpec, 2> fields {{{"commandId", FieldKind::Uuid}, {"acceptedAt", FieldKind::Text}}};
    auto parsed = json::parse(text);
    if (!parsed)
        return fail(syntax(parsed.error().text()));
    // Skipping covers unknown members only: repeated, missing or mistyped ones still fail.
    // record_event reads its stored receipts through here and answers 500 on failure.
    TRY_ASSIGN(auto slots, read_fields(*parsed, "SessionResponse", fields, true));
    auto accepted_at = support::parse_time(slots[1]->as_string());
    if (!accepted_at)
        return fail(shape("invalid acceptedAt time"));
    return SessionResponse {uuid_of(slots[0]), *accepted_at};
}

std::optional<AnyJson> read_any_json(std::string_view text)
{
    // The parse error's text is dropped, and repeated members are not looked for here, unlike in
    // the request readers.
    auto parsed = json::parse(text);
    if (!parsed)
        return std::nullopt;
    return AnyJson(std::move(*parsed));
}

std::string write_health_response() { return R"({"status":"ok"})"; }

std::string write_register_response(const RegisterResponse& response)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    write_uuid(writer, "commandId", response.command_id);
    writer.member_string("sessionToken", response.session_token);
    write_time(writer, "expiresAt", response.expires_at);
    writer.end_object();
    return out;
}

// record_event stores this text as the receipt and replays it through read_session_response, so
// member names and the time format must stay readable there.
std::string write_session_response(const SessionResponse& response)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    write_uuid(writer, "commandId", response.command_id);
    write_time(writer, "acceptedAt", response.accepted_at);
    writer.end_object();
    return out;
}

std::string write_heartbeat_response(const HeartbeatResponse& response)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    write_uuid(writer, "commandId", response.command_id);
    write_time(writer, "acceptedAt", response.accepted_at);
    // Left out altogether when unset, whereas an absent command in the next-command reply is
    // written as null.
    if (response.import_history_from)
        writer.member_i64("importHistoryFrom", *response.import_history_from);
    writer.end_object();
    return out;
}

std::string write_next_command_response(const support::Uuid& request_id, const std::optional<std::string>& command)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    write_uuid(writer, "requestId", request_id);
    writer.key("command");
    // Copied in unescaped, so the caller must pass one complete JSON value; anything else would
    // break the whole reply.
    if (command)
        writer.raw(*command);
    else
        writer.null();
    writer.end_object();
    return out;
}

// The member names match the table in read_register_request, so the output can be read back by it.
std::string write_register_request(const RegisterRequest& request)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    write_uuid(writer, "commandId", request.command_id);
    write_uuid(writer, "terminalId", request.terminal_id);
    writer.member_string("displayName", request.display_name);
    writer.member_string("accountLogin", request.account_login);
    writer.member_string("broker", request.broker);
    writer.member_string("installationId", request.installation_id);
    writer.member_string("eaVersion", request.ea_version);
    writer.member_string("accountMode", request.account_mode);
    writer.member_string("marginMode", request.margin_mode);
    writer.end_object();
    return out;
}

std::string write_json_string(std::string_view text)
{
    std::string out;
    json::append_string(out, text);
    return out;
}

std::string write_json_double(double value)
{
    std::string out;
    json::append_double(out, value);
    return out;
}

std::string write_error_body(std::string_view message)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().member_string("error", message).end_object();
    return out;
}

// The nullopt case reaches callers: record_event turns it into a 400 before it touches the
// database.
std::optional<std::string> write_sorted(const json::Value& value) { return json::to_sorted_string(value); }

namespace {

// The pointer refers into the given value and is valid only as long as that value is. Null covers
// both a non-object and an absent key, so the lookups below need one test.
const json::Value* member_of(const json::Value& value, std::string_view key)
{
    return value.is_object() ? value.find(key) : nullptr;
}

}

std::optional<std::int64_t> integer_member(const json::Value& value, std::string_view key)
{
    auto member = member_of(value, key);
    if (!member)
        return std::nullopt;
    // Integers may be held signed or unsigned, so both kinds are accepted. A floating-point value
    // is not converted, not even a whole one.
    if (member->kind() == json::Kind::I64)
        return member->as_i64();
    // The bound keeps the cast from changing the number: 9223372036854775807 passes, while
    // 9223372036854775808 gives nullopt.
    if (member->kind() == json::Kind::U64 && member->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(member->as_u64());
    return std::nullopt;
}

std::optional<double> number_member(const json::Value& value, std::string_view key)
{
    auto member = member_of(value, key);
    if (!member || !member->is_number())
        return std::nullopt;
    // Integers are accepted too, but a double is exact only up to 2^53 in general:
    // 9007199254740993 cannot be represented and comes back as a neighbour.
    return member->to_double();
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key)
{
    auto member = member_of(value, key);
    if (!member || !member->is_string())
        return std::nullopt;
    // Returns a copy, so the result may outlive the parsed value.
    return member->as_string();
}

std::optional<bool> bool_member(const json::Value& value, std::string_view key)
{
    auto member = member_of(value, key);
    // Numbers and strings such as 1 or "true" do not count. A present false is a filled optional,
    // so callers must test for presence apart from the value.
    if (!member || !member->is_bool())
        return std::nullopt;
    return member->as_bool();
}

bool is_object(const json::Value& value) { return value.is_object(); }

std::string BridgeStatus::to_json() const
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.member_string("state", to_text(state));
    // address and detail are written even when unset, as null, so a reader finds the same five
    // members in each status.
    writer.key("address");
    if (address)
        writer.string(*address);
    else
        writer.null();
    writer.member_u64("activeSessions", active_sessions);
    writer.key("detail");
    if (detail)
        writer.string(*detail);
    else
        writer.null();
    writer.end_object();
    return out;
}

}
