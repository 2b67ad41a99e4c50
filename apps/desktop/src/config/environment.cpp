/*
 * Reads environment variables and turns their text into numbers and yes-or-no answers. parse_u16
 * and parse_i32 take off the sign and leave the digits to parse_magnitude, passing the largest
 * magnitude allowed and the error to report beyond it. Parsing failures come back as values, which
 * to_text puts into words.
 */
#include "config/environment.hpp"

#include "support/utf8.hpp"

#include <cstdlib>
#include <limits>

namespace tessarine::config {

// Copies the value, because the memory getenv points to can change when the environment does.
std::optional<std::string> read_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    std::string text(value);
    if (!support::utf8::is_valid(text))
        return std::nullopt;
    return text;
}

std::string_view to_text(IntegerError error)
{
    switch (error) {
    case IntegerError::Empty: return "cannot parse integer from empty string";
    case IntegerError::InvalidDigit: return "invalid digit found in string";
    case IntegerError::PositiveOverflow: return "number too large to fit in target type";
    case IntegerError::NegativeOverflow: return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

namespace {

// Reads digits into a magnitude; the first fault met while reading left to right is reported.
std::expected<std::uint64_t, IntegerError> parse_magnitude(std::string_view digits, std::uint64_t limit, IntegerError overflow)
{
    // Reached by a lone sign: "+" gives InvalidDigit, while an empty text gives Empty in the
    // callers.
    if (digits.empty())
        return std::unexpected(IntegerError::InvalidDigit);
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected(IntegerError::InvalidDigit);
        // The limit is tested after each digit, so value cannot wrap. For parse_u16, "70000x"
        // reports the overflow before the x is seen, while "7x0000" reports InvalidDigit.
        value = value * 10 + std::uint64_t(c - '0');
        if (value > limit)
            return std::unexpected(overflow);
    }
    return value;
}

}

std::expected<std::uint16_t, IntegerError> parse_u16(std::string_view text)
{
    if (text.empty())
        return std::unexpected(IntegerError::Empty);
    // A '-' is left in place, so "-1" fails as InvalidDigit.
    if (text.front() == '+')
        text.remove_prefix(1);
    auto value = parse_magnitude(text, std::numeric_limits<std::uint16_t>::max(), IntegerError::PositiveOverflow);
    if (!value)
        return std::unexpected(value.error());
    return std::uint16_t(*value);
}

std::expected<std::int32_t, IntegerError> parse_i32(std::string_view text)
{
    if (text.empty())
        return std::unexpected(IntegerError::Empty);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A negative number may reach the magnitude 2147483648, one more than a positive one.
    std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int32_t>::max()) + 1
                                   : std::uint64_t(std::numeric_limits<std::int32_t>::max());
    auto value = parse_magnitude(text, limit, negative ? IntegerError::NegativeOverflow : IntegerError::PositiveOverflow);
    if (!value)
        return std::unexpected(value.error());
    // Negated in 64 bits, since 2147483648 does not fit an int32.
    return negative ? std::int32_t(-std::int64_t(*value)) : std::int32_t(*value);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

bool is_true_word(std::string_view text)
{
    auto lower = ascii_lower(text);
    return lower == "true" || lower == "yes" || lower == "1";
}

bool is_account_id_text(std::string_view text)
{
    // Checks single bytes, so a multi-byte UTF-8 letter is refused.
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}
