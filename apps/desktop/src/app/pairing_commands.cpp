/*
 * Answers the window's pairing and cloud status commands. Pairing state lives in two places, the
 * credential in the secure store and the columns of the device row, and unpairing has to clear
 * both and tell the cloud link in between. The pairing commands end by turning a freshly obtained
 * status into JSON through status_answer.
 */
#include "app/pairing_commands.hpp"

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "cloud/status.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "secure_store.hpp"
#include "support/blocking.hpp"

namespace tessarine::app::pairing_commands {

namespace sqlite = support::sqlite;

pairing::Result<void> clear_device_pairing(sqlite::Connection& db, std::string_view device_id)
{
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return std::unexpected(pairing::PairingError::database(transaction.error()));
    // Only these two columns are set to NULL. An id that matches no row updates nothing and still
    // counts as success, since the number of changed rows is not looked at.
    auto updated = sqlite::execute(db, "UPDATE devices SET paired_at = NULL, display_name = NULL WHERE id = ?", device_id);
    if (!updated)
        return std::unexpected(pairing::PairingError::database(updated.error()));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(pairing::PairingError::database(committed.error()));
    return {};
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;

namespace {

Answer status_answer(const pairing::Result<pairing::PairingStatus>& status)
{
    if (!status)
        return std::unexpected(status.error().text());
    return pairing::to_json(*status);
}

}

asio::awaitable<Answer> get_pairing_status(CommandCall& call)
{
    auto loading = pairing::load_status(call.state->db);
    auto status = co_await std::move(loading);
    co_return status_answer(status);
}

asio::awaitable<Answer> complete_pairing(CommandCall& call)
{
    auto request = read_request(call, requests::read_complete_pairing_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The code goes to the pairing flow unchanged and nowhere else: no log, no error text.
    auto pairing = pairing::complete_pairing(*call.state, std::move(request->pairing_code), std::move(request->display_name));
    auto status = co_await std::move(pairing);
    co_return status_answer(status);
}

// The order matters: status, credential, signal to the link, device row, status again. Each
// failure returns at once, so a credential that cannot be removed leaves the row untouched and the
// link untold.
asio::awaitable<Answer> unpair_device(CommandCall& call)
{
    auto loading = pairing::load_status(call.state->db);
    // Read first because the device id is needed for the update further down.
    auto before = co_await std::move(loading);
    if (!before)
        co_return std::unexpected(before.error().text());

    auto removal = [&folder = call.state->data_dir] { return secure_store::remove(folder, cloud::credential_file); };
    auto removed = co_await support::blocking::run(std::move(removal));
    if (!removed)
        co_return std::unexpected(pairing::PairingError::secure_storage(std::move(removed.error())).text());
    // The link is told as soon as the credential is gone, so it stops using it even when a later
    // step fails.
    if (call.state->cloud)
        cloud::signal_pairing_change(call.state->cloud->pairing_changed);

    // The id refers into before, which must stay alive until the job has finished. An error from
    // here on is reported although the credential is already gone.
    auto clearing = [&id = before->device_id](database::Connection& db) { return pairing_commands::clear_device_pairing(db, id); };
    auto cleared = co_await database::run(call.state->db, std::move(clearing));
    if (!cleared)
        co_return std::unexpected(cleared.error().text());

    // Loaded anew, since before still describes the device as it was prior to the removal.
    auto reloading = pairing::load_status(call.state->db);
    auto after = co_await std::move(reloading);
    co_return status_answer(after);
}

asio::awaitable<Answer> get_cloud_status(CommandCall& call)
{
    // Without a cloud link or its status this default-constructed value is the answer, so the
    // command does not fail.
    cloud::CloudStatus copy;
    if (call.state->cloud && call.state->cloud->status) {
        auto reading = cloud::read_status(*call.state->cloud->status);
        copy = co_await std::move(reading);
    }
    co_return cloud::to_json(copy);
}

}
