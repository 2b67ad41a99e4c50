#pragma once

// What the benchmarks share: a scratch folder and a database opened with the real migrations.

#include "database.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessarine::bench {

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(m_path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const char* name) const { return (m_path / name).string(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The pool once any repair of the ledger that the open began has committed.
inline database::Pool connect_or_throw(const std::string& path)
{
    auto pool = database::connect(path);
    if (!pool)
        throw std::runtime_error(pool.error().text());
    if (auto repaired = pool->repaired(); !repaired)
        throw std::runtime_error(repaired.error().text());
    return std::move(*pool);
}

inline void exec_or_throw(const database::Pool& pool, const std::string& sql)
{
    auto lease = pool.acquire();
    if (!lease)
        throw std::runtime_error(lease.error().text());
    if (auto done = (*lease)->exec(sql); !done)
        throw std::runtime_error(done.error().text());
}

}
