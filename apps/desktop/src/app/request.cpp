/*
 * Fills a record from JSON with the help of a table of FieldSpec entries, whose read and clear
 * functions write straight into the record. read_record chooses the object or the array form, and
 * both pass their values through read_field, which holds the rules for null and for secrets. The
 * first complaint stops the reading, but fields read before it have already been written, so a
 * caller must drop the record on error.
 */
#include "app/request.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessarine::app::request {

namespace json = support::json;
namespace reading = protocol::reading;

namespace {

// The kind of a value without its content, for complaints that must not quote it.
std::string_view kind_word(const json::Value& value)
{
    switch (value.kind()) {
    case json::Kind::Null:
        return "null";
    case json::Kind::Bool:
        return "boolean";
    case json::Kind::U64:
    case json::Kind::I64:
        return "integer";
    case json::Kind::F64:
        return "floating point";
    case json::Kind::String:
        return "string";
    case json::Kind::Array:
        return "sequence";
    case json::Kind::Object:
        return "map";
    }
    return "value";
}

std::optional<std::string> read_field(const FieldSpec& field, const json::Value& value)
{
    // Null means none only for a field that has a clear function and is not Defaulted. Otherwise
    // it goes to the field's reader, which decides by type: boolean, for one, refuses it.
    if (value.is_null() && field.clear && field.presence != Presence::Defaulted) {
        field.clear();
        return std::nullopt;
    }
    auto complaint = field.read(value);
    if (complaint && field.secret) {
        // Keep the expectation, drop the quoted value.
        auto expected = complaint->rfind(", expected ");
        // A number given for the secret `pairingCode`, with a complaint ending in ", expected a
        // string", yields "invalid type for field `pairingCode`: integer, expected a string". The
        // search runs from the end because the quoted value may itself contain ", expected ".
        return fmt::format("invalid type for field `{}`: {}{}", field.key, kind_word(value),
            expected == std::string::npos ? std::string_view() : std::string_view(*complaint).substr(expected));
    }
    return complaint;
}

bool may_be_left_off(const FieldSpec& field)
{
    return field.presence == Presence::Defaulted || field.presence == Presence::OptionalDefaulted;
}

Read<void> read_object(const json::Object& members, std::span<FieldSpec> fields)
{
    // The last value of a repeated key counts.
    std::vector<const json::Member*> last;
    last.reserve(members.size());
    for (const auto& member : members) {
        // A repeated key redirects its existing entry: for {"days": "x", "days": 7} only the 7 is
        // read, and the wrong type of the first value raises no complaint.
        auto same = std::find_if(last.begin(), last.end(), [&](const json::Member* m) { return m->key == member.key; });
        if (same != last.end())
            *same = &member;
        else
            last.push_back(&member);
    }
    // Sorting makes the first complaint independent of the order in which the sender wrote the
    // keys.
    std::sort(last.begin(), last.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });

    std::vector<bool> met(fields.size(), false);
    for (const auto* member : last) {
        auto field = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.key == member->key; });
        if (field == fields.end())
            continue;
        if (auto complaint = read_field(*field, member->value))
            return std::unexpected(std::move(*complaint));
        met[std::size_t(field - fields.begin())] = true;
    }
    // Runs only after all given values have read, so a wrong type is reported before a missing
    // field. An absent field with a clear function is set to none; one without keeps the record's
    // initial value.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (met[i])
            continue;
        if (fields[i].presence == Presence::Required)
            return std::unexpected(reading::missing_field(fields[i].key));
        if (fields[i].clear)
            fields[i].clear();
    }
    return {};
}

Read<void> read_array(const json::Array& elements, std::string_view name, std::span<FieldSpec> fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < elements.size()) {
            if (auto complaint = read_field(fields[i], elements[i]))
                return std::unexpected(std::move(*complaint));
            continue;
        }
        // With the five fields of RoutingDestinationRequest, an array of three passes, as the last
        // two may be left off. An array of two stops at i = 2, the required `enabled`, and is
        // refused with length 2.
        if (!may_be_left_off(fields[i]))
            return std::unexpected(reading::invalid_length(i, array_expectation(name, fields.size())));
        if (fields[i].clear)
            fields[i].clear();
    }
    // Checked last, so a wrong type among the expected elements is reported before the excess
    // length.
    if (elements.size() > fields.size())
        return std::unexpected(reading::invalid_length(elements.size(), "fewer elements in array"));
    return {};
}

}

std::string array_expectation(std::string_view name, std::size_t fields)
{
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

Read<void> read_record(const json::Value& value, std::string_view name, std::span<FieldSpec> fields)
{
    if (value.is_object())
        return read_object(value.as_object(), fields);
    if (value.is_array())
        return read_array(value.as_array(), name, fields);
    return std::unexpected(reading::invalid_type(value, fmt::format("struct {}", name)));
}

Read<std::string> text(const json::Value& value)
{
    return reading::read_text(value);
}

// Strict: 0, 1 and "true" are not converted.
Read<bool> boolean(const json::Value& value)
{
    if (!value.is_bool())
        return std::unexpected(reading::invalid_type(value, "a boolean"));
    return value.as_bool();
}

Read<double> number(const json::Value& value)
{
    return reading::read_f64(value);
}

Read<std::int64_t> integer(const json::Value& value)
{
    return reading::read_i64(value);
}

}
