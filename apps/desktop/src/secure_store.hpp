#pragma once

// Small secrets on disk, one protected file per name in a folder. Each file holds exactly the
// blob of the platform's data protection for the current user (platform/data_protection.hpp).

#include "support/crypto.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tessarine::secure_store {

class SecureStorageError {
public:
    enum class Kind { UnsupportedPlatform, Io, Protection, InvalidName };

    static SecureStorageError unsupported_platform() { return SecureStorageError(Kind::UnsupportedPlatform); }
    static SecureStorageError io(std::error_code code) { return SecureStorageError(Kind::Io, code); }
    // detail says why, for the user; it never holds secret bytes.
    static SecureStorageError protection(std::string detail = {})
    {
        SecureStorageError error(Kind::Protection);
        error.m_detail = std::move(detail);
        return error;
    }
    static SecureStorageError invalid_name() { return SecureStorageError(Kind::InvalidName); }

    Kind kind() const { return m_kind; }
    // The I/O error of an Io failure.
    const std::error_code& io_error() const { return m_io; }
    std::string text() const;

private:
    explicit SecureStorageError(Kind kind, std::error_code io = {}) : m_kind(kind), m_io(io) {}
    Kind m_kind;
    std::error_code m_io;
    std::string m_detail;
};

template<typename T>
using Result = std::expected<T, SecureStorageError>;

// Platform data protection takes a 32-bit length.
inline constexpr std::uintmax_t max_protected_bytes = 0xFFFF'FFFFu;

// The unprotected bytes, or nothing when folder/name does not exist.
[[nodiscard]] Result<std::optional<support::SecretBytes>> read(const std::filesystem::path& folder, std::string_view name);
// Protects the bytes and replaces folder/name with them through name + ".tmp". The folder must exist.
[[nodiscard]] Result<void> write(const std::filesystem::path& folder, std::string_view name, std::span<const std::uint8_t> bytes);
// Removes folder/name; a missing file is success.
[[nodiscard]] Result<void> remove(const std::filesystem::path& folder, std::string_view name);

// A message source's token, kept as "source-" + source name + "-token.bin". The source name must
// be lower-case letters a to z and "-"; any other name touches no file.
bool is_valid_source_name(std::string_view source_name);
[[nodiscard]] Result<std::optional<support::SecretBytes>> read_source_token(const std::filesystem::path& folder, std::string_view source_name);
[[nodiscard]] Result<void> write_source_token(const std::filesystem::path& folder, std::string_view source_name, std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<void> delete_source_token(const std::filesystem::path& folder, std::string_view source_name);

}
