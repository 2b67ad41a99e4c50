#pragma once

// Reading deployment settings from the process environment, shared by the agent's configuration
// and the message sources' own loaders.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::config {

// The value of a variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_variable(const char* name);

// Why a decimal integer could not be read; text() gives the wording users see.
enum class IntegerError { Empty, InvalidDigit, PositiveOverflow, NegativeOverflow };
std::string_view to_text(IntegerError);

// An optional leading '+' and at least one decimal digit, nothing else.
[[nodiscard]] std::expected<std::uint16_t, IntegerError> parse_u16(std::string_view);

// An optional leading '+' or '-' and at least one decimal digit, nothing else.
[[nodiscard]] std::expected<std::int32_t, IntegerError> parse_i32(std::string_view);

// A-Z become a-z; every other byte stays as it is.
std::string ascii_lower(std::string_view);

// "true", "yes" or "1" in any ASCII letter case, untrimmed.
bool is_true_word(std::string_view);

// Only ASCII letters, ASCII digits, '-' and '_' (an empty text passes).
bool is_account_id_text(std::string_view);

}
