/*
 * Holds the value readers that field tables are built from, and the functions that word their
 * errors. A reader first tests the kind of the JSON value, giving "invalid type", and then its
 * content, giving "invalid value" or a more specific text; it adds no position, which is left to
 * its callers. Date-times are scanned from left to right by a small cursor class, and checks that
 * need the whole date wait until the syntax has passed. UUIDs are parsed first and examined again
 * only to explain a refusal.
 */
#include "protocol/reading.hpp"

#include <fmt/format.h>

#include <limits>

namespace tessarine::protocol::reading {

using support::json::Kind;
using support::json::Value;

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    // Going through unsigned char keeps bytes from 0x80 up out of the control range tested below,
    // so UTF-8 text is copied through unchanged. With a signed char they would be negative and
    // count as below 0x20.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string describe(const Value& value)
{
    switch (value.kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
        return fmt::format("integer `{}`", value.as_u64());
    case Kind::I64:
        return fmt::format("integer `{}`", value.as_i64());
    case Kind::F64:
        return "floating point `" + support::json::plain_decimal(value.as_f64()) + "`";
    case Kind::String:
        return "string " + quoted(value.as_string());
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    // Reached only for a kind outside the cases above; it gives the function a result on every
    // path.
    return "value";
}

std::string missing_field(std::string_view key)
{
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key)
{
    return fmt::format("duplicate field `{}`", key);
}

std::string invalid_type(const Value& value, std::string_view expectation)
{
    return fmt::format("invalid type: {}, expected {}", describe(value), expectation);
}

std::string invalid_value(std::string_view what, std::string_view expectation)
{
    return fmt::format("invalid value: {}, expected {}", what, expectation);
}

std::string invalid_length(std::size_t n, std::string_view expectation)
{
    return fmt::format("invalid length {}, expected {}", n, expectation);
}

std::string elements_in_sequence(std::size_t n)
{
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names)
{
    std::string out = fmt::format("unknown variant `{}`, expected ", text);
    // Two names read "expected `A` or `B`"; any other number reads "expected one of `A`, `B`,
    // `C`".
    if (names.size() == 2) {
        out += fmt::format("`{}` or `{}`", names[0], names[1]);
        return out;
    }
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Read<std::string> read_text(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.as_string();
}

Read<support::Uuid> read_uuid(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a formatted UUID string"));
    if (auto uuid = support::Uuid::parse(value.as_string()))
        return *uuid;
    // The parse gives no reason for refusing, so uuid_fault goes over the text again to find one.
    return std::unexpected("UUID parsing failed: " + uuid_fault(value.as_string()));
}

Read<support::TimePoint> read_date_time(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "an RFC 3339 formatted date and time string"));
    return parse_date_time(value.as_string());
}

Read<double> read_f64(const Value& value)
{
    if (!value.is_number())
        return std::unexpected(invalid_type(value, "f64"));
    return value.to_double();
}

namespace {

// An integer of type T from a JSON integer; `word` names T in error texts.
template<typename T>
Read<T> read_integer(const Value& value, std::string_view word)
{
    if (value.kind() == Kind::U64) {
        std::uint64_t n = value.as_u64();
        // Comparing as 64-bit unsigned avoids narrowing before the check. For eight bits, 255
        // passes, while 256 gives "invalid value: integer `256`, expected u8".
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(describe(value), word));
        return static_cast<T>(n);
    }
    if (value.kind() == Kind::I64) {
        std::int64_t n = value.as_i64();
        // An unsigned target refuses this kind whatever the number, which relies on non-negative
        // integers arriving as U64.
        if constexpr (std::is_unsigned_v<T>) {
            return std::unexpected(invalid_value(describe(value), word));
        } else {
            // Only the lower bound is tested, on the same understanding that this kind holds
            // negative numbers. For 32 bits, -2147483648 passes and -2147483649 is refused.
            if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                return std::unexpected(invalid_value(describe(value), word));
            return static_cast<T>(n);
        }
    }
    // Floating point numbers end here too, so 2.0 held as F64 is a wrong type for an integer and
    // is not converted.
    return std::unexpected(invalid_type(value, word));
}

}

Read<std::uint64_t> read_u64(const Value& value)
{
    return read_integer<std::uint64_t>(value, "u64");
}

Read<std::uint32_t> read_u32(const Value& value)
{
    return read_integer<std::uint32_t>(value, "u32");
}

Read<std::uint16_t> read_u16(const Value& value)
{
    return read_integer<std::uint16_t>(value, "u16");
}

Read<std::uint8_t> read_u8(const Value& value)
{
    return read_integer<std::uint8_t>(value, "u8");
}

Read<std::int64_t> read_i64(const Value& value)
{
    return read_integer<std::int64_t>(value, "i64");
}

Read<std::int32_t> read_i32(const Value& value)
{
    return read_integer<std::int32_t>(value, "i32");
}

Read<std::size_t> read_unit_variant(const Value& value, std::span<const std::string_view> names)
{
    // Names are compared exactly, including case. The position returned is the caller's key to its
    // own enum, so the order of names is part of the contract.
    auto index_of = [&](const std::string& name) -> Read<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return i;
        }
        return std::unexpected(unknown_variant(name, names));
    };
    if (value.is_string())
        return index_of(value.as_string());
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "string or map"));
    const auto& members = value.as_object();
    // The variant may be given as "A", {"A":null} or {"A":{}}. An empty object or one with two
    // keys names no single variant.
    if (members.size() != 1)
        return std::unexpected(invalid_value("map", "map with a single key"));
    // The name is resolved before its value is checked, so an unknown name is reported even when
    // the value is wrong as well.
    auto index = index_of(members[0].key);
    if (!index)
        return index;
    const Value& unit = members[0].value;
    if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty()))
        return std::unexpected(invalid_type(unit, "unit"));
    return index;
}

// Date-times.

namespace {

// A number outside its own fixed limits, such as month 13, gives out_of_range, and so does an
// instant the clock cannot hold. Parts that are fine alone but not together, such as 30 February,
// give impossible.
constexpr std::string_view out_of_range = "input is out of range";
constexpr std::string_view impossible = "no possible date and time matching input";
constexpr std::string_view not_enough = "input is not enough for unique date and time";
constexpr std::string_view invalid_characters = "input contains invalid characters";
constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view too_long = "trailing input";

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A cursor over the text that moves forward only. It keeps a view, so the text must outlive it.
// peek() and advance() do not check for the end: callers test at_end() first and advance only over
// characters they have seen.
class DateTimeScanner {
public:
    explicit DateTimeScanner(std::string_view text) : m_text(text) {}

    void skip_spaces()
    {
        while (m_at < m_text.size() && is_space(m_text[m_at]))
            ++m_at;
    }
    bool at_end() const { return m_at >= m_text.size(); }
    char peek() const { return m_text[m_at]; }
    void advance(std::size_t n = 1) { m_at += n; }
    std::string_view rest() const { return m_text.substr(m_at); }

    // min_digits to max_digits decimal digits.
    Read<int> number(std::size_t min_digits, std::size_t max_digits)
    {
        std::size_t count = 0;
        int value = 0;
        // Digits past max_digits stay in place for the next step. In "20245-01" the year takes
        // 2024, and the literal '-' that follows then fails on the 5.
        while (count < max_digits && !at_end() && is_digit(peek())) {
            value = value * 10 + (peek() - '0');
            advance();
            ++count;
        }
        // Running out of text and meeting a wrong character are told apart: for a year, "202" is a
        // premature end and "202x" has invalid characters.
        if (count < min_digits)
            return std::unexpected(std::string(at_end() ? too_short : invalid_characters));
        return value;
    }

    Read<void> literal(char expected)
    {
        // Spaces are allowed before a separator but not after it, since number() skips none: "2024
        // -01" goes on, "2024- 01" fails.
        skip_spaces();
        if (at_end())
            return std::unexpected(std::string(too_short));
        if (peek() != expected)
            return std::unexpected(std::string(invalid_characters));
        advance();
        return {};
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

bool is_leap(long long year)
{
    // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}

Read<support::TimePoint> parse_date_time(std::string_view text)
{
    DateTimeScanner scan(text);
    auto fail_with = [](std::string_view fault) { return std::unexpected(std::string(fault)); };

    auto year = scan.number(4, 4);
    if (!year)
        return std::unexpected(year.error());
    if (auto r = scan.literal('-'); !r)
        return std::unexpected(r.error());
    auto month = scan.number(1, 2);
    if (!month)
        return std::unexpected(month.error());
    if (auto r = scan.literal('-'); !r)
        return std::unexpected(r.error());
    auto day = scan.number(1, 2);
    if (!day)
        return std::unexpected(day.error());
    // This coarse check stops at 31 because the month's own length is tested last. It also keeps
    // the later month_days lookup within its twelve entries.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31)
        return fail_with(out_of_range);

    // A complete date without a time gets its own message, unlike text that breaks off inside a
    // part.
    if (scan.at_end())
        return fail_with(not_enough);
    char separator = scan.peek();
    if (separator != 'T' && separator != 't' && separator != ' ')
        return fail_with(invalid_characters);
    scan.advance();

    auto hour = scan.number(1, 2);
    if (!hour)
        return std::unexpected(hour.error());
    if (auto r = scan.literal(':'); !r)
        return std::unexpected(r.error());
    auto minute = scan.number(1, 2);
    if (!minute)
        return std::unexpected(minute.error());
    if (auto r = scan.literal(':'); !r)
        return std::unexpected(r.error());
    auto second = scan.number(1, 2);
    if (!second)
        return std::unexpected(second.error());
    // Second 60 passes here on purpose of the error text: it is refused further down as impossible
    // and not as out of range.
    if (*hour > 23 || *minute > 59 || *second > 60)
        return fail_with(out_of_range);

    long long nanoseconds = 0;
    if (!scan.at_end() && scan.peek() == '.') {
        scan.advance();
        if (scan.at_end())
            return fail_with(too_short);
        if (!is_digit(scan.peek()))
            return fail_with(invalid_characters);
        // scale counts the digits kept, and the loop after it pads them to nine. ".25" gives 25,
        // then seven more tens, so 250000000 nanoseconds. Digits after the ninth are passed over,
        // which cuts the fraction off without rounding.
        int scale = 0;
        while (!scan.at_end() && is_digit(scan.peek())) {
            if (scale < 9) {
                nanoseconds = nanoseconds * 10 + (scan.peek() - '0');
                ++scale;
            }
            scan.advance();
        }
        for (; scale < 9; ++scale)
            nanoseconds *= 10;
    }

    // Spaces may stand before the offset. The end check that follows is what makes rest[0] valid.
    scan.skip_spaces();
    if (scan.at_end())
        return fail_with(too_short);
    long long offset_seconds = 0;
    std::string_view rest = scan.rest();
    if (rest[0] == 'Z' || rest[0] == 'z') {
        scan.advance();
    } else if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'T' || rest[1] == 't')
        && (rest[2] == 'C' || rest[2] == 'c')) {
        scan.advance(3);
    } else if (rest[0] == '+' || rest[0] == '-') {
        bool negative = rest[0] == '-';
        scan.advance();
        // Both offset numbers need exactly two digits, and the colon between them may be left out:
        // "+05:30" and "+0530" both give 19800 seconds, "+5:30" fails.
        auto hours = scan.number(2, 2);
        if (!hours)
            return std::unexpected(hours.error());
        if (!scan.at_end() && scan.peek() == ':')
            scan.advance();
        auto minutes = scan.number(2, 2);
        if (!minutes)
            return std::unexpected(minutes.error());
        if (*hours >= 24 || *minutes >= 60)
            return fail_with(out_of_range);
        offset_seconds = (*hours * 3600LL + *minutes * 60LL) * (negative ? -1 : 1);
    } else {
        return fail_with(invalid_characters);
    }
    scan.skip_spaces();
    if (!scan.at_end())
        return fail_with(too_long);

    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets its extra day only here, after the whole text has been scanned, so a syntax
    // error later in the text is reported before an impossible day.
    int days_in_month = month_days[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
    // No leap seconds are kept: a 60th second names no instant this system can hold.
    if (*day > days_in_month || *second == 60)
        return fail_with(impossible);

    // The offset is subtracted because local time runs ahead of UTC by that much: 12:00 at +05:30
    // is 06:30 UTC. A negative offset therefore adds.
    long long seconds = support::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day))
            * 86400LL
        + *hour * 3600LL + *minute * 60LL + *second - offset_seconds;
    // The nanosecond clock spans about 292 years either side of 1970.
    auto time = support::time_from_seconds(seconds, nanoseconds);
    if (!time)
        return fail_with(out_of_range);
    return *time;
}

// UUIDs.

std::string uuid_fault(std::string_view text)
{
    // A readable UUID has no fault, so the result is empty.
    if (support::Uuid::parse(text))
        return {};
    std::string_view body = text;
    // Counts the characters taken off the front, so that positions in the error refer to the full
    // text.
    std::size_t shift = 0;
    if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
        shift = 9;
    } else if (body.starts_with("{")) {
        // The length reported for this form covers the opening brace as well.
        if (!body.ends_with("}") || body.size() < 2)
            return fmt::format("invalid length: expected length 38 for braced format, found {}", text.size());
        body = body.substr(1, body.size() - 2);
        shift = 1;
    }
    auto is_hex = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // Characters are checked before any length, so a stray letter wins over a wrong size.
    // Positions count from 1: the g in "{12g" with a closing brace is at index 2, plus shift 1,
    // plus 1, so 4.
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (!is_hex(c) && c != '-') {
            // The loop goes byte by byte, and one byte of a multi-byte character is not valid text
            // alone, so words are shown in its place.
            std::string shown = static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("non-ASCII byte");
            return fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                               "[0-9a-fA-F-], found `{}` at {}",
                shown, i + shift + 1);
        }
    }
    if (body.find('-') == std::string_view::npos)
        return fmt::format("invalid length: expected length 32 for simple format, found {}", body.size());
    static constexpr std::size_t group_lengths[] = {8, 4, 4, 4, 12};
    // Hyphens separate groups, so there is one group more than hyphens. Requiring five here also
    // keeps the index into group_lengths in bounds in the loop below.
    std::size_t groups = 1;
    for (char c : body)
        groups += c == '-' ? 1 : 0;
    if (groups != 5)
        return fmt::format("invalid group count: expected 5, found {}", groups);
    std::size_t group = 0, length = 0;
    // The loop runs one step past the last character, so the final group, which has no hyphen
    // after it, is measured too. Groups are numbered from 0: a first group of seven digits gives
    // "group 0: expected 8, found 7".
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || body[i] == '-') {
            if (length != group_lengths[group])
                return fmt::format("invalid group length in group {}: expected {}, found {}", group, group_lengths[group], length);
            ++group;
            length = 0;
        } else {
            ++length;
        }
    }
    return fmt::format("invalid length: expected length 36 for hyphenated format, found {}", body.size());
}

}
