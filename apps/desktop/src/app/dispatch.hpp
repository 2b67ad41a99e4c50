#pragma once

// The window command dispatcher: selects one of the 35 commands by its exact name and starts it
// as a task of its own on the async runtime. The task takes AppState from the state store, reads
// the request record under the argument "request", runs the body and answers once: the answer's
// JSON text, or the error's text. The dispatcher logs nothing and keeps no handle to a task.

#include "app/request.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "window/framework.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessarine::lib {
struct AppState;
}

namespace tessarine::app {

// A body's outcome: the answer as JSON text ("null" for commands that answer nothing), or the
// error's display text.
using Answer = Result<std::string, std::string>;

struct CommandCall {
    std::string_view command;
    // Null only for the one command that does not receive the state.
    std::shared_ptr<const lib::AppState> state;
    // The value under "request", for commands that take a request record.
    support::json::Value request;
};

using Body = boost::asio::awaitable<Answer> (*)(CommandCall&);

struct CommandRow {
    std::string_view name;
    bool takes_request = false;
    bool needs_state = true;
    Body body = nullptr;
};

inline constexpr std::size_t command_count = 35;
inline constexpr std::size_t shortest_command_name = 12;
inline constexpr std::size_t longest_command_name = 30;

// The command table, fixed at build time.
const std::array<CommandRow, command_count>& command_table();

// The row of a name: the whole name, byte for byte; allocates nothing.
const CommandRow* find_command(std::string_view name);

// Starts the command's task when the name is one of the 35 and answers true; the invocation then
// belongs to the task. Otherwise answers false and leaves the invocation to the caller.
bool invoke_dispatch(window::App&, window::Invocation&);

// Starts the task of one row; used by invoke_dispatch.
void start_command(window::App&, const CommandRow&, window::Invocation);

// Reads the request record with its reader; a complaint becomes the framework's text.
template<typename Reader>
auto read_request(const CommandCall& call, Reader reader)
    -> Result<typename std::invoke_result_t<Reader&, const support::json::Value&>::value_type, std::string>
{
    auto record = reader(call.request);
    if (!record)
        return std::unexpected(window::invalid_args_text(call.command, "request", record.error()));
    return std::move(*record);
}

// A body's outcome: its error's display text, or the answer `write` makes of its value (`write()`
// for an outcome without a value).
template<typename T, typename E, typename Write>
Answer answer_of(Result<T, E> outcome, Write write)
{
    if (!outcome)
        return std::unexpected(std::string(outcome.error().text()));
    if constexpr (std::is_void_v<T>)
        return write();
    else
        return write(*outcome);
}

// A body whose command is not part of this build yet: its request was read, then it fails with a
// text naming the command.
std::string not_available_text(std::string_view command);

}
