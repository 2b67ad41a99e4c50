#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::support {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t>);
std::array<std::uint8_t, 32> sha256(std::string_view);
std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t>);
std::array<std::uint8_t, 48> sha384(std::string_view);

// Bytes from the operating system's secure random source (OpenSSL's DRBG). Aborts if the
// source fails: there is no safe way to go on without it.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(size_t count);

std::string to_hex(std::span<const std::uint8_t>);

// The value of one hex digit of either case, or -1.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Compares in time that does not depend on where the inputs differ.
bool constant_time_equal(std::string_view, std::string_view);

}
