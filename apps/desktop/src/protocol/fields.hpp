#pragma once

// Reading the fields of a record from a JSON object or array in the usual way: members in
// document order, a recognised key given twice refused, required fields checked in field order
// once all members are read, unrecognised members skipped unread.

#include "protocol/reading.hpp"
#include "support/json.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::protocol::reading {

struct Field {
    std::string_view key;
    bool is_required = true;
    // Reads the value into the record; returns the error text, if any.
    std::function<std::optional<std::string>(const support::json::Value&)> read;
    bool seen = false;
};

template<typename T, typename Reader>
Field required(std::string_view key, T& target, Reader reader)
{
    return Field {key, true, [&target, reader](const support::json::Value& v) -> std::optional<std::string> {
                      auto r = reader(v);
                      if (!r)
                          return std::move(r.error());
                      target = std::move(*r);
                      return std::nullopt;
                  }};
}

// Absent when the key is missing or its value is null.
template<typename T, typename Reader>
Field optional(std::string_view key, std::optional<T>& target, Reader reader)
{
    return Field {key, false, [&target, reader](const support::json::Value& v) -> std::optional<std::string> {
                      if (v.is_null()) {
                          target.reset();
                          return std::nullopt;
                      }
                      auto r = reader(v);
                      if (!r)
                          return std::move(r.error());
                      target = std::move(*r);
                      return std::nullopt;
                  }};
}

// Reads the members of an object into fields. Members whose key names no field go to `rest`
// when given (in document order), else they are skipped. On an error in a member, `failed` (when
// given) points at that member.
[[nodiscard]] std::optional<std::string> read_members(const support::json::Object&, std::span<Field>,
    std::vector<const support::json::Member*>* rest = nullptr, const support::json::Member** failed = nullptr);
[[nodiscard]] std::optional<std::string> read_members(const std::vector<const support::json::Member*>&, std::span<Field>);

// Reads array elements into fields in order; every position must be given. Too few elements fail
// with `too_short_expectation`, too many with "N elements in sequence".
[[nodiscard]] std::optional<std::string> read_elements(std::span<const support::json::Value>, std::span<Field>,
    std::string_view too_short_expectation);

}
