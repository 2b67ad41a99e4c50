/*
 * Carries out discovery, connector removal and the check on targets to be opened. Discovery drives
 * a finder supplied by the caller and merges what it reports. Removal changes the database first,
 * in one transaction, and touches the terminal's folder only after the commit. The target check
 * compares normalised path keys, first with the installation rows and then with what discovery
 * finds on the machine.
 */
#include "app/terminals.hpp"

#include "connectors/local/provisioning/sql.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

#include <algorithm>

namespace tessarine::app::terminals {

namespace provisioning = connectors::local::provisioning;
namespace platform = connectors::local::platform;
namespace sqlite = support::sqlite;
namespace fs = std::filesystem;

Result<std::vector<DiscoveredTerminal>, ProvisioningError> discover(const DiscoverRequest& request, const PlatformDiscovery& find)
{
    // With a named platform the finder's result is returned as it is, so an InvalidInstallation
    // error reaches the caller here, while the sweep below skips over it.
    if (request.platform) {
        const auto* descriptor = platform::platform_descriptor(*request.platform);
        if (!descriptor)
            return fail(ProvisioningError::platform_not_supported());
        return find(*descriptor, request.custom_path);
    }
    std::vector<DiscoveredTerminal> terminals;
    bool found_any = false;
    for (const auto* descriptor : platform::all_platforms()) {
        auto found = find(*descriptor, request.custom_path);
        if (!found) {
            // Only a refusal of the path lets the sweep go on. Any other error ends it and drops
            // the terminals already gathered, so a partial list is never passed off as a full one.
            if (found.error().kind() == ProvisioningError::Kind::InvalidInstallation)
                continue;
            return fail(std::move(found.error()));
        }
        found_any = found_any || !found->empty();
        std::move(found->begin(), found->end(), std::back_inserter(terminals));
    }
    // A path of blanks counts as no path: with "  " and nothing found the answer is an empty list,
    // while a real path that yields nothing is an error. The trimming serves this test alone; the
    // finder receives the path untrimmed.
    if (request.custom_path && !support::utf8::trim(*request.custom_path).empty() && !found_any)
        return fail(ProvisioningError::invalid_installation());
    // The sort is stable, so entries equal in all three fields keep the order in which the finder
    // listed them.
    std::stable_sort(terminals.begin(), terminals.end(), [](const DiscoveredTerminal& a, const DiscoveredTerminal& b) {
        return std::tie(a.platform, a.display_name, a.data_path) < std::tie(b.platform, b.display_name, b.data_path);
    });
    return terminals;
}

namespace {

// Runs one update with the time bound as ?1 and the installation id as ?2, so each statement given
// to it must use the parameters in that order. The number of changed rows is written only on
// success.
Result<void, ProvisioningError> run(sqlite::Connection& db, std::string_view sql, const std::string& now, const std::string& id,
    std::int64_t* changed = nullptr)
{
    auto done = sqlite::execute(db, sql, now, id);
    if (!done)
        return fail(provisioning::database_failure(done.error()));
    if (changed)
        *changed = *done;
    return {};
}

// The installation's data folder and platform, while it is not removed.
struct Installation {
    std::string data_path;
    std::string platform;
};

// An unknown id and an installation already removed both give an empty optional, which the caller
// reports as not found; a failing query is an error instead.
Result<std::optional<Installation>, ProvisioningError> active_installation(sqlite::Connection& db, const std::string& id)
{
    TRY_ASSIGN(auto row, provisioning::first_row(db,
        "SELECT data_path, platform FROM terminal_installations WHERE installation_id = ? AND revoked_at IS NULL", id));
    if (!row)
        return std::optional<Installation> {};
    return std::optional<Installation> {Installation {row->text(0), row->text(1)}};
}

}

Result<void, ProvisioningError> remove_connector(const database::Pool& pool, const std::string& installation_id, const support::Clock& clock)
{
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto& db = **lease;
    TRY_ASSIGN(auto installation, active_installation(db, installation_id));
    if (!installation)
        return fail(ProvisioningError::installation_not_found());
    // Looked up before anything is written: an installation of an unsupported platform is refused
    // with its rows untouched.
    const auto* descriptor = platform::platform_descriptor(installation->platform);
    if (!descriptor)
        return fail(ProvisioningError::platform_not_supported());

    // One time for all four updates, so every row changed by this removal carries the same value.
    auto now = support::format_sql_time(clock.now());
    {
        auto transaction = sqlite::Transaction::begin(db);
        if (!transaction)
            return fail(provisioning::database_failure(transaction.error()));
        // Guarded by revoked_at: of two removals racing, the second finds nothing to remove
        // instead of moving the first one's times.
        std::int64_t removed = 0;
        TRY(run(db,
            "UPDATE terminal_installations SET revoked_at = ?1, wizard_step = 'REMOVED', updated_at = ?1 "
            "WHERE installation_id = ?2 AND revoked_at IS NULL",
            now, installation_id, &removed));
        if (removed == 0)
            return fail(ProvisioningError::installation_not_found());
        TRY(run(db, "UPDATE terminal_provisioning_credentials SET revoked_at = ?1 WHERE installation_id = ?2 AND revoked_at IS NULL",
            now, installation_id));
        // Sessions hold no installation id of their own in this query; they are reached through
        // their terminal instance. The subquery does not look at disconnected_at, so open sessions
        // of instances that disconnected earlier are revoked too.
        TRY(run(db,
            "UPDATE ea_sessions SET revoked_at = ?1 WHERE revoked_at IS NULL "
            "AND terminal_id IN (SELECT id FROM terminal_instances WHERE installation_id = ?2)",
            now, installation_id));
        // Instances that disconnected earlier keep their original time.
        TRY(run(db, "UPDATE terminal_instances SET disconnected_at = ?1 WHERE installation_id = ?2 AND disconnected_at IS NULL",
            now, installation_id));
        if (auto committed = transaction->commit(); !committed)
            return fail(provisioning::database_failure(committed.error()));
    }

    // Files are touched only after the commit, so a removal that fails in the database leaves the
    // connector's files in place. The folder comes from the row read before the update.
    fs::path data_folder(installation->data_path);
    for (const auto& relative : {descriptor->connector_path(), descriptor->provisioning_file_path(), descriptor->session_file_path()}) {
        if (auto removed = provisioning::remove_file_if_present(provisioning::join_relative(data_folder, relative)); !removed)
            return fail(ProvisioningError::file(removed.error()));
    }
    provisioning::clear_transport_folders(*descriptor, data_folder);
    provisioning::remove_startup_config(data_folder);
    return {};
}

Result<bool, ProvisioningError> is_known_target(const database::Pool& pool, const OpenTerminalRequest& request)
{
    // Works on the text of the path alone: the file need not exist and links are not followed. For
    // example "/opt/mt5/data/.." normalises to "/opt/mt5/", which has no file name, so its parent
    // "/opt/mt5" is taken. A bare root has no relative part and is kept as it is.
    auto key = [](const std::string& path) {
        auto normal = fs::path(path).lexically_normal();
        // "folder/" names the same folder as "folder".
        if (!normal.has_filename() && normal.has_relative_path())
            normal = normal.parent_path();
        return provisioning::path_key(normal);
    };
    // The flag picks the field on both sides, so a folder is compared only with data folders and a
    // program only with executables.
    auto wanted = key(request.open_data_folder ? request.data_path : request.executable_path);
    auto matches = [&](const std::string& executable, const std::string& data_folder) {
        return key(request.open_data_folder ? data_folder : executable) == wanted;
    };

    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    // There is no filter on revoked_at, so the terminal of a removed installation still counts as
    // known.
    auto rows = (*lease)->prepare("SELECT executable_path, data_path FROM terminal_installations");
    if (!rows)
        return fail(provisioning::database_failure(rows.error()));
    while (true) {
        auto row = rows->step();
        if (!row)
            return fail(provisioning::database_failure(row.error()));
        // A successful step without a row marks the end of the result, unlike the failed step
        // above.
        if (!*row)
            break;
        if (matches(rows->text(0), rows->text(1)))
            return true;
    }
    // Reached only when no row matched; this is what recognises terminals that are on the machine
    // but were never recorded.
    for (const auto* descriptor : platform::all_platforms()) {
        for (const auto& candidate : provisioning::discover_terminal_installations(*descriptor))
            if (matches(provisioning::path_text(candidate.executable_path), provisioning::path_text(candidate.data_path)))
                return true;
    }
    return false;
}

}
