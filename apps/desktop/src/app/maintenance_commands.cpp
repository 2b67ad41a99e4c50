/*
 * Window commands for sync and local data, each a thin step between the request and the work in
 * resync or maintenance. A command reads its request first if it takes one, runs a single job
 * through database::run, and hands the result with a JSON writer to answer_of. A request that does
 * not read ends the command before a job is started.
 */
#include "app/commands.hpp"

#include "app/requests.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "maintenance.hpp"
#include "resync.hpp"

namespace tessarine::app::commands {

namespace asio = boost::asio;
using database::Connection;

asio::awaitable<Answer> get_sync_health(CommandCall& call)
{
    auto health = co_await database::run(call.state->db, [](Connection& db) { return resync::sync_health(db); });
    co_return answer_of(std::move(health), [](const resync::SyncHealth& h) { return resync::to_json(h); });
}

asio::awaitable<Answer> get_local_data_summary(CommandCall& call)
{
    auto summary = co_await database::run(call.state->db, [](Connection& db) { return maintenance::local_data_summary(db); });
    co_return answer_of(std::move(summary), [](const maintenance::LocalDataSummary& s) { return maintenance::to_json(s); });
}

asio::awaitable<Answer> clear_local_history(CommandCall& call)
{
    auto request = read_request(call, requests::read_clear_local_history_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The flag is copied into the job, which therefore needs nothing of the request record.
    auto summary = co_await database::run(call.state->db, [discard = request->discard_unsent](Connection& db) {
        return maintenance::clear_local_history(db, discard);
    });
    co_return answer_of(std::move(summary), [](const maintenance::LocalDataSummary& s) { return maintenance::to_json(s); });
}

asio::awaitable<Answer> resync_local_state(CommandCall& call)
{
    auto summary = co_await database::run(call.state->db, [](Connection& db) { return resync::queue_full_resync(db); });
    co_return answer_of(std::move(summary), [](const resync::ResyncSummary& s) { return resync::to_json(s); });
}

asio::awaitable<Answer> import_account_history(CommandCall& call)
{
    auto request = read_request(call, requests::read_import_history_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The reader has checked only that days is an integer, so queue_history_import receives 0 or a
    // negative number as given.
    auto queued = co_await database::run(call.state->db, [days = request->days](Connection& db) {
        return resync::queue_history_import(db, days);
    });
    // The writer takes no argument because nothing of the result is shown: success is answered as
    // a bare JSON null.
    co_return answer_of(std::move(queued), [] { return std::string("null"); });
}

}
