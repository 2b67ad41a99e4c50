/*
 * Answers the window's terminal commands. A command that takes a request decodes it first and
 * returns the decoder's error before any work starts; the outcome then goes through answer_of,
 * which turns a value into JSON text and passes an error on. Work that blocks runs as a job on the
 * blocking pool, while operations that are awaitable themselves are awaited directly. The pool,
 * the local port, the resource folder and the file channel all come from call.state, which has to
 * stay alive across each await.
 */
#include "app/commands.hpp"

#include "app/requests.hpp"
#include "app/terminals.hpp"
#include "connectors/local/autosetup/autosetup.hpp"
#include "connectors/local/filechannel/filechannel.hpp"
#include "lib.hpp"
#include "support/blocking.hpp"

namespace tessarine::app::commands {

namespace asio = boost::asio;
namespace provisioning = connectors::local::provisioning;
namespace autosetup = connectors::local::autosetup;
namespace filechannel = connectors::local::filechannel;
using connectors::local::provisioning::ProvisioningError;

// The jobs handed to the blocking pool capture references only (to the call and the request,
// which outlive the await): GCC 12 destroys the temporaries of a co_await expression twice.

namespace {

// The answer of commands whose success carries no value: JSON null, so the page still receives a
// valid document.
std::string null_answer() { return "null"; }

}

asio::awaitable<Answer> discover_terminals(CommandCall& call)
{
    auto request = read_request(call, requests::read_discover_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The init-capture binds to the decoded request inside the Result, so the job works on a plain
    // DiscoverRequest. The inner lambda is the per-platform finder: terminals::discover decides
    // which platforms to ask and what a refusal means, and this only supplies the blocking lookup
    // with the pool.
    auto job = [&pool = call.state->db, &request = *request] {
        return terminals::discover(request, [&](const terminals::PlatformDescriptor& descriptor, const std::optional<std::string>& custom_path) {
            return provisioning::connection_status_blocking(descriptor, custom_path, pool);
        });
    };
    // The job is a named local passed by name, so it stays in the coroutine frame until the pool
    // has finished with it.
    auto found = co_await support::blocking::run(job);
    co_return answer_of(std::move(found), [](const std::vector<provisioning::DiscoveredTerminal>& list) {
        return provisioning::to_json(std::span<const provisioning::DiscoveredTerminal>(list));
    });
}

asio::awaitable<Answer> plan_terminal_connection(CommandCall& call)
{
    auto request = read_request(call, requests::read_terminal_action_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The operation is created in its own statement and awaited in the next, so temporaries made
    // for its arguments are gone before the co_await expression begins. The request is moved in
    // and must not be read after this line.
    auto planning = autosetup::plan_connection(call.state->db, std::move(*request), call.state->local_api_port);
    auto plan = co_await std::move(planning);
    co_return answer_of(std::move(plan), [](const autosetup::ConnectionPlan& p) { return p.to_json(); });
}

asio::awaitable<Answer> auto_connect_terminal(CommandCall& call)
{
    auto request = read_request(call, requests::read_auto_connect_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // Same two-step form as in planning; the resource folder is passed as well, which planning
    // does not need.
    auto connecting = autosetup::auto_connect(call.state->db, std::move(*request), call.state->resource_dir, call.state->local_api_port);
    auto connected = co_await std::move(connecting);
    co_return answer_of(std::move(connected), [](const autosetup::AutoConnectResult& r) { return r.to_json(); });
}

asio::awaitable<Answer> get_file_channel_status(CommandCall& call)
{
    // Set-up always starts the channel; a state without one has served nothing.
    if (!call.state->file_channel)
        co_return filechannel::FileChannelStatus {}.to_json();
    // Asking for the status is itself asynchronous, so the operation is named first and awaited
    // separately.
    auto reading = call.state->file_channel->status();
    auto status = co_await std::move(reading);
    co_return status.to_json();
}

asio::awaitable<Answer> install_terminal_connector(CommandCall& call)
{
    auto request = read_request(call, requests::read_terminal_action_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto install = provisioning::install_connector(call.state->db, std::move(*request), call.state->resource_dir, call.state->local_api_port);
    auto installed = co_await std::move(install);
    co_return answer_of(std::move(installed), [](const provisioning::ProvisioningResult& r) { return provisioning::to_json(r); });
}

asio::awaitable<Answer> verify_terminal_connector(CommandCall& call)
{
    auto request = read_request(call, requests::read_installation_id_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // A null pointer stands for "no file channel". Otherwise it points at the membership owned by
    // the channel in call.state, so that channel must not be replaced while the check is awaited.
    const provisioning::FileTransportMembership* file_transport = call.state->file_channel ? &call.state->file_channel->membership() : nullptr;
    auto verify = provisioning::connector_status(call.state->db, std::move(request->installation_id), file_transport);
    auto status = co_await std::move(verify);
    co_return answer_of(std::move(status), [](const provisioning::ConnectorStatus& s) { return provisioning::to_json(s); });
}

asio::awaitable<Answer> remove_terminal_connector(CommandCall& call)
{
    auto request = read_request(call, requests::read_installation_id_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The id is a reference into the request held by this coroutine, which is suspended, not
    // ended, while the job runs. No clock is passed, so the removal is stamped with the system
    // clock.
    auto job = [&pool = call.state->db, &id = request->installation_id] { return terminals::remove_connector(pool, id); };
    auto removed = co_await support::blocking::run(job);
    co_return answer_of(std::move(removed), null_answer);
}

asio::awaitable<Answer> open_terminal_target(CommandCall& call)
{
    auto request = read_request(call, requests::read_open_terminal_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The check and the opening share one job, so the target is opened straight after it was found
    // to be known. A check that fails with an error ends the job as well, and nothing is opened.
    auto job = [&pool = call.state->db, &request = *request]() -> Result<void, ProvisioningError> {
        // Only a known terminal's folder or program: the page cannot start or open anything else.
        TRY_ASSIGN(bool known, terminals::is_known_target(pool, request));
        if (!known)
            return fail(ProvisioningError::invalid_installation());
        // Both paths are handed over with the flag, the same flag by which is_known_target chose
        // the path it compared.
        return provisioning::open_target(request.executable_path, request.data_path, request.open_data_folder);
    };
    auto opened = co_await support::blocking::run(job);
    co_return answer_of(std::move(opened), null_answer);
}

}
