#pragma once

// A file layer of the tests under SQLite that makes the writes to chosen files fail as a full or
// failing disk does, until the disk "has room" again, or their syncs slow as on a busy disk. The
// databases stay real SQLite files; only the write calls that reach the platform's file layer are
// refused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tessarine::testing {

class FailingDisk {
public:
    // SQLite's codes for a disk without room and for a write the disk refused.
    static constexpr int full = 13;
    static constexpr int write_error = 10 | (3 << 8);

    // Writes to every file under `folder` fail with `code` from now until `make_room` or the end of
    // this object. Only one may exist at a time.
    explicit FailingDisk(const std::filesystem::path& folder, int code = full);
    ~FailingDisk();
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    // Writes succeed again.
    void make_room();
    // Writes fail again, after `make_room`.
    void fill_up();
    // Every sync of those files takes this long besides, as on a busy disk; writes are not touched.
    void sync_slowly(std::chrono::milliseconds extra);
    // Writes refused so far: a test whose fault never struck proves nothing.
    std::int64_t refused_writes() const;
    // Syncs slowed so far.
    std::int64_t slowed_syncs() const;
};

}
