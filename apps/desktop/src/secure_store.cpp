/*
 * Keeps secrets as protected files and reports failures as one error type with a kind. Reading
 * goes from a size check to the file's bytes to unprotect, writing from protect to an atomic
 * replacement, and both refuse data above the protection limit. The token functions put a name
 * check in front, so a source name becomes part of a file name only after it has passed.
 */
#include "secure_store.hpp"

#include "platform/data_protection.hpp"
#include "support/files.hpp"

namespace tessarine::secure_store {

std::string SecureStorageError::text() const
{
    switch (m_kind) {
    case Kind::UnsupportedPlatform:
        return "secure storage is only supported on Windows";
    case Kind::Io:
        return "credential storage I/O failed: " + m_io.message();
    case Kind::Protection:
        return m_detail.empty() ? std::string("data protection failed") : "data protection failed: " + m_detail;
    case Kind::InvalidName:
        return "credential name is not a valid source identifier";
    }
    return {};
}

namespace {

SecureStorageError from_protection(const platform::data_protection::Error& error)
{
    // Kept apart from other failures, so a caller can tell a platform without protection from data
    // that could not be protected or read back.
    if (error.kind == platform::data_protection::Error::Kind::Unavailable)
        return SecureStorageError::unsupported_platform();
    return SecureStorageError::protection(error.detail);
}

std::string source_token_file(std::string_view source_name)
{
    return "source-" + std::string(source_name) + "-token.bin";
}

}

Result<std::optional<support::SecretBytes>> read(const std::filesystem::path& folder, std::string_view name)
{
    auto path = folder / name;
    // Checked before reading, so a huge file is never loaded.
    auto size = support::files::file_size_if_present(path);
    if (!size)
        return std::unexpected(SecureStorageError::io(size.error()));
    // The inner optional is empty when there is no file; that case passes on to the read below,
    // which returns nothing.
    if (*size && **size > max_protected_bytes)
        return std::unexpected(SecureStorageError::protection());
    auto blob = support::files::read_file_if_present(path);
    if (!blob)
        return std::unexpected(SecureStorageError::io(blob.error()));
    if (!*blob)
        return std::optional<support::SecretBytes>();
    // The file may have grown since its size was asked, so the limit is applied again to the bytes
    // actually read.
    if ((*blob)->size() > max_protected_bytes)
        return std::unexpected(SecureStorageError::protection());
    auto plain = platform::data_protection::unprotect(**blob);
    if (!plain)
        return std::unexpected(from_protection(plain.error()));
    return std::optional<support::SecretBytes>(std::move(*plain));
}

Result<void> write(const std::filesystem::path& folder, std::string_view name, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > max_protected_bytes)
        return std::unexpected(SecureStorageError::protection());
    // Protected before the file is touched, so a failure here leaves an earlier secret in place.
    auto blob = platform::data_protection::protect(bytes);
    if (!blob)
        return std::unexpected(from_protection(blob.error()));
    // Mode 0600 lets only the file's owner read and write it.
    auto written = support::files::write_file_atomically(folder / name, *blob, {.mode = 0600});
    if (!written)
        return std::unexpected(SecureStorageError::io(written.error()));
    return {};
}

Result<void> remove(const std::filesystem::path& folder, std::string_view name)
{
    std::error_code ec;
    // This overload returns false and leaves ec clear when the file does not exist, which is why a
    // missing file counts as success.
    std::filesystem::remove(folder / name, ec);
    if (ec)
        return std::unexpected(SecureStorageError::io(ec));
    return {};
}

bool is_valid_source_name(std::string_view source_name)
{
    if (source_name.empty())
        return false;
    for (char c : source_name) {
        // Dots and slashes are refused along with the rest, so a name cannot lead out of the
        // folder: "my-source" passes, "../x" does not.
        if (!((c >= 'a' && c <= 'z') || c == '-'))
            return false;
    }
    return true;
}

Result<std::optional<support::SecretBytes>> read_source_token(const std::filesystem::path& folder, std::string_view source_name)
{
    if (!is_valid_source_name(source_name))
        return std::unexpected(SecureStorageError::invalid_name());
    return read(folder, source_token_file(source_name));
}

Result<void> write_source_token(const std::filesystem::path& folder, std::string_view source_name, std::span<const std::uint8_t> bytes)
{
    if (!is_valid_source_name(source_name))
        return std::unexpected(SecureStorageError::invalid_name());
    return write(folder, source_token_file(source_name), bytes);
}

Result<void> delete_source_token(const std::filesystem::path& folder, std::string_view source_name)
{
    if (!is_valid_source_name(source_name))
        return std::unexpected(SecureStorageError::invalid_name());
    return remove(folder, source_token_file(source_name));
}

}
