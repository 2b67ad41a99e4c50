#include "support/uuid.hpp"

#include "support/crypto.hpp"

namespace tessarine::support {

namespace {

std::optional<Uuid> parse_simple(std::string_view hex)
{
    std::array<std::uint8_t, 16> bytes {};
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_digit_value(hex[2 * i]);
        int lo = hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Uuid(bytes);
}

std::optional<Uuid> parse_hyphenated(std::string_view text)
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    std::string hex;
    hex.reserve(32);
    for (size_t i = 0; i < 36; ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23)
            hex.push_back(text[i]);
    return parse_simple(hex);
}

}

Uuid Uuid::v4()
{
    std::array<std::uint8_t, 16> bytes {};
    random_bytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() == 32)
        return parse_simple(text);
    if (text.size() == 36)
        return parse_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_hyphenated(text.substr(1, 36));
    if (text.size() == 45 && text.starts_with("urn:uuid:"))
        return parse_hyphenated(text.substr(9));
    return std::nullopt;
}

std::string Uuid::to_string() const
{
    std::string hex = to_hex(m_bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-'
        + hex.substr(20);
}

bool Uuid::is_nil() const
{
    for (auto b : m_bytes)
        if (b != 0)
            return false;
    return true;
}

std::string new_uuid_text() { return Uuid::v4().to_string(); }

}
