#include "app/commands.hpp"

#include "app/requests.hpp"
#include "app/terminals.hpp"
#include "lib.hpp"
#include "support/blocking.hpp"

namespace tessarine::app::commands {

namespace asio = boost::asio;
namespace provisioning = connectors::local::provisioning;
using connectors::local::ProvisioningError;

// The jobs handed to the blocking pool capture references only (to the call and the request,
// which outlive the await): GCC 12 destroys the temporaries of a co_await expression twice.

namespace {

std::string null_answer() { return "null"; }

}

asio::awaitable<Answer> discover_terminals(CommandCall& call)
{
    auto request = read_request(call, requests::read_discover_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto job = [&pool = call.state->db, &request = *request] {
        return terminals::discover(request, [&](const terminals::PlatformDescriptor& descriptor, const std::optional<std::string>& custom_path) {
            return provisioning::connection_status_blocking(descriptor, custom_path, pool);
        });
    };
    auto found = co_await support::blocking::run(job);
    co_return answer_of(std::move(found), [](const std::vector<provisioning::DiscoveredTerminal>& list) {
        return provisioning::to_json(std::span<const provisioning::DiscoveredTerminal>(list));
    });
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
    // The file channel is not part of this build, so no installation is known to use it.
    auto verify = provisioning::connector_status(call.state->db, std::move(request->installation_id), nullptr);
    auto status = co_await std::move(verify);
    co_return answer_of(std::move(status), [](const provisioning::ConnectorStatus& s) { return provisioning::to_json(s); });
}

asio::awaitable<Answer> remove_terminal_connector(CommandCall& call)
{
    auto request = read_request(call, requests::read_installation_id_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto job = [&pool = call.state->db, &id = request->installation_id] { return terminals::remove_connector(pool, id); };
    auto removed = co_await support::blocking::run(job);
    co_return answer_of(std::move(removed), null_answer);
}

asio::awaitable<Answer> open_terminal_target(CommandCall& call)
{
    auto request = read_request(call, requests::read_open_terminal_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto job = [&pool = call.state->db, &request = *request]() -> Result<void, ProvisioningError> {
        // Only a known terminal's folder or program: the page cannot start or open anything else.
        TRY_ASSIGN(bool known, terminals::is_known_target(pool, request));
        if (!known)
            return fail(ProvisioningError::invalid_installation());
        return provisioning::open_target(request.executable_path, request.data_path, request.open_data_folder);
    };
    auto opened = co_await support::blocking::run(job);
    co_return answer_of(std::move(opened), null_answer);
}

}
