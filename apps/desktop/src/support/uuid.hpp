#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::support {

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(std::array<std::uint8_t, 16> bytes) : m_bytes(bytes) {}

    // A random (version 4) UUID.
    static Uuid v4();

    // Reads the four usual forms: 32 hex digits, hyphenated 8-4-4-4-12, the hyphenated form in
    // braces, and "urn:uuid:" followed by the hyphenated form. Hex digits of either case.
    static std::optional<Uuid> parse(std::string_view);

    // 36 lower-case characters, hyphenated.
    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return m_bytes; }
    bool is_nil() const;
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> m_bytes {};
};

std::string new_uuid_text();

}
