#pragma once

// Terminal provisioning: finding the MetaTrader terminals on the machine (discovery), the state of
// the agent's connector in each of them (connector status) and installing the connector with its
// one-time credential (installation). Blocking work runs on the blocking pool; the asynchronous
// functions are what window commands await.

#include "connectors/local/platform.hpp"
#include "connectors/local/provisioning/error.hpp"
#include "database.hpp"
#include "support/channels.hpp"
#include "support/clock.hpp"
#include "support/resources.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessarine::connectors::local::provisioning {

namespace fs = std::filesystem;
using platform::PlatformDescriptor;

// ---------------------------------------------------------------------------------------------
// Path texts

// The path as UTF-8 text, with U+FFFD for bytes that are not.
std::string path_text(const fs::path&);
std::string ascii_lower(std::string_view);
// The comparison key of a path: its text, ASCII-lower-cased.
std::string path_key(const fs::path&);
// A data folder joined with one of the descriptor's relative paths ("MQL5/Files/..."), as it stands.
fs::path join_relative(const fs::path& data_folder, std::string_view relative);

// ---------------------------------------------------------------------------------------------
// Discovery

struct TerminalCandidate {
    std::string display_name;
    fs::path executable_path;
    fs::path data_path;
    bool portable = false;
    bool operator==(const TerminalCandidate&) const = default;
};

struct RunningTerminal {
    std::uint32_t process_id = 0;
    // The executable as it exists on disk, in its real case.
    fs::path image_path;
    // The Wine prefix the process runs in.
    fs::path prefix;
};

// Every terminal of the platform in every Wine prefix; never fails, anything unreadable only drops
// a candidate. One data folder may appear more than once: the first occurrence is the best one.
std::vector<TerminalCandidate> discover_terminal_installations(const PlatformDescriptor&);

// A path the user chose: a portable terminal's executable, or a data folder.
[[nodiscard]] Result<TerminalCandidate, ProvisioningError> installation_of_data_folder(const PlatformDescriptor&, std::string_view path);

// Running processes of terminal64.exe or terminal.exe under Wine whose executable could be found.
std::vector<RunningTerminal> find_running_terminals(const fs::path& proc_root = "/proc");
// The executables of the running terminals, without repeats (compared by path key).
std::vector<fs::path> running_executables(const fs::path& proc_root = "/proc");

// The path's last part is one of the descriptor's executable names, ignoring ASCII case.
bool is_platform_executable(const PlatformDescriptor&, const fs::path&);
bool terminal_name_matches(std::string_view name, std::string_view executable_name);
// A small file written by a terminal: UTF-16 with a byte-order mark, else strict UTF-8.
[[nodiscard]] Result<std::string, std::error_code> read_text_file(const fs::path&);
// "x64" for terminal64.exe (any case), "x86" for anything else.
std::string_view architecture_of(const fs::path& executable);

// ---------------------------------------------------------------------------------------------
// Connector status

enum class TerminalHealth { NotInstalled, AwaitingProvisioning, Connected, Stale, Modified, Revoked };
std::string_view to_text(TerminalHealth);

struct DiscoveredTerminal {
    std::string platform;
    std::string platform_name;
    bool connector_available = false;
    std::string discovery_id;
    std::string display_name;
    std::string executable_path;
    std::string data_path;
    bool portable = false;
    bool running = false;
    std::optional<std::string> account_hint;
    std::optional<std::string> existing_connector_version;
    std::optional<std::string> existing_connector_hash;
    std::optional<std::string> installation_id;
    TerminalHealth health = TerminalHealth::NotInstalled;
    std::string wizard_step;
    std::vector<std::string> planned_files;
    // The connector registered before and lost its session; the agent hands it a new credential by
    // itself (health AWAITING_PROVISIONING or STALE).
    bool reconnecting = false;
};

std::string to_json(const DiscoveredTerminal&);
std::string to_json(std::span<const DiscoveredTerminal>);

// The terminals of one platform with the state of the connector in each, sorted by display name and
// data path. A non-blank custom path is resolved with installation_of_data_folder and added.
boost::asio::awaitable<Result<std::vector<DiscoveredTerminal>, ProvisioningError>> connection_status(
    const PlatformDescriptor&, std::optional<std::string> custom_path, database::Pool,
    const support::Clock& = support::SystemClock::instance());
// The same, on the calling thread (which may block).
[[nodiscard]] Result<std::vector<DiscoveredTerminal>, ProvisioningError> connection_status_blocking(
    const PlatformDescriptor&, const std::optional<std::string>& custom_path, const database::Pool&,
    const support::Clock& = support::SystemClock::instance());

// Which installations reach the agent through the file transport, keyed by data path key. The
// file channel fills it; connector status only asks.
class FileTransportMembership {
public:
    virtual ~FileTransportMembership() = default;
    virtual bool uses_file_transport(std::string_view data_path) const = 0;
};

// A set of data path keys that only grows, behind an asynchronous read-write lock: the file
// channel's task writes it, window commands ask it from the blocking pool.
class FileTransportInstallations final : public FileTransportMembership {
public:
    void add(std::string_view data_path);
    std::size_t size() const;
    bool uses_file_transport(std::string_view data_path) const override;

    // The same, from a coroutine.
    boost::asio::awaitable<void> insert(std::string data_path);
    boost::asio::awaitable<std::size_t> count();

private:
    mutable support::channels::AsyncRwLock<std::set<std::string, std::less<>>> m_keys;
};

struct ConnectorStatus {
    std::string installation_id;
    std::string platform;
    bool file_valid = false;
    bool provisioning_pending = false;
    bool connected = false;
    std::optional<std::string> account_login;
    std::optional<std::string> broker;
    std::optional<std::string> ea_version;
    std::optional<support::TimePoint> last_seen_at;
    std::optional<std::string> next_action;
    std::string transport;
    // Registered before, intact and not connected now: the agent hands the connector a new
    // credential by itself.
    bool reconnecting = false;
};

std::string to_json(const ConnectorStatus&);

// A verification fails with a provisioning error, or with the SQL layer's own text when the data
// folder cannot be read the second time.
class ConnectorStatusError {
public:
    ConnectorStatusError(const ProvisioningError& error) : m_text(error.text()) {}
    static ConnectorStatusError database_text(std::string text)
    {
        ConnectorStatusError error;
        error.m_text = std::move(text);
        return error;
    }
    const std::string& text() const { return m_text; }

private:
    ConnectorStatusError() = default;
    std::string m_text;
};

// The connector state of one installation, for the window's verification. Runs the credential sweep
// first; once the connector is connected the automated set-up's start-up file is removed.
boost::asio::awaitable<Result<ConnectorStatus, ConnectorStatusError>> connector_status(database::Pool, std::string installation_id,
    const FileTransportMembership* file_transport, const support::Clock& = support::SystemClock::instance());

// The start-up configuration file that automated set-up leaves in a data folder.
fs::path startup_config_path(const fs::path& data_folder);
// Removes it when present; failures are ignored.
void remove_startup_config(const fs::path& data_folder);

// ---------------------------------------------------------------------------------------------
// Installation

struct TerminalActionRequest {
    std::string executable_path;
    std::string data_path;
    std::string display_name;
    bool portable = false;
    std::optional<std::string> platform;
};

struct ProvisioningResult {
    std::string installation_id;
    support::TimePoint expires_at;
    std::string ea_path;
    std::string provisioning_path;
    std::optional<std::string> backup_path;
    std::string next_action;
};

std::string to_json(const ProvisioningResult&);

// How long a one-time credential may be used.
inline constexpr std::chrono::seconds credential_lifetime {600};

// Copies the packaged connector (the first one the resource folders hold) into the terminal, records
// the installation, revokes its earlier credentials and sessions, issues a new one-time credential
// and writes provisioning.txt.
boost::asio::awaitable<Result<ProvisioningResult, ProvisioningError>> install_connector(database::Pool, TerminalActionRequest,
    support::ResourceFolders resources, std::uint16_t port, const support::Clock& = support::SystemClock::instance());
[[nodiscard]] Result<ProvisioningResult, ProvisioningError> install_connector_blocking(const database::Pool&,
    const TerminalActionRequest&, const support::ResourceFolders& resources, std::uint16_t port,
    const support::Clock& = support::SystemClock::instance());

// The platform of the request, checked with its executable and data folder.
[[nodiscard]] Result<const PlatformDescriptor*, ProvisioningError> validate_terminal_request(const TerminalActionRequest&);
// The packaged connector inside one resource folder; relative to it for an empty folder.
fs::path packaged_ea_path(const fs::path& resource_dir, const PlatformDescriptor&);
[[nodiscard]] Result<std::string, std::error_code> file_sha256_hex(const fs::path&);
std::string sha256_hex(std::string_view bytes);
[[nodiscard]] Result<void, ProvisioningError> probe_writable(const fs::path& folder);
// Writes a uniquely named temporary file beside the target (created with `mode`, never reused),
// flushes it and renames it over the target.
[[nodiscard]] Result<void, std::error_code> write_file_replacing(const fs::path& target, std::string_view bytes, unsigned mode = 0644);
[[nodiscard]] Result<void, std::error_code> copy_file_replacing(const fs::path& source, const fs::path& target);
// The file must be readable and writable by its owner only.
[[nodiscard]] Result<void, std::error_code> restrict_file_acl(const fs::path&);
// "%Y%m%d%H%M%S" in UTC.
std::string backup_suffix(support::TimePoint);

// Revokes every unconsumed credential whose time ran out and deletes its provisioning file; also
// deletes the provisioning file of an installation whose newest credential was used.
boost::asio::awaitable<Result<void, ProvisioningError>> expire_credentials(database::Pool,
    const support::Clock& = support::SystemClock::instance());
[[nodiscard]] Result<void, ProvisioningError> expire_credentials_blocking(const database::Pool&,
    const support::Clock& = support::SystemClock::instance());

// ---------------------------------------------------------------------------------------------
// Reconnection

// How often the agent looks for connectors that lost their session.
inline constexpr std::chrono::seconds reissue_interval {60};
// A terminal that reported within this time still has a live session.
inline constexpr std::chrono::seconds live_session_window {60};

// Writes a new one-time credential, as installation does but without touching the connector file
// or the terminal's settings, for every installation that is neither removed nor revoked, whose
// connector file is intact, whose terminals ended their session in order or have not reported for
// live_session_window nor hold a session the bridge would still accept (once they reported after
// registering), and which holds no usable credential (an unused, unexpired one whose provisioning
// file is in place). The connector, waiting for provisioning.txt, registers with it. Answers the
// installations it wrote one for. Blocks.
[[nodiscard]] Result<std::vector<std::string>, ProvisioningError> reissue_credentials_blocking(const database::Pool&,
    std::uint16_t port, const support::Clock& = support::SystemClock::instance());

// The pass at once, then every `interval` and each time `ended_sessions` tells that a connector
// ended its session, until the runtime stops; a failed pass is logged.
boost::asio::awaitable<void> run_reissue_passes(database::Pool, std::uint16_t port,
    std::optional<support::channels::WatchReceiver<support::Uuid>> ended_sessions = std::nullopt,
    std::chrono::steady_clock::duration interval = reissue_interval);

// A missing file counts as removed.
[[nodiscard]] Result<void, std::error_code> remove_file_if_present(const fs::path&);

// Opens a terminal's data folder in the file manager, or starts its executable through Wine.
[[nodiscard]] Result<void, ProvisioningError> open_target(const fs::path& executable, const fs::path& data_folder, bool open_data_folder);

// The first entry of the terminal's chart-profiles folder.
std::optional<std::string> account_hint(const PlatformDescriptor&, const fs::path& data_folder);

// The connector inputs preset (CR LF lines).
std::string connector_inputs_text(std::uint16_t port);

// The req and res folders of the terminal's transport folder.
[[nodiscard]] Result<void, std::error_code> ensure_transport_folders(const PlatformDescriptor&, const fs::path& data_folder);
// Deletes every file in req and res; every failure is skipped.
void clear_transport_folders(const PlatformDescriptor&, const fs::path& data_folder);

}
