/*
 * Decides whether a symbol or a number is usable and makes the form in which a symbol is kept. The
 * check and both normalizers trim through the same function, so text that passes the check stays
 * non-empty after normalizing.
 */
#include "routing/symbols.hpp"

#include "support/utf8.hpp"

#include <cmath>

namespace tessarine::routing {

bool is_positive_finite(double value)
{
    return std::isfinite(value) && value > 0.0;
}

static bool is_symbol_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '-'
        || c == '.' || c == '_';
}

bool is_valid_symbol(std::string_view symbol)
{
    auto trimmed = support::utf8::trim(symbol);
    // Padding does not count: 32 letters between spaces pass, 33 letters fail.
    if (trimmed.empty() || trimmed.size() > max_symbol_bytes)
        return false;
    for (char c : trimmed) {
        if (!is_symbol_character(c))
            return false;
    }
    return true;
}

std::string normalize_provider_symbol(std::string_view symbol)
{
    std::string result(support::utf8::trim(symbol));
    for (char& c : result) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string normalize_broker_symbol(std::string_view symbol)
{
    return std::string(support::utf8::trim(symbol));
}

}
