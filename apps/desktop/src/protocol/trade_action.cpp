/*
 * Turns trade actions into JSON text and back. An action is an object with two members: "action"
 * holds the kind name and "payload" holds the record for that kind. Writing visits the payload
 * variant and picks a write_record overload by type. Reading goes the other way: the kind is
 * settled first, then read_payload picks the record reader, which binds JSON keys to struct
 * members through Field tables. Faults travel as plain texts and stop the reading at the first
 * one; the public methods at the end wrap them in ProtocolError.
 */
#include "protocol/trade_action.hpp"

#include "protocol/fields.hpp"
#include "protocol/reading.hpp"
#include "support/json.hpp"

#include <array>

namespace tessarine::protocol {

using support::json::Member;
using support::json::Value;
using support::json::Writer;
using namespace reading;

namespace {

// The position of a name is the numeric value of its enumerator: to_text indexes with the
// enumerator and the readers cast the index back. Reordering names here without reordering the
// enum would swap meanings in both directions, and a round trip would not reveal it.
constexpr std::array<std::string_view, 2> side_names {"BUY", "SELL"};
constexpr std::array<std::string_view, 4> order_type_names {"BUY_LIMIT", "SELL_LIMIT", "BUY_STOP", "SELL_STOP"};
// The array size comes from trade_action_kind_count, so a kind added without a name still compiles
// and leaves an empty text in the last place.
constexpr std::array<std::string_view, trade_action_kind_count> kind_names {"OPEN_POSITION", "PLACE_PENDING_ORDER",
    "MODIFY_POSITION", "CLOSE_POSITION", "PARTIAL_CLOSE", "CANCEL_PENDING_ORDER", "MOVE_STOP_TO_BREAK_EVEN", "CLOSE_ALL"};

}

// The index is not range-checked, so the value must be one of the named enumerators.
std::string_view to_text(Side side)
{
    return side_names[static_cast<std::size_t>(side)];
}

std::string_view to_text(OrderType type)
{
    return order_type_names[static_cast<std::size_t>(type)];
}

std::string_view to_text(TradeActionKind kind)
{
    return kind_names[static_cast<std::size_t>(kind)];
}

// The comparison is exact, including case: "CLOSE_ALL" is found at index 7, while "close_all"
// gives nullopt.
std::optional<TradeActionKind> parse_trade_action_kind(std::string_view name)
{
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (kind_names[i] == name)
            return static_cast<TradeActionKind>(i);
    }
    return std::nullopt;
}

CommandContext TradeAction::context() const
{
    return std::visit(
        [](const auto& command) -> CommandContext {
            // OpenPositionCommand keeps these five values as members of its own, so they are
            // gathered here. Any other command type in the variant must have a member named
            // context, or the visit does not compile.
            if constexpr (std::is_same_v<std::decay_t<decltype(command)>, OpenPositionCommand>) {
                // The values are matched to CommandContext by position. Three of them are ids, so
                // swapping two would go unnoticed by the compiler.
                return {command.command_id, command.account_id, command.terminal_id, command.issued_at,
                    command.expires_at};
            } else {
                return command.context;
            }
        },
        m_payload);
}

// Writing.

namespace {

void write_uuid(Writer& w, std::string_view key, const support::Uuid& id)
{
    w.key(key).string(id.to_string());
}

void write_time(Writer& w, std::string_view key, support::TimePoint at)
{
    w.key(key).string(support::format_json_time(at));
}

// An unset value is written as null with its key, not left out, so a record of a given type has
// the same keys every time. A value of zero that is set is written as a number and stays distinct
// from null.
void write_opt(Writer& w, std::string_view key, const std::optional<double>& v)
{
    w.key(key);
    v ? w.f64(*v) : w.null();
}

void write_opt(Writer& w, std::string_view key, const std::optional<std::uint32_t>& v)
{
    w.key(key);
    v ? w.u64(*v) : w.null();
}

void write_opt(Writer& w, std::string_view key, const std::optional<std::uint64_t>& v)
{
    w.key(key);
    v ? w.u64(*v) : w.null();
}

void write_opt(Writer& w, std::string_view key, const std::optional<std::int64_t>& v)
{
    w.key(key);
    v ? w.i64(*v) : w.null();
}

void write_opt(Writer& w, std::string_view key, const std::optional<std::string>& v)
{
    w.key(key);
    v ? w.string(*v) : w.null();
}

// Writes the five members straight into the payload object that is already open, with no nested
// "context" object. read_with_context relies on that, as it looks for them beside the record's own
// members.
void write_context(Writer& w, const CommandContext& c)
{
    write_uuid(w, "command_id", c.command_id);
    write_uuid(w, "account_id", c.account_id);
    write_uuid(w, "terminal_id", c.terminal_id);
    write_time(w, "issued_at", c.issued_at);
    write_time(w, "expires_at", c.expires_at);
}

// The write_record overloads expect an open object and add members only; serialize opens and
// closes it. Here signal_id stands between the ids and the two times come last, so write_context
// cannot be used. The order is the same as in the Field table of read_open_position.
void write_record(Writer& w, const OpenPositionCommand& c)
{
    write_uuid(w, "command_id", c.command_id);
    write_uuid(w, "signal_id", c.signal_id);
    write_uuid(w, "account_id", c.account_id);
    write_uuid(w, "terminal_id", c.terminal_id);
    w.member_string("symbol", c.symbol);
    w.member_string("side", to_text(c.side));
    w.member_f64("volume", c.volume);
    write_opt(w, "stop_loss", c.stop_loss);
    write_opt(w, "take_profit", c.take_profit);
    write_opt(w, "allowed_slippage_points", c.allowed_slippage_points);
    w.member_u64("magic_number", c.magic_number);
    write_opt(w, "comment", c.comment);
    write_time(w, "issued_at", c.issued_at);
    write_time(w, "expires_at", c.expires_at);
}

void write_record(Writer& w, const PlacePendingOrderCommand& c)
{
    write_context(w, c.context);
    w.member_string("symbol", c.symbol);
    w.member_string("order_type", to_text(c.order_type));
    w.member_f64("volume", c.volume);
    w.member_f64("price", c.price);
    write_opt(w, "stop_loss", c.stop_loss);
    write_opt(w, "take_profit", c.take_profit);
    write_opt(w, "expiration_unix", c.expiration_unix);
    write_opt(w, "allowed_slippage_points", c.allowed_slippage_points);
    w.member_u64("magic_number", c.magic_number);
    write_opt(w, "comment", c.comment);
}

void write_record(Writer& w, const ModifyPositionCommand& c)
{
    write_context(w, c.context);
    w.member_u64("position_ticket", c.position_ticket);
    w.member_string("symbol", c.symbol);
    write_opt(w, "stop_loss", c.stop_loss);
    write_opt(w, "take_profit", c.take_profit);
}

void write_record(Writer& w, const PositionCommand& c)
{
    write_context(w, c.context);
    w.member_u64("position_ticket", c.position_ticket);
    w.member_string("symbol", c.symbol);
    write_opt(w, "allowed_slippage_points", c.allowed_slippage_points);
}

void write_record(Writer& w, const PartialCloseCommand& c)
{
    write_context(w, c.context);
    w.member_u64("position_ticket", c.position_ticket);
    w.member_string("symbol", c.symbol);
    w.member_f64("volume", c.volume);
    write_opt(w, "allowed_slippage_points", c.allowed_slippage_points);
}

void write_record(Writer& w, const CancelPendingOrderCommand& c)
{
    write_context(w, c.context);
    w.member_u64("order_ticket", c.order_ticket);
    w.member_string("symbol", c.symbol);
}

void write_record(Writer& w, const BreakEvenCommand& c)
{
    write_context(w, c.context);
    w.member_u64("position_ticket", c.position_ticket);
    w.member_string("symbol", c.symbol);
    w.member_i64("offset_points", c.offset_points);
}

// Symbol and magic number are optional in this record, unlike in the others that have them, so
// both go through write_opt and may come out as null.
void write_record(Writer& w, const CloseAllCommand& c)
{
    write_context(w, c.context);
    write_opt(w, "symbol", c.symbol);
    write_opt(w, "magic_number", c.magic_number);
    write_opt(w, "allowed_slippage_points", c.allowed_slippage_points);
}

}

void TradeAction::serialize(std::string& out) const
{
    Writer w(out);
    // The kind name goes out before the payload, which lets read_trade_action read the payload as
    // soon as it meets it. The name must agree with the type held in m_payload, because the reader
    // chooses the record type from the name alone.
    w.begin_object().member_string("action", kind_name()).key("payload").begin_object();
    std::visit([&](const auto& command) { write_record(w, command); }, m_payload);
    w.end_object().end_object();
}

std::string TradeAction::to_json() const
{
    std::string out;
    // Only a starting capacity that saves some early reallocations; longer texts grow the string
    // as usual.
    out.reserve(128);
    serialize(out);
    return out;
}

// Reading.

namespace {

Read<Side> read_side(const Value& v)
{
    auto index = read_unit_variant(v, side_names);
    if (!index)
        return std::unexpected(index.error());
    // The index was found in side_names, so it is 0 or 1 and the cast gives a valid Side.
    return static_cast<Side>(*index);
}

Read<OrderType> read_order_type(const Value& v)
{
    auto index = read_unit_variant(v, order_type_names);
    if (!index)
        return std::unexpected(index.error());
    return static_cast<OrderType>(*index);
}

// The fields refer to members of c and are filled in later by read_members, so c must outlive the
// returned array.
std::array<Field, 5> context_fields(CommandContext& c)
{
    return {required("command_id", c.command_id, read_uuid), required("account_id", c.account_id, read_uuid),
        required("terminal_id", c.terminal_id, read_uuid), required("issued_at", c.issued_at, read_date_time),
        required("expires_at", c.expires_at, read_date_time)};
}

// Records with a context: their own fields first, then the context from the members left over,
// so an error in the record's own fields is always the one reported.
template<typename Record, std::size_t N>
Read<Record> read_with_context(const Value& value, std::string_view struct_name, Record& record,
    std::array<Field, N> own)
{
    // Only an object is accepted for these records; the array form is limited to
    // read_open_position.
    if (!value.is_object())
        return std::unexpected(invalid_type(value, struct_name));
    // Receives the members whose keys are not in the record's own table. For a cancel command,
    // order_ticket and symbol are taken first and command_id, account_id and the rest land here.
    // The pointers lead into value, which has to stay alive until the second read is done.
    std::vector<const Member*> rest;
    if (auto error = read_members(value.as_object(), own, &rest))
        return std::unexpected(std::move(*error));
    auto context = context_fields(record.context);
    if (auto error = read_members(rest, context))
        return std::unexpected(std::move(*error));
    // The own fields were bound to the caller's object before the call. That is why record comes
    // in by reference: a copy would stay unfilled while the caller's object received the values.
    // The caller's object is moved from afterwards.
    return std::move(record);
}

Read<OpenPositionCommand> read_open_position(const Value& value)
{
    OpenPositionCommand c;
    // The order of this table matters for the array form, where elements are matched by position:
    // element 0 is command_id, 4 is symbol, 5 is side and 13 is expires_at. Moving an entry
    // changes which arrays are accepted, though objects would still read the same.
    std::array<Field, 14> fields {required("command_id", c.command_id, read_uuid),
        required("signal_id", c.signal_id, read_uuid), required("account_id", c.account_id, read_uuid),
        required("terminal_id", c.terminal_id, read_uuid), required("symbol", c.symbol, read_text),
        required("side", c.side, read_side), required("volume", c.volume, read_f64),
        optional("stop_loss", c.stop_loss, read_f64), optional("take_profit", c.take_profit, read_f64),
        optional("allowed_slippage_points", c.allowed_slippage_points, read_u32),
        required("magic_number", c.magic_number, read_u64), optional("comment", c.comment, read_text),
        required("issued_at", c.issued_at, read_date_time), required("expires_at", c.expires_at, read_date_time)};
    if (value.is_object()) {
        if (auto error = read_members(value.as_object(), fields))
            return std::unexpected(std::move(*error));
        return c;
    }
    if (value.is_array()) {
        // The count in this text is written by hand and must follow the size of the table above.
        if (auto error = read_elements(value.as_array(), fields, "struct OpenPositionCommand with 14 elements"))
            return std::unexpected(std::move(*error));
        return c;
    }
    return std::unexpected(invalid_type(value, "struct OpenPositionCommand"));
}

Read<PlacePendingOrderCommand> read_place_pending(const Value& value)
{
    PlacePendingOrderCommand c;
    return read_with_context(value, "struct PlacePendingOrderCommand", c,
        std::array<Field, 10> {required("symbol", c.symbol, read_text),
            required("order_type", c.order_type, read_order_type), required("volume", c.volume, read_f64),
            required("price", c.price, read_f64), optional("stop_loss", c.stop_loss, read_f64),
            optional("take_profit", c.take_profit, read_f64),
            optional("expiration_unix", c.expiration_unix, read_i64),
            optional("allowed_slippage_points", c.allowed_slippage_points, read_u32),
            required("magic_number", c.magic_number, read_u64), optional("comment", c.comment, read_text)});
}

Read<ModifyPositionCommand> read_modify_position(const Value& value)
{
    ModifyPositionCommand c;
    return read_with_context(value, "struct ModifyPositionCommand", c,
        std::array<Field, 4> {required("position_ticket", c.position_ticket, read_u64),
            required("symbol", c.symbol, read_text), optional("stop_loss", c.stop_loss, read_f64),
            optional("take_profit", c.take_profit, read_f64)});
}

Read<PositionCommand> read_position(const Value& value)
{
    PositionCommand c;
    return read_with_context(value, "struct PositionCommand", c,
        std::array<Field, 3> {required("position_ticket", c.position_ticket, read_u64),
            required("symbol", c.symbol, read_text),
            optional("allowed_slippage_points", c.allowed_slippage_points, read_u32)});
}

Read<PartialCloseCommand> read_partial_close(const Value& value)
{
    PartialCloseCommand c;
    return read_with_context(value, "struct PartialCloseCommand", c,
        std::array<Field, 4> {required("position_ticket", c.position_ticket, read_u64),
            required("symbol", c.symbol, read_text), required("volume", c.volume, read_f64),
            optional("allowed_slippage_points", c.allowed_slippage_points, read_u32)});
}

Read<CancelPendingOrderCommand> read_cancel_pending(const Value& value)
{
    CancelPendingOrderCommand c;
    return read_with_context(value, "struct CancelPendingOrderCommand", c,
        std::array<Field, 2> {required("order_ticket", c.order_ticket, read_u64),
            required("symbol", c.symbol, read_text)});
}

Read<BreakEvenCommand> read_break_even(const Value& value)
{
    BreakEvenCommand c;
    // The offset is a signed 32-bit number and a required one, so a negative offset can be read,
    // and it is written back through the signed 64-bit writer.
    return read_with_context(value, "struct BreakEvenCommand", c,
        std::array<Field, 3> {required("position_ticket", c.position_ticket, read_u64),
            required("symbol", c.symbol, read_text), required("offset_points", c.offset_points, read_i32)});
}

Read<CloseAllCommand> read_close_all(const Value& value)
{
    CloseAllCommand c;
    // All three own fields are optional, so a payload holding just the five context members is a
    // complete command.
    return read_with_context(value, "struct CloseAllCommand", c,
        std::array<Field, 3> {optional("symbol", c.symbol, read_text),
            optional("magic_number", c.magic_number, read_u64),
            optional("allowed_slippage_points", c.allowed_slippage_points, read_u32)});
}

// Lifts a reader's result into the common variant so that the cases of read_payload share one
// return type. An error text is passed on unchanged.
template<typename Record>
Read<TradeAction::Payload> to_payload(Read<Record> record)
{
    if (!record)
        return std::unexpected(std::move(record.error()));
    return TradeAction::Payload(std::move(*record));
}

// The kind alone decides which record is read; the content of value is never used to guess it. A
// new kind needs a case here, a name in kind_names and, if it brings a new record type, a
// write_record overload.
Read<TradeAction::Payload> read_payload(TradeActionKind kind, const Value& value)
{
    switch (kind) {
    case TradeActionKind::OpenPosition:
        return to_payload(read_open_position(value));
    case TradeActionKind::PlacePendingOrder:
        return to_payload(read_place_pending(value));
    case TradeActionKind::ModifyPosition:
        return to_payload(read_modify_position(value));
    case TradeActionKind::ClosePosition:
        return to_payload(read_position(value));
    case TradeActionKind::PartialClose:
        return to_payload(read_partial_close(value));
    case TradeActionKind::CancelPendingOrder:
        return to_payload(read_cancel_pending(value));
    case TradeActionKind::MoveStopToBreakEven:
        return to_payload(read_break_even(value));
    case TradeActionKind::CloseAll:
        return to_payload(read_close_all(value));
    }
    // Reached only when kind holds a number outside the enumerators listed above. With no default
    // case, compilers can warn about an enumerator that was left out.
    return std::unexpected(std::string("unknown trade command kind"));
}

constexpr std::string_view adjacently_tagged = "adjacently tagged enum TradeAction";

// The "action" member: a kind name, or a one-member object {"NAME": null or {}}.
Read<TradeActionKind> read_action_member(const Value& value)
{
    auto index = read_unit_variant(value, kind_names);
    if (!index)
        return std::unexpected(index.error());
    return static_cast<TradeActionKind>(*index);
}

// The first element of the array form: a kind name or its index.
Read<TradeActionKind> read_kind_identifier(const Value& value)
{
    if (value.is_string()) {
        if (auto kind = parse_trade_action_kind(value.as_string()))
            return *kind;
        return std::unexpected(unknown_variant(value.as_string(), kind_names));
    }
    // Only unsigned integers count as an index: 7 selects the last kind, 8 is reported as an
    // invalid value, and -1 or 5.0 falls through to the invalid type error below.
    if (value.kind() == support::json::Kind::U64) {
        if (value.as_u64() < trade_action_kind_count)
            return static_cast<TradeActionKind>(value.as_u64());
        return std::unexpected(invalid_value(describe(value), "variant index 0 <= i < 8"));
    }
    return std::unexpected(invalid_type(value, "variant identifier"));
}

// Accepts two shapes: an object with "action" and "payload" in either order, or an array of kind
// and payload.
Read<TradeAction> read_trade_action(const Value& value)
{
    if (value.is_array()) {
        const auto& elements = value.as_array();
        if (elements.empty())
            return std::unexpected(invalid_length(0, adjacently_tagged));
        // The kind is read before the length is checked, so a one-element array with an unknown
        // name reports the name and not the missing payload.
        auto kind = read_kind_identifier(elements[0]);
        if (!kind)
            return std::unexpected(kind.error());
        if (elements.size() == 1)
            return std::unexpected(invalid_length(1, adjacently_tagged));
        auto payload = read_payload(*kind, elements[1]);
        if (!payload)
            return std::unexpected(payload.error());
        // Surplus elements are noticed only after the payload was read, so a faulty payload is
        // reported first. Three elements give a length error of 3 against "2 elements in
        // sequence".
        if (elements.size() > 2)
            return std::unexpected(invalid_length(elements.size(), elements_in_sequence(2)));
        // The visit takes the record by mutable reference and moves it out, so the local variant
        // is spent after this line.
        return std::visit([](auto& command) { return TradeAction(std::move(command)); }, *payload);
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, adjacently_tagged));

    std::optional<TradeActionKind> kind;
    // Set when "payload" comes before "action". Its record type is not known yet, so the value is
    // remembered and read once the kind arrives. It points into value and copies nothing.
    const Value* pending_payload = nullptr;
    // Kept apart from payload because a postponed payload has been seen but not read; without this
    // flag a second one before "action" would silently replace the first.
    bool seen_payload = false;
    std::optional<TradeAction::Payload> payload;
    // Members with other keys match neither branch and are skipped without an error.
    for (const auto& member : value.as_object()) {
        if (member.key == "action") {
            // A second "action" is refused before its value is looked at, even if it repeats the
            // same name.
            if (kind)
                return std::unexpected(duplicate_field("action"));
            auto read = read_action_member(member.value);
            if (!read)
                return std::unexpected(read.error());
            kind = *read;
            if (pending_payload) {
                auto p = read_payload(*kind, *pending_payload);
                if (!p)
                    return std::unexpected(p.error());
                payload = std::move(*p);
                pending_payload = nullptr;
            }
        } else if (member.key == "payload") {
            if (seen_payload)
                return std::unexpected(duplicate_field("payload"));
            seen_payload = true;
            if (!kind) {
                pending_payload = &member.value;
                continue;
            }
            auto p = read_payload(*kind, member.value);
            if (!p)
                return std::unexpected(p.error());
            payload = std::move(*p);
        }
    }
    // If "action" is missing, a payload that was present is never examined, so this error comes
    // before any fault inside it.
    if (!kind)
        return std::unexpected(missing_field("action"));
    // The payload is required for every kind, including those whose own fields are all optional. A
    // null payload does not end up here: read_payload has already refused it as an invalid type.
    if (!payload)
        return std::unexpected(missing_field("payload"));
    return std::visit([](auto& command) { return TradeAction(std::move(command)); }, *payload);
}

}

// For a value that is already parsed. The original text is not at hand, so the error carries no
// position, unlike in from_json.
std::expected<TradeAction, ProtocolError> TradeAction::deserialize(const Value& value)
{
    auto action = read_trade_action(value);
    if (!action)
        return std::unexpected(ProtocolError {std::move(action.error())});
    return std::move(*action);
}

// For callers that know the kind from elsewhere and hold the payload without the surrounding
// "action" object.
std::expected<TradeAction::Payload, ProtocolError> TradeAction::deserialize_payload(TradeActionKind kind,
    const Value& value)
{
    auto payload = read_payload(kind, value);
    if (!payload)
        return std::unexpected(ProtocolError {std::move(payload.error())});
    return std::move(*payload);
}

std::expected<TradeAction, ProtocolError> TradeAction::from_json(std::string_view text)
{
    auto document = support::json::parse(text);
    if (!document)
        return std::unexpected(ProtocolError {document.error().text()});
    // Parsing errors were returned above with the parser's own text. Errors from here on concern
    // valid JSON of the wrong shape; they hold no position themselves, so a suffix made from the
    // document's end_offset() is added, the same whichever field failed.
    auto action = read_trade_action(*document);
    if (!action)
        return std::unexpected(
            ProtocolError {action.error() + support::json::position_suffix(text, document->end_offset())});
    return std::move(*action);
}

}
