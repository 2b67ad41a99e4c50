#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::support {

using Bytes = std::vector<std::uint8_t>;

// Only where a format asks for it (name-based UUIDs): SHA-1 protects nothing.
std::array<std::uint8_t, 20> sha1(std::string_view);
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

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_zero(void* data, size_t size);
// Overwrites a text's whole buffer, then empties it: for a secret before it is released or replaced.
void secure_zero(std::string& secret);

// Bytes of a secret (a key, a seed, a decrypted credential): its whole allocation is overwritten
// with zeros when it is released. Move-only, so no stray copy outlives it.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : m_bytes(size) {}
    explicit SecretBytes(Bytes&& bytes) : m_bytes(std::move(bytes)) {}
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::span<const std::uint8_t> view() const { return m_bytes; }
    std::span<std::uint8_t> span() { return m_bytes; }
    // Shortens without reallocating, so the cut-off bytes are still wiped later.
    void truncate(size_t size) { if (size < m_bytes.size()) m_bytes.resize(size); }

    void wipe()
    {
        if (m_bytes.capacity() != 0)
            secure_zero(m_bytes.data(), m_bytes.capacity());
        m_bytes.clear();
        m_bytes.shrink_to_fit();
    }

private:
    Bytes m_bytes;
};

// Compares in time that does not depend on where the inputs differ.
bool constant_time_equal(std::string_view, std::string_view);

}
