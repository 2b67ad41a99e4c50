#include "support/failing_disk.hpp"

#include <sqlite3.h>

#include <array>
#include <memory>
#include <new>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessarine::testing {

namespace {

constexpr char layer_name[] = "tessarine-test-failing-disk";

// SQLite's file layers are process-wide, and so is what they are told to refuse.
struct Fault {
    std::mutex mutex;
    std::string folder;
    int code = 0;
    bool failing = false;
    bool exists = false;
    std::atomic<std::int64_t> refused {0};
    std::chrono::milliseconds sync_delay {0};
    std::atomic<std::int64_t> slowed {0};
    // The platform's method tables met so far, each with its copy whose write can be refused.
    std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> tables;
};

// Never destroyed: a file still open at exit may write through the tables it holds.
Fault& fault()
{
    static Fault* instance = new Fault;
    return *instance;
}

sqlite3_vfs* platform = nullptr;
sqlite3_vfs layer {};

// The platform's file, followed by what this layer keeps for it: SQLite sizes each file by the
// layer's szOsFile, which leaves room behind the platform's part.
struct Extra {
    const sqlite3_io_methods* platform_methods = nullptr;
    std::array<char, 512> path {};
};

Extra& extra_of(sqlite3_file* file)
{
    return *reinterpret_cast<Extra*>(reinterpret_cast<char*>(file) + ((platform->szOsFile + 15) & ~15));
}

int refused_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    auto& extra = extra_of(file);
    {
        auto& f = fault();
        std::lock_guard lock(f.mutex);
        if (f.failing && std::string_view(extra.path.data()).starts_with(f.folder)) {
            ++f.refused;
            return f.code;
        }
    }
    return extra.platform_methods->xWrite(file, data, amount, offset);
}

int slow_sync(sqlite3_file* file, int flags)
{
    auto& extra = extra_of(file);
    std::chrono::milliseconds delay {0};
    {
        auto& f = fault();
        std::lock_guard lock(f.mutex);
        if (f.exists && std::string_view(extra.path.data()).starts_with(f.folder))
            delay = f.sync_delay;
    }
    if (delay > std::chrono::milliseconds::zero()) {
        ++fault().slowed;
        std::this_thread::sleep_for(delay);
    }
    return extra.platform_methods->xSync(file, flags);
}

// The platform's own table with the write and the sync replaced, one per table the platform hands out.
const sqlite3_io_methods* failing_table(const sqlite3_io_methods* original)
{
    auto& f = fault();
    std::lock_guard lock(f.mutex);
    for (const auto& [known, copy] : f.tables)
        if (known == original)
            return copy.get();
    auto copy = std::make_unique<sqlite3_io_methods>(*original);
    copy->xWrite = refused_write;
    copy->xSync = slow_sync;
    return f.tables.emplace_back(original, std::move(copy)).second.get();
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    int rc = platform->xOpen(platform, name, file, flags, out_flags);
    if (rc != SQLITE_OK || !file->pMethods)
        return rc;
    auto& extra = *new (&extra_of(file)) Extra {file->pMethods, {}};
    if (name)
        std::string_view(name).copy(extra.path.data(), extra.path.size() - 1);
    file->pMethods = failing_table(file->pMethods);
    return SQLITE_OK;
}

// Every connection opens through the default layer, so this one becomes the default before any
// test runs.
bool install()
{
    platform = sqlite3_vfs_find(nullptr);
    layer = *platform;
    layer.pNext = nullptr;
    layer.zName = layer_name;
    layer.szOsFile = ((platform->szOsFile + 15) & ~15) + static_cast<int>(sizeof(Extra));
    layer.xOpen = x_open;
    return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}

const bool installed = install();

}

FailingDisk::FailingDisk(const std::filesystem::path& folder, int code)
{
    if (!installed)
        throw std::logic_error("the failing disk's file layer is not installed");
    auto& f = fault();
    std::lock_guard lock(f.mutex);
    if (f.exists)
        throw std::logic_error("only one failing disk at a time");
    f.exists = true;
    // SQLite names files by their full path, links resolved.
    f.folder = std::filesystem::weakly_canonical(folder).string() + "/";
    f.code = code;
    f.failing = true;
    f.refused = 0;
    f.sync_delay = std::chrono::milliseconds::zero();
    f.slowed = 0;
}

FailingDisk::~FailingDisk()
{
    auto& f = fault();
    std::lock_guard lock(f.mutex);
    f.failing = false;
    f.exists = false;
    f.sync_delay = std::chrono::milliseconds::zero();
}

void FailingDisk::make_room()
{
    auto& f = fault();
    std::lock_guard lock(f.mutex);
    f.failing = false;
}

void FailingDisk::fill_up()
{
    auto& f = fault();
    std::lock_guard lock(f.mutex);
    f.failing = true;
}

void FailingDisk::sync_slowly(std::chrono::milliseconds extra)
{
    auto& f = fault();
    std::lock_guard lock(f.mutex);
    f.sync_delay = extra;
}

std::int64_t FailingDisk::refused_writes() const { return fault().refused.load(); }

std::int64_t FailingDisk::slowed_syncs() const { return fault().slowed.load(); }

}
