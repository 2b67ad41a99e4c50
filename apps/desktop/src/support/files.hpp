#pragma once

// Whole-file reads and writes that never leave a half-written file behind.

#include "support/crypto.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <sys/types.h>
#include <system_error>

namespace tessarine::support::files {

struct AtomicWriteOptions {
    // Permission bits of a newly made file (before the umask).
    mode_t mode = 0644;
    // When false an existing file is kept and the write fails with `file_exists`.
    bool replace_existing = true;
};

// Writes path + ".tmp" (created or truncated), flushes it to disk, then moves it over path and
// flushes the folder, so a crash leaves either the old file or the new one. On a failure path
// itself is untouched; a leftover temporary file is overwritten by the next write.
[[nodiscard]] Result<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, AtomicWriteOptions = {});

// The whole file, or nothing when it does not exist.
[[nodiscard]] Result<std::optional<Bytes>, std::error_code> read_file_if_present(const std::filesystem::path& path);

// The size of a file, or nothing when it does not exist.
[[nodiscard]] Result<std::optional<std::uintmax_t>, std::error_code> file_size_if_present(const std::filesystem::path& path);

}
