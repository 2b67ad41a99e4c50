#pragma once

// Checks shared by command validation and the routing settings: what counts as a usable trading
// symbol and as a usable volume or price.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarine::routing {

// Longest symbol a terminal accepts, in UTF-8 bytes after trimming.
constexpr std::size_t max_symbol_bytes = 32;

// Greater than zero and neither infinite nor NaN.
bool is_positive_finite(double);

// Trimmed of Unicode white space, 1 to 32 bytes of ASCII letters, digits and "#-._". The text
// itself is not changed; only the check trims.
bool is_valid_symbol(std::string_view);

// The stored forms: a provider symbol is trimmed and its ASCII letters upper-cased, a broker
// symbol is only trimmed.
std::string normalize_provider_symbol(std::string_view);
std::string normalize_broker_symbol(std::string_view);

}
