#pragma once

// Shared by the readers of the protocol records: the texts of reading errors and the
// readers of the value types. Every error is one text; where a reader stopped is added by the
// caller that knows the original text.

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessarine::protocol::reading {

template<typename T>
using Read = std::expected<T, std::string>;

// How an offending value is named in error texts: "null", "boolean `true`", "integer `-1`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe(const support::json::Value&);
// A text quoted like a debug print, so that a hostile text cannot break the line it is shown in.
std::string quoted(std::string_view);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(const support::json::Value&, std::string_view expectation);
std::string invalid_value(std::string_view what, std::string_view expectation);
std::string invalid_length(std::size_t n, std::string_view expectation);
// "unknown variant `x`, expected `A` or `B`" / "..., expected one of `A`, `B`, `C`"
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "{n} elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(std::size_t n);

[[nodiscard]] Read<std::string> read_text(const support::json::Value&);
[[nodiscard]] Read<support::Uuid> read_uuid(const support::json::Value&);
[[nodiscard]] Read<support::TimePoint> read_date_time(const support::json::Value&);
[[nodiscard]] Read<double> read_f64(const support::json::Value&);
[[nodiscard]] Read<std::uint64_t> read_u64(const support::json::Value&);
[[nodiscard]] Read<std::uint32_t> read_u32(const support::json::Value&);
[[nodiscard]] Read<std::uint16_t> read_u16(const support::json::Value&);
[[nodiscard]] Read<std::uint8_t> read_u8(const support::json::Value&);
[[nodiscard]] Read<std::int64_t> read_i64(const support::json::Value&);
[[nodiscard]] Read<std::int32_t> read_i32(const support::json::Value&);

// The index of a unit variant given as a name ("BUY") or as a one-member object whose value is
// null or empty ({"BUY":null}).
[[nodiscard]] Read<std::size_t> read_unit_variant(const support::json::Value&, std::span<const std::string_view> names);

// Lenient RFC 3339: "T", "t" or a blank between date and time, an offset of "Z", "z", "UTC" in
// any case or +hh:mm, blanks tolerated before separators, the offset and at the end. Converted
// to UTC. Faults are short texts such as "premature end of input".
[[nodiscard]] Read<support::TimePoint> parse_date_time(std::string_view);

// Why a text is not a UUID in any of the four accepted forms (empty when it is one).
std::string uuid_fault(std::string_view);

}
