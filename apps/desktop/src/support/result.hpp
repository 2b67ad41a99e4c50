#pragma once

// Errors are values: every fallible operation returns std::expected<T, E> with the module's own
// error type. The statement-form macros below propagate an error to the caller. They are plain
// statements (no GNU statement expressions), because GCC 12 fails on those when they hold co_await.

#include <expected>
#include <string>
#include <utility>

namespace tessarine {

template<typename T, typename E>
using Result = std::expected<T, E>;

// The simplest error: one text that is shown as it stands.
struct TextError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const TextError&) const = default;
};

template<typename E>
[[nodiscard]] std::unexpected<std::decay_t<E>> fail(E&& error) { return std::unexpected(std::forward<E>(error)); }

}

#define TESSARINE_CONCAT_INNER(a, b) a##b
#define TESSARINE_CONCAT(a, b) TESSARINE_CONCAT_INNER(a, b)
#define TESSARINE_TMP TESSARINE_CONCAT(tessarine_try_, __LINE__)

// TRY(expr); returns the error of expr, if any, from the enclosing function.
#define TRY(expr) TRY_IMPL(TESSARINE_TMP, expr)
#define TRY_IMPL(tmp, expr)                                \
    auto&& tmp = (expr);                                   \
    if (!tmp) [[unlikely]]                                 \
        return ::std::unexpected(std::move(tmp).error())

// TRY_ASSIGN(auto value, expr); declares (or assigns) value from expr's result or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(TESSARINE_TMP, decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                   \
    auto&& tmp = (expr);                                   \
    if (!tmp) [[unlikely]]                                 \
        return ::std::unexpected(std::move(tmp).error());  \
    decl = std::move(*tmp)

// Coroutine forms: the awaited expression is evaluated in its own statement.
#define CO_TRY(expr) CO_TRY_IMPL(TESSARINE_TMP, expr)
#define CO_TRY_IMPL(tmp, expr)                             \
    auto tmp = expr;                                       \
    if (!tmp) [[unlikely]]                                 \
        co_return ::std::unexpected(std::move(tmp).error())

#define CO_TRY_ASSIGN(decl, expr) CO_TRY_ASSIGN_IMPL(TESSARINE_TMP, decl, expr)
#define CO_TRY_ASSIGN_IMPL(tmp, decl, expr)                \
    auto tmp = expr;                                       \
    if (!tmp) [[unlikely]]                                 \
        co_return ::std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)

// TRY_MAP(expr, fn): like TRY, but converts the error with fn before returning it.
#define TRY_MAP(expr, fn) TRY_MAP_IMPL(TESSARINE_TMP, expr, fn)
#define TRY_MAP_IMPL(tmp, expr, fn)                        \
    auto&& tmp = (expr);                                   \
    if (!tmp) [[unlikely]]                                 \
        return ::std::unexpected(fn(std::move(tmp).error()))
