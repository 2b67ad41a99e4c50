#pragma once
// A file layer for tests that can cut the power: beneath the agent's own layer, it passes every
// call through to the platform's files and, once armed for a database, remembers what of the
// database and its write-ahead log is on disk, which is only what a sync has put there. After
// cut(), nothing reaches the disk any more; restore() then leaves the files as a machine that lost
// its power at the cut finds them at its next start: every write since the last sync of its file
// is gone.
//
// The layer must be the process's default before the agent's layer looks for it, which happens
// at the first open of any database: a test program that uses it declares one `PowerCut` object at
// namespace scope.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace tessarine::testing {

class PowerCut {
public:
    PowerCut()
    {
        // SQLite's first start happens here, long before the agent's layer looks for the default.
        s_platform = sqlite3_vfs_find(nullptr);
        s_vfs.iVersion = 2;
        s_vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + s_platform->szOsFile;
        s_vfs.mxPathname = s_platform->mxPathname;
        s_vfs.zName = "tessarine-power-cut";
        s_vfs.xOpen = &PowerCut::x_open;
        s_vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
            return s_platform->xDelete(s_platform, name, sync_dir);
        };
        s_vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
            return s_platform->xAccess(s_platform, name, flags, out);
        };
        s_vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            return s_platform->xFullPathname(s_platform, name, size, out);
        };
        s_vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return s_platform->xDlOpen(s_platform, name); };
        s_vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { s_platform->xDlError(s_platform, size, out); };
        s_vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) { return s_platform->xDlSym(s_platform, handle, symbol); };
        s_vfs.xDlClose = [](sqlite3_vfs*, void* handle) { s_platform->xDlClose(s_platform, handle); };
        s_vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return s_platform->xRandomness(s_platform, size, out); };
        s_vfs.xSleep = [](sqlite3_vfs*, int micros) { return s_platform->xSleep(s_platform, micros); };
        s_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return s_platform->xCurrentTime(s_platform, out); };
        s_vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
            return s_platform->xGetLastError ? s_platform->xGetLastError(s_platform, size, out) : 0;
        };
        s_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) { return s_platform->xCurrentTimeInt64(s_platform, out); };
        sqlite3_vfs_register(&s_vfs, 1);
    }

    // From now on the database at `path` and its log count as on disk as they are; a test arms
    // while nothing writes.
    static void arm(const std::string& database)
    {
        // As SQLite names it, links resolved.
        auto path = std::filesystem::canonical(database).string();
        std::lock_guard lock(s_mutex);
        s_on_disk.clear();
        for (const auto& file : {path, path + "-wal"})
            s_on_disk[file] = read(file);
        s_database = path;
        s_armed = true;
        s_cut = false;
        s_log_syncs = 0;
    }

    static void cut()
    {
        std::lock_guard lock(s_mutex);
        s_cut = true;
    }

    // Leaves the files as they were on disk at the cut; called once every connection is closed.
    static void restore()
    {
        std::lock_guard lock(s_mutex);
        ASSERT_TRUE(s_armed && s_cut) << "restore() needs arm() and cut() first";
        for (const auto& [file, content] : s_on_disk) {
            std::filesystem::remove(file);
            if (content) {
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out.write(content->data(), static_cast<std::streamsize>(content->size()));
            }
        }
        // The log's index lives in shared memory and is rebuilt from the log.
        std::filesystem::remove(s_database + "-shm");
        s_armed = false;
    }

    // Syncs of the armed database's log since arm().
    static int log_syncs()
    {
        std::lock_guard lock(s_mutex);
        return s_log_syncs;
    }

    // Files opened through this layer since the program started; none means that the agent's
    // layer found another default first.
    static int opened()
    {
        std::lock_guard lock(s_mutex);
        return s_opened;
    }

private:
    struct CutFile {
        sqlite3_file base;
        sqlite3_file* real;
        char path[512];
    };

    static std::optional<std::string> read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file)->real; }

    static int x_sync(sqlite3_file* file, int flags)
    {
        int rc = real(file)->pMethods->xSync(real(file), flags);
        std::string path = reinterpret_cast<CutFile*>(file)->path;
        std::lock_guard lock(s_mutex);
        if (rc == SQLITE_OK && s_armed && !s_cut && s_on_disk.contains(path)) {
            s_on_disk[path] = read(path);
            if (path != s_database)
                ++s_log_syncs;
        }
        return rc;
    }

    static const sqlite3_io_methods* methods(int version)
    {
        static const auto table = [](int v) {
            sqlite3_io_methods m {};
            m.iVersion = v;
            m.xClose = [](sqlite3_file* f) { return real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK; };
            m.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
                return real(f)->pMethods->xRead(real(f), data, amount, offset);
            };
            m.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
                return real(f)->pMethods->xWrite(real(f), data, amount, offset);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
            m.xSync = &PowerCut::x_sync;
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
            m.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
            m.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); };
            m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
            m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); };
            m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
                return real(f)->pMethods->xFetch(real(f), offset, amount, out);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) { return real(f)->pMethods->xUnfetch(real(f), offset, page); };
            return m;
        };
        static const sqlite3_io_methods all[] = {table(1), table(2), table(3)};
        return &all[(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
    }

    static int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
    {
        auto* f = reinterpret_cast<CutFile*>(file);
        f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CutFile));
        f->real->pMethods = nullptr;
        f->path[0] = '\0';
        if (name)
            std::strncpy(f->path, name, sizeof f->path - 1);
        f->path[sizeof f->path - 1] = '\0';
        int rc = s_platform->xOpen(s_platform, name, f->real, flags, out_flags);
        if (rc != SQLITE_OK || !f->real->pMethods) {
            file->pMethods = nullptr;
            return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
        }
        file->pMethods = methods(f->real->pMethods->iVersion);
        std::lock_guard lock(s_mutex);
        ++s_opened;
        return SQLITE_OK;
    }

    static inline sqlite3_vfs* s_platform = nullptr;
    static inline sqlite3_vfs s_vfs {};
    static inline std::mutex s_mutex;
    static inline std::map<std::string, std::optional<std::string>> s_on_disk;
    static inline std::string s_database;
    static inline bool s_armed = false;
    static inline bool s_cut = false;
    static inline int s_log_syncs = 0;
    static inline int s_opened = 0;
};

}
