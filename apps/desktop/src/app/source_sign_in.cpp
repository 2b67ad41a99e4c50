/*
 * Passes sign-in steps and sign-outs to a message source and mirrors their outcome in the
 * account's display columns. The commands that change something call the source first, update the
 * row only after it has agreed, and then read the authorization state afresh for the answer. A
 * refusal by the source therefore leaves the row as it was, and the window sees the state after
 * the step.
 */
#include "app/source_sign_in.hpp"

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "app/source_command.hpp"
#include "database/async.hpp"
#include "lib.hpp"

namespace tessarine::app::source_sign_in {

namespace sqlite = support::sqlite;

Result<void, TextError> store_account_hint(sqlite::Connection& db, std::string_view account_id, std::string_view hint, support::TimePoint now)
{
    auto updated = sqlite::execute(db, "UPDATE source_accounts SET account_hint = ?, updated_at = ? WHERE id = ?", hint,
        support::format_sql_time(now), account_id);
    if (!updated)
        return fail(TextError {updated.error().text()});
    return {};
}

Result<void, TextError> clear_account_identity(sqlite::Connection& db, std::string_view account_id, support::TimePoint now)
{
    // The row is kept and only its two texts become NULL, because store_account_hint updates an
    // existing row and would find nothing to change after a deletion.
    auto updated = sqlite::execute(db, "UPDATE source_accounts SET account_hint = NULL, display_name = NULL, updated_at = ? WHERE id = ?",
        support::format_sql_time(now), account_id);
    if (!updated)
        return fail(TextError {updated.error().text()});
    return {};
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;

// The sign-in input holds a phone number, a code, a password or a token: nothing here logs it or
// puts it into an error text; only the masked hint is stored.

namespace {

// Takes a plain reference, so the caller must keep the source alive during the await; the commands
// do so through the shared_ptr in command.
asio::awaitable<Answer> state_of(sources::MessageSource& source)
{
    auto reading = source.authorization_state();
    auto state = co_await std::move(reading);
    co_return state.to_json();
}

}

asio::awaitable<Answer> get_source_authorization_state(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_request));
    auto answer = co_await state_of(*command.source);
    co_return answer;
}

asio::awaitable<Answer> submit_source_authorization(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, read_source_authorization_request));
    auto& source = *command.source;
    // The mask has to be made now, because the next statement moves the input away.
    auto hint = mask_account_hint(command.request.input);
    auto submitting = source.submit_authorization(std::move(command.request.input));
    CO_TRY(with_text(co_await std::move(submitting)));
    // A QR code, code or password step gives no hint, so the one stored by an earlier phone-number
    // step stays in place.
    if (hint) {
        // The time is taken when the job is created, not when it runs. The hint is captured by
        // reference and lives in this coroutine's frame until the job ends.
        auto job = [&hint = *hint, account = source.account_id(), now = support::utc_now()](database::Connection& db) {
            return source_sign_in::store_account_hint(db, account, hint, now);
        };
        CO_TRY(with_text(co_await database::run(call.state->db, std::move(job))));
    }
    auto answer = co_await state_of(source);
    co_return answer;
}

asio::awaitable<Answer> logout_source(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_request));
    auto& source = *command.source;
    auto leaving = source.logout();
    // A failed logout returns here, so the hint and name remain for an account that is still
    // signed in.
    CO_TRY(with_text(co_await std::move(leaving)));
    auto job = [account = source.account_id(), now = support::utc_now()](database::Connection& db) {
        return source_sign_in::clear_account_identity(db, account, now);
    };
    CO_TRY(with_text(co_await database::run(call.state->db, std::move(job))));
    auto answer = co_await state_of(source);
    co_return answer;
}

}
