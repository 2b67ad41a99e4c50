#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

// ASSERT_OK(expr): expr is an expected-like value holding no error.
#define ASSERT_OK(expr)                                                                  \
    do {                                                                                 \
        auto&& tessarine_assert_ok = (expr);                                             \
        ASSERT_TRUE(tessarine_assert_ok.has_value())                                     \
            << #expr << " failed: " << ::tessarine::testing::error_text(tessarine_assert_ok.error()); \
    } while (0)

#define TESSARINE_TEST_CONCAT_INNER(a, b) a##b
#define TESSARINE_TEST_CONCAT(a, b) TESSARINE_TEST_CONCAT_INNER(a, b)

// ASSERT_OK_AND_ASSIGN(auto value, expr): asserts success and declares value from it.
#define ASSERT_OK_AND_ASSIGN(decl, expr) \
    ASSERT_OK_AND_ASSIGN_IMPL(TESSARINE_TEST_CONCAT(tessarine_assert_, __LINE__), decl, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, decl, expr)                                                     \
    auto tmp = (expr);                                                                                 \
    ASSERT_TRUE(tmp.has_value()) << #expr << " failed: " << ::tessarine::testing::error_text(tmp.error()); \
    decl = std::move(*tmp)

namespace tessarine::testing {

template<typename E>
std::string error_text(const E& e)
{
    if constexpr (requires { e.text(); })
        return std::string(e.text());
    else if constexpr (requires { std::string(e); })
        return std::string(e);
    else
        return "(error)";
}

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path&);
void write_file(const std::filesystem::path&, const std::string&);

// A port on 127.0.0.1 that was free a moment ago: the system picks it, so tests running side by
// side (and other programs) do not meet on one. Throws when no socket can be bound.
std::uint16_t free_port();

// The source tree and the build tree of this build.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}
