#pragma once

// The signal operations answer one error text: a lower-case phrase ending in ": " followed by the
// underlying error's text, or that text alone.

#include "support/result.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessarine::signals {

template<typename E>
TextError error_text(std::string_view prefix, const E& error)
{
    if constexpr (std::is_same_v<E, TextError>)
        return TextError {std::string(prefix) + error.message};
    else
        return TextError {std::string(prefix) + std::string(error.text())};
}

// The same result with its error turned into "prefix" + the error's text.
template<typename T, typename E>
Result<T, TextError> prefixed(std::string_view prefix, std::expected<T, E>&& result)
{
    if (!result)
        return std::unexpected(error_text(prefix, result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

template<typename T, typename E>
Result<T, TextError> as_text(std::expected<T, E>&& result)
{
    return prefixed({}, std::move(result));
}

}
