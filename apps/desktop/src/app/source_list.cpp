// The source list and one source's runtime flags. Both only read.

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "app/source_command.hpp"
#include "database/async.hpp"
#include "lib.hpp"

namespace tessarine::app::commands {

namespace asio = boost::asio;
namespace sqlite = support::sqlite;

namespace {

// The part of a source's summary that comes from the database; the defaults describe an account
// with no row and no followed channels.
struct StoredAccount {
    std::optional<std::string> account_hint;
    std::optional<std::string> display_name;
    std::int64_t monitored_channel_count = 0;
};

// Runs two independent queries. A missing account row is no error: both texts stay unset and the
// channel count is still read.
Result<StoredAccount, TextError> read_stored_account(sqlite::Connection& db, std::string_view account_id)
{
    auto sql_error = [](const sqlite::Error& e) { return TextError {e.text()}; };
    StoredAccount stored;
    auto row = db.prepare("SELECT account_hint, display_name FROM source_accounts WHERE id = ?");
    if (!row)
        return fail(sql_error(row.error()));
    if (auto bound = row->bind_all(account_id); !bound)
        return fail(sql_error(bound.error()));
    auto found = row->step();
    if (!found)
        return fail(sql_error(found.error()));
    if (*found) {
        stored.account_hint = row->optional_text(0);
        stored.display_name = row->optional_text(1);
    }
    // An aggregate without GROUP BY yields one row even when nothing matches, so an account with
    // no channels is counted as 0.
    auto count = db.prepare("SELECT COUNT(*) FROM source_monitored_channels WHERE account_id = ?");
    if (!count)
        return fail(sql_error(count.error()));
    if (auto bound = count->bind_all(account_id); !bound)
        return fail(sql_error(bound.error()));
    auto counted = count->step();
    if (!counted)
        return fail(sql_error(counted.error()));
    if (*counted)
        stored.monitored_channel_count = count->int64(0);
    return stored;
}

// Copies the text, so a summary does not depend on how long the source keeps the characters behind
// the view.
std::optional<std::string> owned(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

}

// Sources are awaited in turn, so their waiting times add up and the summaries keep the registry's
// order.
asio::awaitable<Answer> list_sources(CommandCall& call)
{
    std::vector<SourceSummary> summaries;
    // One source after the other; any failure fails the whole list.
    for (const auto& source : call.state->sources.all()) {
        // The state goes into the summary as it is, with no error branch; the failures that end
        // the list come from the database read below.
        auto reading = source->authorization_state();
        auto authorization = co_await std::move(reading);
        auto job = [account = source->account_id()](database::Connection& db) { return read_stored_account(db, account); };
        CO_TRY_ASSIGN(auto stored, with_text(co_await database::run(call.state->db, std::move(job))));
        // The runtime status is sampled here, after both awaits, whereas the authorization was
        // read before the database job. The two can therefore describe slightly different moments.
        summaries.push_back(SourceSummary {
            .source_type = source->source_type(),
            .runtime = source->runtime_status(),
            .authorization = std::move(authorization),
            .account_hint = std::move(stored.account_hint),
            .display_name = std::move(stored.display_name),
            .monitored_channel_count = stored.monitored_channel_count,
            .advisory = owned(source->advisory()),
            .auth_mode = owned(source->auth_mode()),
        });
    }
    co_return write_source_summaries(summaries);
}

// Needs neither the database nor an awaited call to the source: once the source is resolved, its
// current status is written out directly.
asio::awaitable<Answer> get_source_runtime_status(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_request));
    co_return command.source->runtime_status().to_json();
}

}
