/*
 * Converts management intents and close portions to and from JSON objects whose tag names the
 * variant. Writing picks the tag by variant index and then adds the fields of the held
 * alternative. Reading takes two steps, since the tag may stand anywhere in an object: read_tagged
 * finds the tag and sets the other members aside, then read_variant_fields fills the fields of the
 * chosen variant from them. Offsets travel with the messages in Located until located_error, which
 * has the text, turns them into a position.
 */
#include "protocol/manage_intent.hpp"

#include "protocol/fields.hpp"
#include "protocol/reading.hpp"
#include "support/json.hpp"

#include <array>

namespace tessarine::protocol {

using support::json::Member;
using support::json::Value;
using namespace reading;

namespace {

// Indexed by the variant's index(), and the position found when reading selects the case in
// read_intent. The variant's alternatives, this table and those cases must keep one order:
// "SET_STOP" is 2 in all three.
constexpr std::array<std::string_view, 6> intent_names {"CLOSE", "BREAK_EVEN", "SET_STOP", "SET_TARGET",
    "CANCEL_PENDING", "CLOSE_ALL"};
// The same rule holds for ClosePortion and the cases of read_portion. Here the positions are also
// accepted as input, so reordering changes the meaning of a numeric tag: 1 reads as "FRACTION".
constexpr std::array<std::string_view, 3> portion_names {"FULL", "FRACTION", "DEFAULT"};

// Variant names as the error texts of the array form give them.
constexpr std::array<std::string_view, 6> intent_struct_names {"ManageIntent::Close", "ManageIntent::BreakEven",
    "ManageIntent::SetStop", "ManageIntent::SetTarget", "", ""};

}

std::string_view ClosePortion::tag() const
{
    return portion_names[value.index()];
}

std::string_view ManageIntent::kind() const
{
    return intent_names[value.index()];
}

// Writing.

void ClosePortion::serialize(std::string& out) const
{
    support::json::Writer w(out);
    w.begin_object().member_string("portion", tag());
    // The other two portions have no data, so a full close is just {"portion":"FULL"}.
    if (const auto* fraction = std::get_if<Fraction>(&value))
        w.member_f64("value", fraction->value);
    w.end_object();
}

void ManageIntent::serialize(std::string& out) const
{
    support::json::Writer w(out);
    w.begin_object().member_string("kind", kind());
    // CancelPending and CloseAll match no branch and are written with their kind alone.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Close>) {
                // The portion's serialize opens a writer of its own, so its object is built in a
                // separate string and inserted as finished JSON:
                // {"kind":"CLOSE","portion":{"portion":"FULL"}}.
                std::string portion;
                v.portion.serialize(portion);
                w.key("portion").raw(portion);
            } else if constexpr (std::is_same_v<T, BreakEven>) {
                w.member_i64("offset_points", v.offset_points);
            } else if constexpr (std::is_same_v<T, SetStop>) {
                w.member_f64("price", v.price);
            } else if constexpr (std::is_same_v<T, SetTarget>) {
                w.member_u64("index", v.index).member_f64("price", v.price);
            }
        },
        value);
    w.end_object();
}

std::string write_manage_intents(const ManageIntentList& intents)
{
    std::string out = "[";
    for (std::size_t i = 0; i < intents.size(); ++i) {
        // The comma goes before each intent but the first, so an empty list gives "[]".
        if (i > 0)
            out += ',';
        intents[i].serialize(out);
    }
    out += ']';
    return out;
}

// Reading. An error carries the offset where reading stopped: the end of the value that was
// being read, or of a repeated tag key.

namespace {

struct Located {
    std::string message;
    std::size_t offset = 0;
};

template<typename T>
using Reading = std::expected<T, Located>;

// What a tagged value was given as: its tag (by index into `names`) and the values of its
// fields, either as members (object form) or as elements (array form).
struct Tagged {
    std::size_t index = 0;
    // These pointers and the span below refer into the parsed value, so that value must outlive
    // the Tagged.
    std::vector<const Member*> members;
    std::span<const Value> elements;
    bool array_form = false;
};

// Reads the tag of a ManageIntent (a string only) or of a ClosePortion (a string, or the
// variant's number in declaration order).
Read<std::size_t> read_tag(const Value& tag, std::span<const std::string_view> names, bool allow_index)
{
    if (tag.is_string()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == tag.as_string())
                return i;
        }
        return std::unexpected(unknown_variant(tag.as_string(), names));
    }
    // With three names, tag 2 selects the last one, while 3 fails with "invalid value: integer
    // `3`, expected variant index 0 <= i < 3". Numbers of another kind fall through to the type
    // error.
    if (allow_index && tag.kind() == support::json::Kind::U64) {
        if (tag.as_u64() < names.size())
            return static_cast<std::size_t>(tag.as_u64());
        return std::unexpected(
            invalid_value(describe(tag), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return std::unexpected(invalid_type(tag, "variant identifier"));
}

Reading<Tagged> read_tagged(const Value& value, std::string_view tag_name, std::string_view enum_name,
    std::span<const std::string_view> names, bool allow_index)
{
    // Used when the fault belongs to the value as a whole, such as a missing tag, and no single
    // member can be blamed.
    std::size_t end = value.end_offset();
    Tagged tagged;
    if (value.is_object()) {
        bool found = false;
        for (const auto& member : value.as_object()) {
            if (member.key != tag_name) {
                tagged.members.push_back(&member);
                continue;
            }
            // Checked before the second tag's value is looked at, so the repeat is reported even
            // if that value is unreadable too.
            if (found)
                return std::unexpected(Located {duplicate_field(tag_name), member.key_end});
            found = true;
            auto index = read_tag(member.value, names, allow_index);
            if (!index)
                return std::unexpected(Located {index.error(), member.value.end_offset()});
            tagged.index = *index;
        }
        if (!found)
            return std::unexpected(Located {missing_field(tag_name), end});
        return tagged;
    }
    if (value.is_array()) {
        const auto& elements = value.as_array();
        // An empty array has no first element to hold the tag, so it counts as a missing tag and
        // not as a wrong length.
        if (elements.empty())
            return std::unexpected(Located {missing_field(tag_name), end});
        auto index = read_tag(elements[0], names, allow_index);
        if (!index)
            return std::unexpected(Located {index.error(), elements[0].end_offset()});
        tagged.index = *index;
        tagged.array_form = true;
        // ["SET_TARGET",2,1.5] leaves the elements 2 and 1.5, which are then matched to the fields
        // by position.
        tagged.elements = std::span<const Value>(elements).subspan(1);
        return tagged;
    }
    return std::unexpected(Located {invalid_type(value, "internally tagged enum " + std::string(enum_name)), end});
}

// Fills the variant's fields from what the tag left over.
std::optional<std::string> read_variant_fields(const Tagged& tagged, std::span<Field> fields,
    std::string_view struct_variant)
{
    // No list for unmatched members is passed on, so unknown keys in an object are skipped, even
    // for a variant without fields. The array form below is strict about its length.
    if (!tagged.array_form)
        return read_members(tagged.members, fields);
    // For SetTarget this reads "struct variant ManageIntent::SetTarget with 2 elements";
    // read_elements uses it only when elements are lacking.
    std::string too_short = "struct variant " + std::string(struct_variant) + " with " + std::to_string(fields.size())
        + (fields.size() == 1 ? " element" : " elements");
    // ["CLOSE_ALL",1] ends here with "invalid length 1, expected 0 elements in sequence".
    if (fields.empty()) {
        if (!tagged.elements.empty())
            return invalid_length(tagged.elements.size(), elements_in_sequence(0));
        return std::nullopt;
    }
    return read_elements(tagged.elements, fields, too_short);
}

Read<ClosePortion> read_portion(const Value& value, std::size_t& error_offset)
{
    // Numeric tags are allowed for portions, so {"portion":0} reads as a full close. Intents pass
    // false and take names only.
    auto tagged = read_tagged(value, "portion", "ClosePortion", portion_names, true);
    if (!tagged) {
        error_offset = tagged.error().offset;
        return std::unexpected(tagged.error().message);
    }
    switch (tagged->index) {
    case 0:
        if (auto error = read_variant_fields(*tagged, {}, "ClosePortion::Full"))
            return std::unexpected(*error);
        return ClosePortion::full();
    case 1: {
        double share = 0;
        // The field keeps a reference to share, so share has to be declared first and is filled by
        // the time the read succeeds.
        std::array<Field, 1> fields {required("value", share, read_f64)};
        if (auto error = read_variant_fields(*tagged, fields, "ClosePortion::Fraction"))
            return std::unexpected(*error);
        return ClosePortion::fraction(share);
    }
    default:
        if (auto error = read_variant_fields(*tagged, {}, "ClosePortion::Default"))
            return std::unexpected(*error);
        return ClosePortion::default_share();
    }
}

// A portion nested in an intent was buffered with the intent, so its errors are reported where
// the intent ends.
Read<ClosePortion> read_nested_portion(const Value& value)
{
    std::size_t ignored = 0;
    return read_portion(value, ignored);
}

Reading<ManageIntent> read_intent(const Value& value)
{
    auto tagged = read_tagged(value, "kind", "ManageIntent", intent_names, false);
    if (!tagged)
        return std::unexpected(tagged.error());
    std::size_t end = value.end_offset();
    // Field errors are placed at the end of the whole intent, because the fields are read only
    // after all its members have been collected. Tag errors returned above keep their own, closer
    // offset.
    auto fail_here = [&](std::string message) { return std::unexpected(Located {std::move(message), end}); };
    // The last two entries are empty, so the cases for CancelPending and CloseAll pass their names
    // directly.
    std::string_view struct_name = intent_struct_names[tagged->index];
    switch (tagged->index) {
    case 0: {
        ManageIntent::Close close;
        // The portion is a tagged value itself, so it goes through read_tagged a second time, with
        // its own tag name.
        std::array<Field, 1> fields {required("portion", close.portion, read_nested_portion)};
        if (auto error = read_variant_fields(*tagged, fields, struct_name))
            return fail_here(*error);
        return ManageIntent {close};
    }
    case 1: {
        ManageIntent::BreakEven v;
        std::array<Field, 1> fields {required("offset_points", v.offset_points, read_i32)};
        if (auto error = read_variant_fields(*tagged, fields, struct_name))
            return fail_here(*error);
        return ManageIntent {v};
    }
    case 2: {
        ManageIntent::SetStop v;
        std::array<Field, 1> fields {required("price", v.price, read_f64)};
        if (auto error = read_variant_fields(*tagged, fields, struct_name))
            return fail_here(*error);
        return ManageIntent {v};
    }
    case 3: {
        ManageIntent::SetTarget v;
        // The array form takes the index first and the price second. The index must fit eight
        // bits: 255 is read and 256 is refused.
        std::array<Field, 2> fields {required("index", v.index, read_u8), required("price", v.price, read_f64)};
        if (auto error = read_variant_fields(*tagged, fields, struct_name))
            return fail_here(*error);
        return ManageIntent {v};
    }
    case 4:
        if (auto error = read_variant_fields(*tagged, {}, "ManageIntent::CancelPending"))
            return fail_here(*error);
        return ManageIntent {ManageIntent::CancelPending {}};
    // read_tag returns only positions within the six names, so 5 is the one value left for this
    // branch.
    default:
        if (auto error = read_variant_fields(*tagged, {}, "ManageIntent::CloseAll"))
            return fail_here(*error);
        return ManageIntent {ManageIntent::CloseAll {}};
    }
}

ProtocolError located_error(std::string_view text, const Located& located)
{
    return ProtocolError {located.message + support::json::position_suffix(text, located.offset)};
}

}

std::expected<ClosePortion, ProtocolError> ClosePortion::deserialize(const Value& value)
{
    // Only a parsed value is at hand here, with no text to count lines in, so the offset is
    // dropped and the error has no position.
    std::size_t ignored = 0;
    auto portion = read_portion(value, ignored);
    if (!portion)
        return std::unexpected(ProtocolError {portion.error()});
    return *portion;
}

std::expected<ManageIntent, ProtocolError> ManageIntent::deserialize(std::string_view json_text)
{
    auto document = support::json::parse(json_text);
    if (!document)
        return std::unexpected(ProtocolError {document.error().text()});
    auto intent = read_intent(*document);
    if (!intent)
        return std::unexpected(located_error(json_text, intent.error()));
    return std::move(*intent);
}

std::expected<ManageIntentList, ProtocolError> read_manage_intents(std::string_view json_text)
{
    auto document = support::json::parse(json_text);
    if (!document)
        return std::unexpected(ProtocolError {document.error().text()});
    if (!document->is_array())
        return std::unexpected(located_error(json_text,
            Located {invalid_type(*document, "a sequence"), document->end_offset()}));
    ManageIntentList intents;
    intents.reserve(document->as_array().size());
    for (const auto& element : document->as_array()) {
        // The element's offsets count from the start of the whole text, so an error in the third
        // intent gets its position in the list's JSON and not within the element.
        auto intent = read_intent(element);
        if (!intent)
            return std::unexpected(located_error(json_text, intent.error()));
        intents.push_back(std::move(*intent));
    }
    return intents;
}

}
