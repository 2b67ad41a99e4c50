#pragma once

// The one reading rule of every window request record. A record is either a JSON object, read by
// key, or a JSON array, read by position:
//  - object form: where a key repeats, its last value counts; the keys are visited in ascending
//    byte order of their names, unknown keys are skipped whatever they hold, and the first value
//    of the wrong type ends the reading; then the first required field not met, in declaration
//    order, is refused;
//  - array form: element i is field i; the array may stop early only where every field behind
//    its end has a default; a longer array than the record has fields is refused.
// Readers check shape and type only; the commands check values.

#include "protocol/reading.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::app::request {

template<typename T>
using Read = protocol::reading::Read<T>;

enum class Presence : std::uint8_t {
    Required,         // must be given; null only where the type itself allows it
    Optional,         // may be absent or null (none); keeps its position in the array form
    Defaulted,        // may be absent (the record's initial value); null is refused
    OptionalDefaulted // may be absent or null (none), and may be left off the end of an array
};

struct FieldSpec {
    std::string_view key;
    Presence presence = Presence::Required;
    // The field's complaints name the field and never quote the value (sign-in codes, tokens).
    bool secret = false;
    // Reads a value that is not a null accepted as none into the record; answers the complaint.
    std::function<std::optional<std::string>(const support::json::Value&)> read;
    // Sets the field to none (optional fields only).
    std::function<void()> clear;
};

// Reads a value into the fields of a record named `name` (the expectation text is
// "struct " + name).
[[nodiscard]] Read<void> read_record(const support::json::Value&, std::string_view name, std::span<FieldSpec> fields);

// The types of fields.
[[nodiscard]] Read<std::string> text(const support::json::Value&);
[[nodiscard]] Read<bool> boolean(const support::json::Value&);
[[nodiscard]] Read<double> number(const support::json::Value&);
// A JSON integer in the signed 64-bit range; a number written with a fraction or an exponent is
// refused as a floating point even when its value is whole.
[[nodiscard]] Read<std::int64_t> integer(const support::json::Value&);

template<typename Reader>
auto list_of(Reader reader)
{
    using Element = typename std::invoke_result_t<Reader&, const support::json::Value&>::value_type;
    return [reader](const support::json::Value& value) -> Read<std::vector<Element>> {
        if (!value.is_array())
            return std::unexpected(protocol::reading::invalid_type(value, "a sequence"));
        std::vector<Element> items;
        items.reserve(value.as_array().size());
        for (const auto& element : value.as_array()) {
            auto item = reader(element);
            if (!item)
                return std::unexpected(std::move(item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    };
}

namespace detail {

template<typename T, typename Reader>
std::function<std::optional<std::string>(const support::json::Value&)> into(T& target, Reader reader)
{
    return [&target, reader](const support::json::Value& value) -> std::optional<std::string> {
        auto read = reader(value);
        if (!read)
            return std::move(read.error());
        target = std::move(*read);
        return std::nullopt;
    };
}

}

template<typename T, typename Reader>
FieldSpec required(std::string_view key, T& target, Reader reader)
{
    return FieldSpec {key, Presence::Required, false, detail::into(target, reader), {}};
}

template<typename T, typename Reader>
FieldSpec optional(std::string_view key, std::optional<T>& target, Reader reader)
{
    return FieldSpec {key, Presence::Optional, false, detail::into(target, reader), [&target] { target.reset(); }};
}

// The record's initial value of `target` is the default.
template<typename T, typename Reader>
FieldSpec defaulted(std::string_view key, T& target, Reader reader)
{
    return FieldSpec {key, Presence::Defaulted, false, detail::into(target, reader), {}};
}

template<typename T, typename Reader>
FieldSpec optional_defaulted(std::string_view key, std::optional<T>& target, Reader reader)
{
    return FieldSpec {key, Presence::OptionalDefaulted, false, detail::into(target, reader), [&target] { target.reset(); }};
}

inline FieldSpec secret(FieldSpec field)
{
    field.secret = true;
    return field;
}

// "struct Name with N elements" ("element" for one).
std::string array_expectation(std::string_view name, std::size_t fields);

}
