#include "support/sqlite_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tessarine::support::sqlite {

namespace {

constexpr char layer_name[] = "tessarine-batched-wal";
// A transaction larger than this (a long back-fill spilling its cache) goes out in pieces.
constexpr std::size_t flush_bytes = std::size_t {8} << 20;
// The platform's file takes a write of less than 128 KiB in one call.
constexpr std::size_t write_bytes = 64 * 1024;
constexpr int frame_header_bytes = 24;
// The log's index lock slot that SQLite's writer holds for a whole write transaction.
constexpr int write_lock_slot = 0;

sqlite3_vfs* platform = nullptr;
sqlite3_vfs layer {};

struct File {
    sqlite3_file base;
    sqlite3_file* real = nullptr;
    bool is_log = false;
    // A database file: its connection's log while that is open. A log: the database file of the
    // same connection.
    File* partner = nullptr;

    // Log only: bytes gathered for the file from `pending_at` on.
    std::vector<char> pending;
    sqlite3_int64 pending_at = 0;
    // Log only: where this connection's appends in its current write transaction have reached;
    // a write below it goes back into the log.
    sqlite3_int64 append_end = 0;
    // Log only: the last gathered write was the header of a commit frame.
    bool commit_header_last = false;
};

File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

constexpr std::size_t real_offset() { return (sizeof(File) + 15) & ~std::size_t {15}; }

int flush(File& log)
{
    if (log.pending.empty())
        return SQLITE_OK;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < log.pending.size() && rc == SQLITE_OK; done += write_bytes) {
        auto size = std::min(write_bytes, log.pending.size() - done);
        rc = log.real->pMethods->xWrite(log.real, log.pending.data() + done, static_cast<int>(size),
            log.pending_at + static_cast<sqlite3_int64>(done));
    }
    log.pending.clear();
    if (log.pending.capacity() > 2 * flush_bytes)
        std::vector<char>().swap(log.pending);
    return rc;
}

bool gather(File& log, const unsigned char* bytes, int amount, sqlite3_int64 offset)
{
    try {
        if (log.pending.empty())
            log.pending_at = offset;
        // As chars, so that the copy is one memmove rather than a loop over converted bytes.
        const auto* from = reinterpret_cast<const char*>(bytes);
        log.pending.insert(log.pending.end(), from, from + amount);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int flush_partner_log(File& db)
{
    return db.partner ? flush(*db.partner) : SQLITE_OK;
}

// --- methods shared by both kinds -----------------------------------------------------------

int x_close(sqlite3_file* file)
{
    auto* f = as_file(file);
    int flushed = f->is_log ? flush(*f) : SQLITE_OK;
    if (f->partner)
        f->partner->partner = nullptr;
    int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    f->~File();
    return flushed != SQLITE_OK ? flushed : rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    auto* f = as_file(file);
    if (f->is_log) {
        if (int rc = flush(*f); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xRead(f->real, data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    auto* f = as_file(file);
    if (!f->is_log)
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    auto& log = *f;
    bool completes_commit = std::exchange(log.commit_header_last, false);
    bool contiguous = !log.pending.empty() && offset == log.pending_at + static_cast<sqlite3_int64>(log.pending.size());
    if (!log.pending.empty() && !contiguous) {
        if (int rc = flush(log); rc != SQLITE_OK)
            return rc;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (offset < log.append_end || !gather(log, bytes, amount, offset)) {
        // Back into what this transaction wrote (or no memory to gather in): straight to the
        // file, after everything before it.
        if (int rc = flush(log); rc != SQLITE_OK)
            return rc;
        return log.real->pMethods->xWrite(log.real, data, amount, offset);
    }
    log.append_end = std::max(log.append_end, offset + amount);
    if (completes_commit || log.pending.size() >= flush_bytes) {
        if (int rc = flush(log); rc != SQLITE_OK)
            return rc;
    }
    // A frame header holds the database size after the commit in its second word, zero in
    // every frame but a transaction's last; the page written next completes the commit.
    log.commit_header_last
        = amount == frame_header_bytes && (bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    auto* f = as_file(file);
    if (f->is_log) {
        if (int rc = flush(*f); rc != SQLITE_OK)
            return rc;
        f->append_end = 0;
    }
    return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags)
{
    auto* f = as_file(file);
    if (f->is_log) {
        if (int rc = flush(*f); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size)
{
    auto* f = as_file(file);
    if (f->is_log) {
        if (int rc = flush(*f); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return as_file(file)->real->pMethods->xLock(as_file(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return as_file(file)->real->pMethods->xUnlock(as_file(file)->real, level); }
int x_check_reserved_lock(sqlite3_file* file, int* out)
{
    return as_file(file)->real->pMethods->xCheckReservedLock(as_file(file)->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg)
{
    auto* f = as_file(file);
    if (f->is_log) {
        if (int rc = flush(*f); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return as_file(file)->real->pMethods->xSectorSize(as_file(file)->real); }
int x_device_characteristics(sqlite3_file* file)
{
    return as_file(file)->real->pMethods->xDeviceCharacteristics(as_file(file)->real);
}

// --- the log's index, on the database file -------------------------------------------------

int x_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out)
{
    auto* f = as_file(file);
    if (int rc = flush_partner_log(*f); rc != SQLITE_OK)
        return rc;
    return f->real->pMethods->xShmMap(f->real, page, page_size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int count, int flags)
{
    auto* f = as_file(file);
    // Nothing gathered outlives a lock change: a transaction rolled back after spilling its
    // cache leaves frames behind that another writer would otherwise see overwritten later.
    int flushed = flush_partner_log(*f);
    bool unlock = (flags & SQLITE_SHM_UNLOCK) != 0;
    if (flushed != SQLITE_OK && !unlock)
        return flushed;
    int rc = f->real->pMethods->xShmLock(f->real, offset, count, flags);
    if (rc == SQLITE_OK && f->partner && offset <= write_lock_slot && offset + count > write_lock_slot)
        f->partner->append_end = 0;
    return flushed != SQLITE_OK ? flushed : rc;
}

void x_shm_barrier(sqlite3_file* file)
{
    auto* f = as_file(file);
    // Every commit frame has been written by now; this only keeps the order should one not have.
    (void)flush_partner_log(*f);
    f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int remove)
{
    auto* f = as_file(file);
    (void)flush_partner_log(*f);
    return f->real->pMethods->xShmUnmap(f->real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    return as_file(file)->real->pMethods->xFetch(as_file(file)->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    return as_file(file)->real->pMethods->xUnfetch(as_file(file)->real, offset, page);
}

// One table per version the platform's file may have, so SQLite never calls a method the file
// underneath lacks.
sqlite3_io_methods methods_for(int version)
{
    sqlite3_io_methods m {};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

const sqlite3_io_methods methods[] = {methods_for(1), methods_for(2), methods_for(3)};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    auto* f = new (file) File {};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_offset());
    f->real->pMethods = nullptr;
    int rc = platform->xOpen(platform, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK || !f->real->pMethods) {
        f->~File();
        file->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    int version = f->real->pMethods->iVersion;
    f->base.pMethods = &methods[(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
    if ((flags & SQLITE_OPEN_WAL) != 0 && name) {
        // The database file of the same connection, which carries the log's index and its locks.
        sqlite3_file* db = sqlite3_database_file_object(name);
        if (db && db->pMethods >= &methods[0] && db->pMethods <= &methods[2]) {
            f->is_log = true;
            f->partner = as_file(db);
            as_file(db)->partner = f;
        }
    }
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return platform->xDelete(platform, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return platform->xAccess(platform, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return platform->xFullPathname(platform, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return platform->xDlOpen(platform, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { platform->xDlError(platform, size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return platform->xDlSym(platform, handle, symbol); }
void x_dl_close(sqlite3_vfs*, void* handle) { platform->xDlClose(platform, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return platform->xRandomness(platform, size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return platform->xSleep(platform, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return platform->xCurrentTime(platform, out); }
int x_get_last_error(sqlite3_vfs*, int size, char* out)
{
    return platform->xGetLastError ? platform->xGetLastError(platform, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return platform->xCurrentTimeInt64(platform, out); }

}

const char* vfs_name()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Set here because looking up the platform's file layer is what first starts SQLite, and
        // the setting is refused once it has started. The library's memory statistics take one
        // process-wide lock around every allocation it makes, and nothing here reads them.
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        platform = sqlite3_vfs_find(nullptr);
        layer.iVersion = 2;
        layer.szOsFile = static_cast<int>(real_offset()) + platform->szOsFile;
        layer.mxPathname = platform->mxPathname;
        layer.zName = layer_name;
        layer.xOpen = x_open;
        layer.xDelete = x_delete;
        layer.xAccess = x_access;
        layer.xFullPathname = x_full_pathname;
        layer.xDlOpen = x_dl_open;
        layer.xDlError = x_dl_error;
        layer.xDlSym = x_dl_sym;
        layer.xDlClose = x_dl_close;
        layer.xRandomness = x_randomness;
        layer.xSleep = x_sleep;
        layer.xCurrentTime = x_current_time;
        layer.xGetLastError = x_get_last_error;
        layer.xCurrentTimeInt64 = x_current_time_int64;
        sqlite3_vfs_register(&layer, 0);
    });
    return layer_name;
}

}
