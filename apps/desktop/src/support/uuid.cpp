#include "support/uuid.hpp"

#include "support/crypto.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace tessarine::support {

namespace {

// Bumped in a forked child: a buffer filled before the fork would otherwise hand both processes
// the same identifiers.
std::atomic<unsigned> fork_generation {0};

// Random bytes for identifiers, drawn from the random source a few kilobytes at a time rather than
// sixteen bytes per call. Each thread has its own buffer and every byte is used once.
class RandomBuffer {
public:
    void take(std::span<std::uint8_t> out)
    {
        static const bool registered = [] {
            ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
            return true;
        }();
        (void)registered;
        unsigned generation = fork_generation.load(std::memory_order_relaxed);
        if (generation != m_generation) {
            m_generation = generation;
            m_used = m_bytes.size();
        }
        if (m_bytes.size() - m_used < out.size()) {
            random_bytes(m_bytes);
            m_used = 0;
        }
        std::memcpy(out.data(), m_bytes.data() + m_used, out.size());
        // Used bytes are not left behind where a later dump could find them.
        std::memset(m_bytes.data() + m_used, 0, out.size());
        m_used += out.size();
    }

private:
    std::array<std::uint8_t, 4096> m_bytes {};
    std::size_t m_used = m_bytes.size();
    unsigned m_generation = 0;
};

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
    thread_local RandomBuffer buffer;
    std::array<std::uint8_t, 16> bytes {};
    buffer.take(bytes);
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
    static constexpr char digits[] = "0123456789abcdef";
    // Filled in place: a command's ids are written out a dozen times on its way to the queue.
    std::string text(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            ++at;
        text[at++] = digits[m_bytes[i] >> 4];
        text[at++] = digits[m_bytes[i] & 0x0f];
    }
    return text;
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
