#include "support/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace tessarine::support::utf8 {

char32_t decode(std::string_view text, size_t& offset)
{
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    offset = static_cast<size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append(std::string& out, char32_t c)
{
    uint8_t buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), error);
    if (error) {
        append(out, U'\uFFFD');
        return;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

bool is_valid(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        int32_t at = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
        if (c < 0)
            return false;
        i = static_cast<size_t>(at);
    }
    return true;
}

std::string_view cut(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that crosses the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

int decimal_digit(char32_t c)
{
    auto code = static_cast<UChar32>(c);
    return u_charType(code) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(code) : -1;
}

std::string_view trim(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(decode(text, next)))
            break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t next = start;
        if (!is_white_space(decode(text, next)) || next != end)
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping in the root locale through UTF-16; the text unchanged if ICU fails.
std::string map_case(std::string_view text, CaseMapping mapping)
{
    if (text.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    std::vector<UChar> utf16(text.size() + 1);
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length16, text.data(),
        static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return std::string(text);

    std::vector<UChar> mapped(static_cast<size_t>(length16) * 3 + 8);
    status = U_ZERO_ERROR;
    int32_t mapped_length = mapping(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(), length16, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        mapped.resize(static_cast<size_t>(mapped_length) + 1);
        status = U_ZERO_ERROR;
        mapped_length = mapping(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(), length16, "", &status);
    }
    if (U_FAILURE(status))
        return std::string(text);

    std::string out(static_cast<size_t>(mapped_length) * 3 + 4, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, mapped.data(), mapped_length, &status);
    if (U_FAILURE(status))
        return std::string(text);
    out.resize(static_cast<size_t>(out_length));
    return out;
}

}

std::string to_valid(std::string_view text)
{
    if (is_valid(text))
        return std::string(text);
    std::string repaired;
    repaired.reserve(text.size() + 8);
    for (std::size_t offset = 0; offset < text.size();)
        append(repaired, decode(text, offset));
    return repaired;
}

std::string to_upper(std::string_view text)
{
    return map_case(text, u_strToUpper);
}

std::string to_lower(std::string_view text)
{
    return map_case(text, u_strToLower);
}

std::string upper_first(std::string_view text)
{
    if (text.empty())
        return {};
    size_t next = 0;
    decode(text, next);
    return to_upper(text.substr(0, next)) + std::string(text.substr(next));
}

}
