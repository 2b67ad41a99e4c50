#pragma once

#include <string>
#include <string_view>

namespace tessarine::support::utf8 {

bool is_valid(std::string_view);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid(std::string_view);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view cut(std::string_view, size_t max_bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view);
bool is_white_space(char32_t);

// Full Unicode upper-casing in the root locale (so "ß" becomes "SS"). Invalid sequences are
// replaced with U+FFFD.
std::string to_upper(std::string_view);
// Full Unicode lower-casing in the root locale ("ÀB" becomes "àb").
std::string to_lower(std::string_view);

// Upper-cases the first character only (full mapping), leaving the rest as it is.
std::string upper_first(std::string_view);

// The value of a decimal digit of any script ("٣", "۳", "３", "𝟯"), or -1 for any other character.
int decimal_digit(char32_t);

// Decodes one character at offset, advancing it; U+FFFD and one byte for a bad sequence.
char32_t decode(std::string_view, size_t& offset);
void append(std::string&, char32_t);

}
