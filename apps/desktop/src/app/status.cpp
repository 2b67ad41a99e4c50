#include "app/status.hpp"

#include "app/answers.hpp"
#include "app/commands.hpp"
#include "connectors/local/bridge/server.hpp"
#include "database/async.hpp"
#include "lib.hpp"

namespace tessarine::app::status {

namespace sqlite = support::sqlite;

std::uint64_t live_terminal_count(sqlite::Connection& db, support::TimePoint now)
{
    // last_seen_at is stored in the same text form as the bound cut-off, so text order is time order.
    auto stmt = db.prepare("SELECT COUNT(*) FROM terminal_instances WHERE disconnected_at IS NULL AND last_seen_at >= ?");
    if (!stmt || !stmt->bind_all(support::format_sql_time(now - live_terminal_window)))
        return 0;
    auto row = stmt->step();
    if (!row || !*row)
        return 0;
    auto count = stmt->int64(0);
    return count < 1 ? 0 : static_cast<std::uint64_t>(count);
}

bool database_answers(sqlite::Connection& db)
{
    auto stmt = db.prepare("SELECT 1");
    if (!stmt)
        return false;
    auto row = stmt->step();
    return row && *row && !stmt->is_null(0) && stmt->int64(0) == 1;
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;
namespace bridge = connectors::local::bridge;

// The status records are copied under the read lock, which is released before any query, so a
// slow database never holds up the task that writes them.

asio::awaitable<Answer> get_bridge_status(CommandCall& call)
{
    bridge::BridgeStatus copy;
    if (call.state->bridge && call.state->bridge->status) {
        auto reading = call.state->bridge->status->read();
        auto guard = co_await std::move(reading);
        copy = *guard;
    }
    auto job = [now = support::utc_now()](database::Connection& db) -> Result<std::uint64_t, TextError> {
        return status::live_terminal_count(db, now);
    };
    auto count = co_await database::run(call.state->db, std::move(job));
    copy.active_sessions = count ? *count : 0;
    co_return copy.to_json();
}

asio::awaitable<Answer> get_agent_status(CommandCall& call)
{
    auto job = [](database::Connection& db) -> Result<bool, TextError> { return status::database_answers(db); };
    auto ready = co_await database::run(call.state->db, std::move(job));
    AgentStatus answer;
    answer.environment = call.state->environment;
    answer.database_ready = ready && *ready;
    answer.started_at = call.state->started_at;
    co_return write_agent_status(answer);
}

}
