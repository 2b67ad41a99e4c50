#include "app/inbox.hpp"

#include "app/answers.hpp"
#include "app/commands.hpp"
#include "app/requests.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "signals/ledger.hpp"
#include "signals/store.hpp"
#include "support/blocking.hpp"

namespace tessarine::app::inbox {

namespace sqlite = support::sqlite;

Result<void, TextError> delete_item(sqlite::Connection& db, std::string_view message_id, const support::Clock& clock)
{
    auto sql_error = [](const sqlite::Error& e) { return TextError {e.text()}; };
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(sql_error(transaction.error()));
    // An instruction that acted on a live trade stays as its entry does: a later reply to it reaches
    // the trade along the reply chain, which would break here and fall back to another trade. So
    // does the chat on that chain: its key, which refuses such a reply, is kept only a week. A share
    // that waits for the entry to fill may go: it is sent all the same. A whole close may not: should
    // the entry be placed as a pending order, its instruction alone tells a close, which also closes
    // a fill that beats its cancel to the order, from a "cancel", which does not.
    auto check = db.prepare(std::string(signals::live_trade_records)
        + "SELECT EXISTS (SELECT 1 FROM normalized_signals s JOIN live_signals k ON k.signal_id = s.signal_id "
          "WHERE s.source_message_id = ?1), ?1 IN ("
        + signals::live_reply_chain_ids_sql()
        + "), EXISTS (SELECT 1 FROM normalized_signals s JOIN signal_trades t ON t.close_on_fill_signal_id = s.signal_id "
          "WHERE s.source_message_id = ?1 AND t.close_on_fill_fraction IS NULL AND t.state IN ('REQUESTED', 'OPEN', 'PENDING'))");
    if (!check)
        return fail(sql_error(check.error()));
    if (auto bound = check->bind_all(message_id); !bound)
        return fail(sql_error(bound.error()));
    auto live = check->step();
    if (!live)
        return fail(sql_error(live.error()));
    if (*live && check->int64(0) != 0)
        return fail(TextError {std::string(open_trade_refusal)});
    if (*live && check->int64(1) != 0)
        return fail(TextError {std::string(open_trade_chain_refusal)});
    if (*live && check->int64(2) != 0)
        return fail(TextError {std::string(waiting_close_refusal)});
    auto deleted = signals::remove_source_messages(db, clock.now(), "id = ?", message_id);
    if (!deleted)
        return fail(sql_error(deleted.error()));
    if (*deleted == 0)
        return fail(TextError {std::string(not_found_text)});
    if (auto committed = transaction->commit(); !committed)
        return fail(sql_error(committed.error()));
    return {};
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;

asio::awaitable<Answer> get_signal_inbox(CommandCall& call)
{
    // The purge takes a connection of its own, so it runs beside the pool's workers, not on one.
    auto purge = [&pool = call.state->db] { return signals::purge_expired_source_messages(pool); };
    auto purged = co_await support::blocking::run(std::move(purge));
    if (!purged)
        co_return std::unexpected(purged.error().text());
    auto query = [](database::Connection& db) { return read_signal_inbox_rows(db); };
    auto rows = co_await database::run(call.state->db, std::move(query));
    if (!rows)
        co_return std::unexpected(std::move(rows.error().message));
    co_return write_signal_inbox(*rows);
}

asio::awaitable<Answer> delete_signal_inbox_item(CommandCall& call)
{
    auto request = read_request(call, requests::read_delete_signal_inbox_item_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto job = [&id = request->message_id](database::Connection& db) { return inbox::delete_item(db, id); };
    auto deleted = co_await database::run(call.state->db, std::move(job));
    if (!deleted)
        co_return std::unexpected(std::move(deleted.error().message));
    co_return std::string("null");
}

}
