// Connector status: each discovered terminal joined with the agent's installation record, its
// terminal instance and its pending credentials.
#include "connectors/local/provisioning/provisioning.hpp"
#include "connectors/local/provisioning/sql.hpp"

#include "support/blocking.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

#include <algorithm>

namespace tessarine::connectors::local::provisioning {

namespace sqlite = support::sqlite;

namespace {

// A terminal counts as connected while its last heartbeat is this recent.
constexpr std::chrono::seconds connected_window {90};


template<typename... Args>
Result<std::int64_t, ProvisioningError> count(sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    TRY_ASSIGN(auto row, first_row(db, sql, args...));
    return row ? row->int64(0) : 0;
}

Result<std::int64_t, ProvisioningError> pending_credentials(sqlite::Connection& db, const std::string& installation_id, const std::string& now)
{
    return count(db,
        "SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE installation_id = ? AND consumed_at IS NULL "
        "AND revoked_at IS NULL AND expires_at > ?",
        installation_id, now);
}

void optional_string(support::json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

void write_terminal(support::json::Writer& writer, const DiscoveredTerminal& t)
{
    writer.begin_object()
        .member_string("platform", t.platform)
        .member_string("platformName", t.platform_name)
        .key("connectorAvailable")
        .boolean(t.connector_available)
        .member_string("discoveryId", t.discovery_id)
        .member_string("displayName", t.display_name)
        .member_string("executablePath", t.executable_path)
        .member_string("dataPath", t.data_path)
        .key("portable")
        .boolean(t.portable)
        .key("running")
        .boolean(t.running);
    optional_string(writer, "accountHint", t.account_hint);
    optional_string(writer, "existingConnectorVersion", t.existing_connector_version);
    optional_string(writer, "existingConnectorHash", t.existing_connector_hash);
    optional_string(writer, "installationId", t.installation_id);
    writer.member_string("health", to_text(t.health)).member_string("wizardStep", t.wizard_step).key("plannedFiles").begin_array();
    for (const auto& file : t.planned_files)
        writer.string(file);
    writer.end_array().key("reconnecting").boolean(t.reconnecting).end_object();
}

// What the file system says about one terminal, gathered before the database is asked.
struct Scanned {
    TerminalCandidate candidate;
    std::string data_text;
    std::optional<std::string> connector_hash;
    std::optional<std::string> account_hint;
    bool running = false;
};

struct InstallationRow {
    std::string installation_id;
    std::optional<std::string> installed_ea_version;
    std::optional<std::string> installed_ea_hash;
    std::string wizard_step;
    bool revoked = false;
};

TerminalHealth health_of(const std::optional<InstallationRow>& row, const std::optional<std::string>& connector_hash,
    std::int64_t live_instances, std::int64_t pending)
{
    if (!row)
        return TerminalHealth::NotInstalled;
    if (row->revoked)
        return TerminalHealth::Revoked;
    if (row->installed_ea_hash && (!connector_hash || *connector_hash != *row->installed_ea_hash))
        return TerminalHealth::Modified;
    if (live_instances > 0)
        return TerminalHealth::Connected;
    if (pending > 0)
        return TerminalHealth::AwaitingProvisioning;
    return TerminalHealth::Stale;
}

}

std::string_view to_text(TerminalHealth health)
{
    switch (health) {
    case TerminalHealth::NotInstalled: return "NOT_INSTALLED";
    case TerminalHealth::AwaitingProvisioning: return "AWAITING_PROVISIONING";
    case TerminalHealth::Connected: return "CONNECTED";
    case TerminalHealth::Stale: return "STALE";
    case TerminalHealth::Modified: return "MODIFIED";
    case TerminalHealth::Revoked: return "REVOKED";
    }
    return "NOT_INSTALLED";
}

std::string to_json(const DiscoveredTerminal& terminal)
{
    std::string out;
    support::json::Writer writer(out);
    write_terminal(writer, terminal);
    return out;
}

std::string to_json(std::span<const DiscoveredTerminal> terminals)
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_array();
    for (const auto& terminal : terminals)
        write_terminal(writer, terminal);
    writer.end_array();
    return out;
}

Result<std::vector<DiscoveredTerminal>, ProvisioningError> connection_status_blocking(const PlatformDescriptor& descriptor,
    const std::optional<std::string>& custom_path, const database::Pool& pool, const support::Clock& clock)
{
    TRY(expire_credentials_blocking(pool, clock));
    auto connector_path = descriptor.connector_path();
    auto provisioning_file_path = descriptor.provisioning_file_path();

    auto candidates = discover_terminal_installations(descriptor);
    if (custom_path && !support::utf8::trim(*custom_path).empty()) {
        TRY_ASSIGN(auto chosen, installation_of_data_folder(descriptor, *custom_path));
        candidates.push_back(std::move(chosen));
    }
    std::vector<std::string> running;
    for (const auto& executable : running_executables())
        running.push_back(path_key(executable));

    std::vector<Scanned> scanned;
    std::vector<std::string> seen;
    for (auto& candidate : candidates) {
        auto key = path_key(candidate.data_path);
        if (std::ranges::find(seen, key) != seen.end())
            continue;
        seen.push_back(key);
        std::error_code ec;
        if (!fs::is_directory(candidate.data_path / std::string(descriptor.mql_folder()), ec))
            continue;
        Scanned item;
        item.data_text = path_text(candidate.data_path);
        if (auto hash = file_sha256_hex(join_relative(candidate.data_path, connector_path)))
            item.connector_hash = *hash;
        item.account_hint = account_hint(descriptor, candidate.data_path);
        item.running = std::ranges::find(running, path_key(candidate.executable_path)) != running.end();
        item.candidate = std::move(candidate);
        scanned.push_back(std::move(item));
    }

    auto now = clock.now();
    auto now_text = support::format_sql_time(now);
    auto live_bound = support::format_sql_time(now - connected_window);
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto& db = lease->connection();

    std::vector<DiscoveredTerminal> out;
    for (auto& item : scanned) {
        std::optional<InstallationRow> row;
        {
            TRY_ASSIGN(auto found, first_row(db,
                                       "SELECT installation_id, installed_ea_version, installed_ea_hash, wizard_step, revoked_at "
                                       "FROM terminal_installations WHERE data_path = ? AND platform = ?",
                                       item.data_text, descriptor.destination_type()));
            if (found)
                row = InstallationRow {found->text(0), found->optional_text(1), found->optional_text(2), found->text(3), !found->is_null(4)};
        }
        std::int64_t live = 0;
        std::int64_t pending = 0;
        bool registered = false;
        if (row) {
            TRY_ASSIGN(auto instances, first_row(db,
                                           "SELECT COUNT(*), COALESCE(SUM(disconnected_at IS NULL AND last_seen_at >= ?), 0) "
                                           "FROM terminal_instances WHERE installation_id = ?",
                                           live_bound, row->installation_id));
            registered = instances && instances->int64(0) > 0;
            live = instances ? instances->int64(1) : 0;
            TRY_ASSIGN(pending, pending_credentials(db, row->installation_id, now_text));
        }
        auto health = health_of(row, item.connector_hash, live, pending);
        const auto& candidate = item.candidate;
        out.push_back(DiscoveredTerminal {
            .platform = std::string(descriptor.destination_type()),
            .platform_name = std::string(descriptor.platform_name()),
            .connector_available = descriptor.expected_connector_sha256().has_value(),
            .discovery_id = sha256_hex(item.data_text),
            .display_name = candidate.display_name,
            .executable_path = path_text(candidate.executable_path),
            .data_path = item.data_text,
            .portable = candidate.portable,
            .running = item.running,
            .account_hint = item.account_hint,
            .existing_connector_version = row ? row->installed_ea_version : std::nullopt,
            .existing_connector_hash = item.connector_hash,
            .installation_id = row ? std::optional(row->installation_id) : std::nullopt,
            .health = health,
            .wizard_step = row ? row->wizard_step : "DISCOVERED",
            .planned_files = {path_text(join_relative(candidate.data_path, connector_path)),
                path_text(join_relative(candidate.data_path, provisioning_file_path))},
            // Only what the credential pass serves: a registered installation whose connector file
            // matches its stored digest (without one the pass leaves it alone).
            .reconnecting = registered && row->installed_ea_hash
                && (health == TerminalHealth::AwaitingProvisioning || health == TerminalHealth::Stale),
        });
    }
    std::ranges::stable_sort(out, [](const DiscoveredTerminal& a, const DiscoveredTerminal& b) {
        return std::tie(a.display_name, a.data_path) < std::tie(b.display_name, b.data_path);
    });
    return out;
}

boost::asio::awaitable<Result<std::vector<DiscoveredTerminal>, ProvisioningError>> connection_status(const PlatformDescriptor& descriptor,
    std::optional<std::string> custom_path, database::Pool pool, const support::Clock& clock)
{
    auto result = co_await support::blocking::run([&] { return connection_status_blocking(descriptor, custom_path, pool, clock); });
    co_return result;
}

void FileTransportInstallations::add(std::string_view data_path)
{
    m_keys.write_blocking()->insert(ascii_lower(data_path));
}

std::size_t FileTransportInstallations::size() const { return m_keys.read_blocking()->size(); }

bool FileTransportInstallations::uses_file_transport(std::string_view data_path) const
{
    return m_keys.read_blocking()->contains(ascii_lower(data_path));
}

boost::asio::awaitable<void> FileTransportInstallations::insert(std::string data_path)
{
    auto key = ascii_lower(data_path);
    auto writing = m_keys.write();
    auto keys = co_await std::move(writing);
    keys->insert(std::move(key));
}

boost::asio::awaitable<std::size_t> FileTransportInstallations::count()
{
    auto reading = m_keys.read();
    auto keys = co_await std::move(reading);
    co_return keys->size();
}

fs::path startup_config_path(const fs::path& data_folder) { return data_folder / "config" / "mirelock-startup.ini"; }

void remove_startup_config(const fs::path& data_folder)
{
    std::error_code ec;
    fs::remove(startup_config_path(data_folder), ec);
}

namespace {

Result<ConnectorStatus, ConnectorStatusError> connector_status_blocking(const database::Pool& pool, const std::string& installation_id,
    const FileTransportMembership* file_transport, const support::Clock& clock)
{
    TRY(expire_credentials_blocking(pool, clock));
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto& db = lease->connection();

    std::string platform_text;
    std::string data_path;
    std::optional<std::string> installed_hash;
    {
        TRY_ASSIGN(auto row, first_row(db,
                                 "SELECT platform, data_path, installed_ea_hash FROM terminal_installations "
                                 "WHERE installation_id = ? AND revoked_at IS NULL",
                                 installation_id));
        if (!row)
            return fail(ProvisioningError::installation_not_found());
        platform_text = row->text(0);
        data_path = row->text(1);
        installed_hash = row->optional_text(2);
    }
    TRY_ASSIGN(const PlatformDescriptor* descriptor, platform::platform_descriptor_or_default(platform_text));

    ConnectorStatus status;
    status.installation_id = installation_id;
    status.platform = std::string(descriptor->destination_type());
    auto hash = file_sha256_hex(join_relative(data_path, descriptor->connector_path()));
    status.file_valid = hash && installed_hash && *hash == *installed_hash;

    auto now = clock.now();
    bool registered = false;
    {
        TRY_ASSIGN(auto row, first_row(db,
                                 "SELECT account_login, broker, ea_version, last_seen_at, disconnected_at FROM terminal_instances "
                                 "WHERE installation_id = ? ORDER BY last_seen_at DESC LIMIT 1",
                                 installation_id));
        if (row) {
            registered = true;
            status.account_login = row->optional_text(0).value_or("");
            status.broker = row->optional_text(1).value_or("");
            status.ea_version = row->optional_text(2).value_or("");
            auto seen_text = row->optional_text(3);
            auto seen = seen_text ? support::parse_time(*seen_text) : std::nullopt;
            if (!seen)
                return fail(ProvisioningError::database("terminal_instances.last_seen_at is not a time: " + seen_text.value_or("NULL")));
            status.last_seen_at = *seen;
            // A disconnected instance (also one whose session a re-installation revoked) is not
            // connected, however recent its last report.
            status.connected = row->is_null(4) && *seen >= now - connected_window;
        }
    }
    TRY_ASSIGN(auto pending, pending_credentials(db, installation_id, support::format_sql_time(now)));
    status.provisioning_pending = pending > 0;
    if (!status.file_valid)
        status.next_action = "Repair the connector files.";
    else if (status.connected)
        status.next_action = std::nullopt;
    else if (!status.provisioning_pending)
        status.next_action = "Provisioning expired; rotate the connector identity to continue.";
    else
        status.next_action = "Complete the four " + std::string(descriptor->platform_name()) + " permission steps and attach the EA.";

    status.reconnecting = registered && status.file_valid && !status.connected;

    std::optional<std::string> transport_path;
    {
        auto row = first_row(db, "SELECT data_path FROM terminal_installations WHERE installation_id = ?", installation_id);
        if (!row)
            return fail(ConnectorStatusError::database_text(row.error().detail()));
        if (*row)
            transport_path = (*row)->text(0);
    }
    if (!transport_path)
        status.transport = "PENDING";
    else if (file_transport && file_transport->uses_file_transport(*transport_path))
        status.transport = "FILE";
    else
        status.transport = status.connected ? "HTTP" : "PENDING";
    if (status.connected && transport_path)
        remove_startup_config(*transport_path);
    return status;
}

}

boost::asio::awaitable<Result<ConnectorStatus, ConnectorStatusError>> connector_status(database::Pool pool, std::string installation_id,
    const FileTransportMembership* file_transport, const support::Clock& clock)
{
    auto result = co_await support::blocking::run([&] { return connector_status_blocking(pool, installation_id, file_transport, clock); });
    co_return result;
}

std::string to_json(const ConnectorStatus& status)
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object()
        .member_string("installationId", status.installation_id)
        .member_string("platform", status.platform)
        .key("fileValid")
        .boolean(status.file_valid)
        .key("provisioningPending")
        .boolean(status.provisioning_pending)
        .key("connected")
        .boolean(status.connected);
    optional_string(writer, "accountLogin", status.account_login);
    optional_string(writer, "broker", status.broker);
    optional_string(writer, "eaVersion", status.ea_version);
    optional_string(writer, "lastSeenAt",
        status.last_seen_at ? std::optional(support::format_json_time(*status.last_seen_at)) : std::nullopt);
    optional_string(writer, "nextAction", status.next_action);
    writer.member_string("transport", status.transport).key("reconnecting").boolean(status.reconnecting).end_object();
    return out;
}

}
