/*
 * Matches parsed JSON members or elements to a caller's table of fields and runs each field's
 * reader, which stores the value in the caller's record. The first error ends the read, leaving
 * earlier fields already written. The seen flags carry the state between members and are not reset
 * here, so each read needs a fresh table; a reused one would report its keys as duplicates.
 */
#include "protocol/fields.hpp"

namespace tessarine::protocol::reading {

using support::json::Member;
using support::json::Value;

namespace {

// One member: its error, if any. Sets `matched` when the key names a field.
std::optional<std::string> read_member(const Member& member, std::span<Field> fields, bool& matched)
{
    matched = false;
    for (auto& field : fields) {
        if (field.key != member.key)
            continue;
        matched = true;
        if (field.seen)
            return duplicate_field(field.key);
        field.seen = true;
        return field.read(member.value);
    }
    return std::nullopt;
}

std::optional<std::string> first_missing(std::span<Field> fields)
{
    for (const auto& field : fields) {
        if (field.is_required && !field.seen)
            return missing_field(field.key);
    }
    return std::nullopt;
}

}

std::optional<std::string> read_members(const support::json::Object& members, std::span<Field> fields,
    std::vector<const Member*>* rest, const Member** failed)
{
    for (const auto& member : members) {
        bool matched = false;
        if (auto error = read_member(member, fields, matched)) {
            // The pointer is left as it was for a missing field, so a caller that starts it at
            // null can tell the two failures apart.
            if (failed)
                *failed = &member;
            return error;
        }
        if (!matched && rest)
            rest->push_back(&member);
    }
    return first_missing(fields);
}

std::optional<std::string> read_members(const std::vector<const Member*>& members, std::span<Field> fields)
{
    for (const auto* member : members) {
        bool matched = false;
        if (auto error = read_member(*member, fields, matched))
            return error;
    }
    return first_missing(fields);
}

std::optional<std::string> read_elements(std::span<const Value> elements, std::span<Field> fields,
    std::string_view too_short_expectation)
{
    // Elements are read before the count is judged, so a bad value wins over a wrong length. Five
    // good elements for four fields give "invalid length 5, expected 4 elements in sequence".
    std::size_t count = std::min(elements.size(), fields.size());
    for (std::size_t i = 0; i < count; ++i) {
        fields[i].seen = true;
        if (auto error = fields[i].read(elements[i]))
            return error;
    }
    if (elements.size() < fields.size())
        return invalid_length(elements.size(), too_short_expectation);
    if (elements.size() > fields.size())
        return invalid_length(elements.size(), elements_in_sequence(fields.size()));
    return std::nullopt;
}

}
