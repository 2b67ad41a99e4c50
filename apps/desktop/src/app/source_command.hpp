#pragma once

// The steps every source command shares: read the request, find the source its sourceType names,
// and answer with the display text of the first step that fails (the request, the source, the
// source's own call or the database).

#include "app/dispatch.hpp"
#include "app/sources.hpp"

#include <memory>
#include <string>
#include <type_traits>

namespace tessarine::app {

template<typename Request>
struct SourceCommand {
    Request request;
    std::shared_ptr<sources::MessageSource> source;
};

// Reads the request with `reader`, then resolves the source the request names.
template<typename Reader>
auto read_source_command(const CommandCall& call, Reader reader)
    -> Result<SourceCommand<typename std::invoke_result_t<Reader&, const support::json::Value&>::value_type>, std::string>
{
    auto request = read_request(call, reader);
    if (!request)
        return std::unexpected(std::move(request.error()));
    auto source = resolve_source(*call.state, request->source_type);
    if (!source)
        return std::unexpected(std::move(source.error()));
    return SourceCommand {std::move(*request), std::move(*source)};
}

// A step's outcome with its error as the display text a command answers with.
template<typename T, typename E>
Result<T, std::string> with_text(Result<T, E> outcome)
{
    if (!outcome)
        return std::unexpected(std::string(outcome.error().text()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

}
