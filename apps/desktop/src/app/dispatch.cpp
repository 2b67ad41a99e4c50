/*
 * Carries a window command from its name to its single reply. invoke_dispatch looks the name up in
 * the constant table, and start_command spawns run_command on the runtime's executor. That task
 * awaits answer_call, which fills a CommandCall with the state and the request and then awaits the
 * row's body. Failures on the way become error texts in the same Answer the body would give, so
 * run_command has one place to reply. Rows are passed by reference throughout, which relies on the
 * table having static storage.
 */
#include "app/dispatch.hpp"

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "app/sources.hpp"
#include "lib.hpp"
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace tessarine::app {

namespace json = support::json;
namespace asio = boost::asio;

std::string not_available_text(std::string_view command)
{
    return "the window command " + std::string(command) + " is not available in this build yet";
}

namespace {

// A command whose body is not part of this build: the request is read all the same, so the
// call fails exactly as it will once the body is there when the request is unreadable.
template<auto Reader>
asio::awaitable<Answer> not_available_with(CommandCall& call)
{
    auto request = read_request(call, Reader);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    co_return std::unexpected(not_available_text(call.command));
}

using namespace requests;

// In the order of the front end's command list; a row's body is the command's.
const std::array<CommandRow, command_count> table {{
    {"get_agent_status", false, true, commands::get_agent_status},
    {"get_bridge_status", false, true, commands::get_bridge_status},
    {"get_cloud_status", false, true, commands::get_cloud_status},
    {"get_file_channel_status", false, true, commands::get_file_channel_status},
    {"get_sync_health", false, true, commands::get_sync_health},
    {"get_local_data_summary", false, true, commands::get_local_data_summary},
    {"clear_local_history", true, true, commands::clear_local_history},
    {"resync_local_state", false, true, commands::resync_local_state},
    {"import_account_history", true, true, commands::import_account_history},
    {"get_activity", false, true, commands::get_activity},
    {"add_journal_note", true, true, commands::add_journal_note},
    {"get_pairing_status", false, true, commands::get_pairing_status},
    {"complete_pairing", true, true, commands::complete_pairing},
    {"unpair_device", false, true, commands::unpair_device},
    {"discover_terminals", true, true, commands::discover_terminals},
    {"plan_terminal_connection", true, true, commands::plan_terminal_connection},
    {"install_terminal_connector", true, true, commands::install_terminal_connector},
    {"auto_connect_terminal", true, true, commands::auto_connect_terminal},
    {"verify_terminal_connector", true, true, commands::verify_terminal_connector},
    {"remove_terminal_connector", true, true, commands::remove_terminal_connector},
    // Reads the state too: only a known terminal's folder or program is opened.
    {"open_terminal_target", true, true, commands::open_terminal_target},
    {"list_sources", false, true, commands::list_sources},
    {"get_source_runtime_status", true, true, commands::get_source_runtime_status},
    {"get_source_authorization_state", true, true, commands::get_source_authorization_state},
    {"submit_source_authorization", true, true, commands::submit_source_authorization},
    {"logout_source", true, true, commands::logout_source},
    {"get_source_channels", true, true, commands::get_source_channels},
    {"set_source_channels", true, true, commands::set_source_channels},
    {"get_source_channel_management", true, true, commands::get_source_channel_management},
    {"set_source_channel_management", true, true, commands::set_source_channel_management},
    {"get_signal_inbox", false, true, commands::get_signal_inbox},
    {"delete_signal_inbox_item", true, true, commands::delete_signal_inbox_item},
    {"get_routing_settings", false, true, commands::get_routing_settings},
    {"set_routing_settings", true, true, commands::set_routing_settings},
    {"get_symbol_mapping_sync_status", false, true, commands::get_symbol_mapping_sync_status},
}};

// The value of the last "request" member of the arguments object, if any.
const json::Value* request_member(const json::Value& args)
{
    // Arguments that are not an object are treated like an object without the key, so the caller
    // reports both as a missing "request".
    if (!args.is_object())
        return nullptr;
    const json::Value* found = nullptr;
    // The loop runs to the end instead of stopping at the first match, so
    // {"request":1,"request":2} gives 2. A member whose value is JSON null is still found and goes
    // on to the body's reader. The returned pointer refers into args and is valid only as long as
    // args is.
    for (const auto& member : args.as_object())
        if (member.key == "request")
            found = &member.value;
    return found;
}

// Prepares the call in a fixed order, state before arguments, so a missing state is reported even
// when the arguments are unreadable too. Each failed check returns before the body starts.
asio::awaitable<Answer> answer_call(window::App& app, const CommandRow& row, const window::Invocation& invocation)
{
    // Bodies take the call by reference and may suspend, so it lives in this coroutine's frame
    // until the body has finished. Its shared pointer keeps the state alive for the same time.
    CommandCall call {row.name, nullptr, {}};
    if (row.needs_state) {
        call.state = app.state<const lib::AppState>();
        if (!call.state)
            co_return std::unexpected(window::state_not_managed_text(row.name, "state"));
    }
    // For rows that take no request the arguments are not even parsed, so malformed ones cannot
    // fail the call, and call.request keeps its default value.
    if (row.takes_request) {
        // The framework hands over JSON; what does not parse as JSON came as raw bytes.
        auto args = json::parse(invocation.args_json);
        if (!args)
            co_return std::unexpected(window::bytes_payload_text(row.name, "request"));
        const auto* request = request_member(*args);
        if (!request)
            co_return std::unexpected(window::missing_key_text(row.name, "request"));
        // Copied, because the pointer leads into args, which is destroyed at the end of this
        // block, before the body runs.
        call.request = *request;
    }
    Answer answer = co_await row.body(call);
    co_return answer;
}

// Takes the invocation by value so that the coroutine frame owns it: start_command has returned
// long before a suspended body finishes. The app is held only by reference and must outlive the
// task.
asio::awaitable<void> run_command(window::App& app, const CommandRow& row, window::Invocation invocation)
{
    Answer answer;
    // The task is spawned detached, so an exception leaving it would reach nobody and the caller
    // would get no reply. Turning it into an error answer here lets control go on to the reply
    // below.
    try {
        answer = co_await answer_call(app, row, invocation);
    } catch (const std::exception& e) {
        answer = std::unexpected(std::string("the command failed unexpectedly: ") + e.what());
    }
    invocation.reply(std::move(answer));
}

}

const std::array<CommandRow, command_count>& command_table()
{
    return table;
}

const CommandRow* find_command(std::string_view name)
{
    // A quick rejection by length before the scan: a 7-character name is turned away without
    // looking at a row. The bounds must span the table's names, now from 12 ("list_sources") to 30
    // ("get_source_authorization_state"); a row added outside them would never be found until the
    // constants change.
    if (name.size() < shortest_command_name || name.size() > longest_command_name)
        return nullptr;
    for (const auto& row : table)
        if (row.name.size() == name.size() && row.name == name)
            return &row;
    return nullptr;
}

void start_command(window::App& app, const CommandRow& row, window::Invocation invocation)
{
    auto runtime = app.state<runtime::Runtime>();
    // Without a runtime there is no executor to run a task on, so the error is replied directly
    // from here. invoke_dispatch still answers true, since the invocation has been used up.
    if (!runtime) {
        invocation.reply(std::unexpected(window::state_not_managed_text(row.name, "state")));
        return;
    }
    asio::co_spawn(runtime->executor(), run_command(app, row, std::move(invocation)), asio::detached);
}

bool invoke_dispatch(window::App& app, window::Invocation& invocation)
{
    const auto* row = find_command(invocation.command);
    if (!row)
        return false;
    // The name is looked up before this move, and an unknown one returns earlier, so the caller
    // gets its invocation back untouched only with false.
    start_command(app, *row, std::move(invocation));
    return true;
}

}
