// The one-time credential, and the pass that hands a connector which lost its session a new one.
#include "connectors/local/provisioning/credential.hpp"
#include "connectors/local/provisioning/sql.hpp"

#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace tessarine::connectors::local::provisioning {

namespace sqlite = support::sqlite;

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::connectors::local::provisioning";

// The credentials of an installation that a connector could still register with.
Result<std::vector<std::string>, ProvisioningError> open_credentials(sqlite::Connection& db, const std::string& installation_id,
    const std::string& now)
{
    return all_rows(db,
        "SELECT id FROM terminal_provisioning_credentials WHERE installation_id = ? AND consumed_at IS NULL "
        "AND revoked_at IS NULL AND expires_at > ? ORDER BY id",
        [](sqlite::Statement& row) { return row.text(0); }, installation_id, now);
}

// A terminal of installation `i` is live while it reported since ?1, or while it holds a session
// the bridge would still accept at ?2: a connector that comes back with its kept session (after an
// agent restart that did not outlast it) needs no credential. That holds only once the terminal
// has reported since it registered (registration writes both times alike): until then the answer
// may never have reached the connector, whose credential is used up, and waiting for that session
// to lapse would leave the terminal without commands for the whole session lifetime. A terminal
// whose connector ended its session in order is not live however recently it reported: another
// chart of it may be waiting for a credential to take over.
constexpr std::string_view live_terminal_of_installation =
    "SELECT 1 FROM terminal_instances t WHERE t.installation_id = i.installation_id AND t.disconnected_at IS NULL AND (t.last_seen_at >= ?1 OR ("
    "t.last_seen_at IS NOT t.connected_at AND EXISTS ("
    "SELECT 1 FROM ea_sessions s WHERE s.terminal_id = t.id AND s.revoked_at IS NULL AND s.expires_at > ?2)))";

Result<bool, ProvisioningError> has_live_terminal(sqlite::Connection& db, const std::string& installation_id, const std::string& bound,
    const std::string& now)
{
    TRY_ASSIGN(auto row, first_row(db,
                             "SELECT 1 FROM terminal_installations i WHERE i.installation_id = ?3 AND EXISTS ("
                                 + std::string(live_terminal_of_installation) + ")",
                             bound, now, installation_id));
    return row.has_value();
}

struct Candidate {
    std::string installation_id;
    std::string data_path;
    std::string platform;
    std::string installed_hash;
};

// Installations that are neither removed nor revoked and have no live terminal.
Result<std::vector<Candidate>, ProvisioningError> quiet_installations(sqlite::Connection& db, const std::string& bound,
    const std::string& now)
{
    return all_rows(db,
        "SELECT i.installation_id, i.data_path, i.platform, i.installed_ea_hash FROM terminal_installations i "
        "WHERE i.revoked_at IS NULL AND i.installed_ea_hash IS NOT NULL AND NOT EXISTS ("
            + std::string(live_terminal_of_installation) + ") ORDER BY i.installation_id",
        [](sqlite::Statement& row) { return Candidate {row.text(0), row.text(1), row.text(2), row.text(3)}; }, bound, now);
}

// Issues the installation's new credential unless, inside the transaction, its terminal turned out
// to be live or someone else (an installation, a registration) issued or used one meanwhile.
// Answers whether it wrote one.
Result<bool, ProvisioningError> reissue_one(const database::Pool& pool, const Candidate& candidate, const PlatformDescriptor& descriptor,
    std::uint16_t port, const support::Clock& clock)
{
    auto provisioning_file = join_relative(candidate.data_path, descriptor.provisioning_file_path());
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto& db = lease->connection();

    auto now = clock.now();
    auto now_text = support::format_sql_time(now);
    TRY_ASSIGN(auto seen_open, open_credentials(db, candidate.installation_id, now_text));
    std::error_code ec;
    if (!seen_open.empty() && fs::exists(provisioning_file, ec))
        return false;
    TRY_ASSIGN(auto device_id, first_device_id(db));

    CredentialText credential;
    {
        auto transaction = sqlite::Transaction::begin(db);
        if (!transaction)
            return fail(database_failure(transaction.error()));
        TRY_ASSIGN(bool live, has_live_terminal(db, candidate.installation_id, support::format_sql_time(now - live_session_window), now_text));
        TRY_ASSIGN(auto open_now, open_credentials(db, candidate.installation_id, now_text));
        bool issued_meanwhile = std::ranges::any_of(open_now, [&](const std::string& id) { return std::ranges::find(seen_open, id) == seen_open.end(); });
        TRY_ASSIGN(auto still_active, first_row(db,
                                          "SELECT 1 FROM terminal_installations WHERE installation_id = ? AND revoked_at IS NULL "
                                          "AND installed_ea_hash = ?",
                                          candidate.installation_id, candidate.installed_hash));
        if (live || issued_meanwhile || !still_active)
            return false;
        TRY(store_credential(db, candidate.installation_id, device_id, credential, now));
        if (auto committed = transaction->commit(); !committed)
            return fail(database_failure(committed.error()));
    }

    fs::create_directories(provisioning_file.parent_path(), ec);
    if (ec)
        return fail(ProvisioningError::file(ec));
    TRY(write_provisioning_file(provisioning_file, credential, candidate.installation_id, port, now + credential_lifetime));
    return true;
}

}

CredentialText::CredentialText()
{
    std::array<std::uint8_t, 32> bytes {};
    support::random_bytes(bytes);
    m_text = support::base64url_encode(bytes);
    support::secure_zero(bytes.data(), bytes.size());
}

CredentialText::~CredentialText() { support::secure_zero(m_text.data(), m_text.size()); }

Result<std::optional<std::string>, ProvisioningError> first_device_id(sqlite::Connection& db)
{
    TRY_ASSIGN(auto row, first_row(db, "SELECT id FROM devices ORDER BY created_at LIMIT 1"));
    if (!row)
        return std::optional<std::string> {};
    return std::optional<std::string> {row->text(0)};
}

Result<void, ProvisioningError> store_credential(sqlite::Connection& db, const std::string& installation_id,
    const std::optional<std::string>& device_id, const CredentialText& credential, support::TimePoint now)
{
    auto now_text = support::format_sql_time(now);
    TRY(run_statement(db,
        "UPDATE terminal_provisioning_credentials SET revoked_at = ? "
        "WHERE installation_id = ? AND consumed_at IS NULL AND revoked_at IS NULL",
        now_text, installation_id));
    TRY(run_statement(db,
        "INSERT INTO terminal_provisioning_credentials (id, installation_id, device_id, credential_hash, expires_at, created_at, "
        "consumed_at, revoked_at) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL)",
        support::new_uuid_text(), installation_id, device_id, sha256_hex(credential.text()),
        support::format_sql_time(now + credential_lifetime), now_text));
    return {};
}

Result<void, ProvisioningError> write_provisioning_file(const fs::path& file, const CredentialText& credential,
    const std::string& installation_id, std::uint16_t port, support::TimePoint expires_at)
{
    std::string contents = credential.text() + "\n" + installation_id + "\nhttp://127.0.0.1:" + std::to_string(port) + "\n"
        + support::format_sql_time(expires_at) + "\n";
    auto written = write_file_replacing(file, contents, 0600);
    support::secure_zero(contents.data(), contents.size());
    if (!written)
        return fail(ProvisioningError::file(written.error()));
    if (auto restricted = restrict_file_acl(file); !restricted)
        return fail(ProvisioningError::file(restricted.error()));
    return {};
}

Result<std::vector<std::string>, ProvisioningError> reissue_credentials_blocking(const database::Pool& pool, std::uint16_t port,
    const support::Clock& clock)
{
    // Expired credentials are revoked and their files gone first, so what stays open is usable.
    TRY(expire_credentials_blocking(pool, clock));
    std::vector<Candidate> candidates;
    {
        auto lease = pool.acquire();
        if (!lease)
            return fail(ProvisioningError::database(lease.error().text()));
        auto now = clock.now();
        TRY_ASSIGN(candidates, quiet_installations(lease->connection(), support::format_sql_time(now - live_session_window),
                                   support::format_sql_time(now)));
    }
    std::vector<std::string> issued;
    for (const auto& candidate : candidates) {
        const auto* descriptor = platform::platform_descriptor(candidate.platform);
        if (!descriptor)
            continue;
        // A connector file that is not the one installed is left for the user to repair.
        auto hash = file_sha256_hex(join_relative(candidate.data_path, descriptor->connector_path()));
        if (!hash || *hash != candidate.installed_hash)
            continue;
        auto written = reissue_one(pool, candidate, *descriptor, port, clock);
        if (!written) {
            // One terminal's folder must not keep the others from reconnecting.
            if (written.error().kind() == ProvisioningError::Kind::Database)
                return fail(std::move(written.error()));
            log::warn(log_target, "a new connector credential could not be written",
                {{"installation_id", candidate.installation_id}, {"error", written.error().text()}});
            continue;
        }
        if (*written) {
            log::info(log_target, "issued a new connector credential", {{"installation_id", candidate.installation_id}});
            issued.push_back(candidate.installation_id);
        }
    }
    return issued;
}

boost::asio::awaitable<void> run_reissue_passes(database::Pool pool, std::uint16_t port,
    std::optional<support::channels::WatchReceiver<support::Uuid>> ended_sessions, std::chrono::steady_clock::duration interval)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto passing = support::blocking::run([&pool, port] { return reissue_credentials_blocking(pool, port); });
        auto pass = co_await std::move(passing);
        if (!pass)
            log::warn(log_target, "the connector credential pass failed", {{"error", pass.error().text()}});
        timer.expires_after(interval);
        if (!ended_sessions) {
            auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error)
                co_return;
            continue;
        }
        auto sleeping = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto ended = ended_sessions->changed();
        auto woken = co_await (std::move(sleeping) || std::move(ended));
        if (woken.index() == 0 && std::get<0>(std::get<0>(woken)))
            co_return;
        if (woken.index() == 1 && std::get<1>(woken) == support::channels::WatchStatus::Cancelled)
            co_return;
        // Without a bridge to tell, the passes go on by the clock alone.
        if (woken.index() == 1 && std::get<1>(woken) == support::channels::WatchStatus::Closed)
            ended_sessions.reset();
    }
}

}
