// The routing settings commands: thin over the routing subsystem's load and save, whose texts
// reach the window unchanged.

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "routing/settings.hpp"
#include "support/clock.hpp"

namespace tessarine::app::commands {

namespace asio = boost::asio;

namespace {

// Both commands end here, so a failed load and a failed save are answered alike: the error's
// message becomes the answer's error, and success becomes the written settings.
Answer settings_answer(Result<routing::RoutingSettings, routing::Error> settings)
{
    if (!settings)
        return std::unexpected(std::move(settings.error().message));
    return routing::write_routing_settings(*settings);
}

}

asio::awaitable<Answer> get_routing_settings(CommandCall& call)
{
    // Captures nothing, since loading needs just the connection that database::run passes in.
    auto job = [](database::Connection& db) { return routing::load_routing_settings(db, support::SystemClock::instance()); };
    auto settings = co_await database::run(call.state->db, std::move(job));
    co_return settings_answer(std::move(settings));
}

asio::awaitable<Answer> set_routing_settings(CommandCall& call)
{
    auto request = read_request(call, requests::read_routing_settings_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The job refers to the record inside the outer request instead of copying it. That holds
    // because the coroutine frame keeps request alive until the awaited run has finished.
    auto job = [&request = *request](database::Connection& db) {
        return routing::save_routing_settings(db, request, support::SystemClock::instance());
    };
    auto settings = co_await database::run(call.state->db, std::move(job));
    co_return settings_answer(std::move(settings));
}

}
