#pragma once

// Automated terminal set-up: connects a MetaTrader terminal without hand work. It plans the
// change for the window to show, then installs the connector, writes the connector's inputs
// preset and a start-up configuration naming the connector as the start-up expert, closes the
// running terminal when the user allowed it, and starts the terminal with that configuration.
// Under Wine, closing asks the terminal's X11 windows to close and starting goes through `wine`;
// no process is ever killed.

#include "connectors/local/platform.hpp"
#include "connectors/local/provisioning/provisioning.hpp"
#include "connectors/local/provisioning/error.hpp"
#include "database.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessarine::connectors::local::autosetup {

namespace fs = std::filesystem;
using platform::PlatformDescriptor;
using provisioning::ProvisioningError;
using provisioning::TerminalActionRequest;
using provisioning::remove_startup_config;
using provisioning::startup_config_path;

inline constexpr std::string_view log_target = "tessarine_desktop_lib::connectors::local::autosetup";

struct ConnectionStep {
    std::string key;
    std::string title;
    std::string detail;
    bool automatic = true;
};

struct PlannedFileWrite {
    std::string path;
    std::string purpose;
    bool replaces_existing = false;
};

struct PlannedSettingChange {
    std::string key;
    std::string value;
    std::string scope;
    std::string explanation;
};

struct ConnectionPlan {
    std::string display_name;
    std::string executable_path;
    std::string data_path;
    bool portable = false;
    bool terminal_running = false;
    bool requires_restart = false;
    std::string loopback_url;
    std::vector<ConnectionStep> steps;
    std::vector<PlannedFileWrite> file_writes;
    std::vector<PlannedSettingChange> setting_changes;
    std::vector<std::string> untouched;

    std::string to_json() const;
};

struct AutoConnectRequest {
    std::string executable_path;
    std::string data_path;
    std::string display_name;
    bool portable = false;
    bool consent_granted = false;
    bool close_running_terminal = false;
    std::optional<std::string> chart_symbol;
    // Absent means MetaTrader 5.
    std::optional<std::string> platform;
};

struct AutoConnectResult {
    std::string installation_id;
    support::TimePoint expires_at;
    bool launched = false;
    bool restarted = false;
    std::string startup_config_path;
    std::string preset_path;
    std::string ea_path;
    std::optional<std::string> backup_path;
    std::optional<std::string> manual_action;

    std::string to_json() const;
};

class AutoSetupError {
public:
    enum class Kind { ConsentRequired, RestartNotConfirmed, CloseTimedOut, LaunchFailed, NoChartSymbol, Provisioning, File };

    static AutoSetupError consent_required() { return AutoSetupError(Kind::ConsentRequired); }
    static AutoSetupError restart_not_confirmed() { return AutoSetupError(Kind::RestartNotConfirmed); }
    static AutoSetupError close_timed_out(std::uint64_t seconds) { return AutoSetupError(Kind::CloseTimedOut, std::to_string(seconds)); }
    static AutoSetupError launch_failed(std::string message) { return AutoSetupError(Kind::LaunchFailed, std::move(message)); }
    static AutoSetupError no_chart_symbol() { return AutoSetupError(Kind::NoChartSymbol); }
    static AutoSetupError provisioning(ProvisioningError error) { return AutoSetupError(Kind::Provisioning, error.text()); }
    static AutoSetupError file(const std::error_code& error) { return AutoSetupError(Kind::File, error.message()); }

    Kind kind() const { return m_kind; }
    // The cause alone, without the text of the kind.
    const std::string& detail() const { return m_detail; }
    // What the window receives.
    std::string text() const;
    bool operator==(const AutoSetupError&) const = default;

private:
    explicit AutoSetupError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
};

// How long closing a terminal may take, and how often it looks whether the terminal is gone.
struct CloseTiming {
    std::chrono::milliseconds deadline {std::chrono::seconds(20)};
    std::chrono::milliseconds poll {250};
};

// Where the running processes are read; tests point it at a folder of their own.
inline constexpr std::string_view default_proc_root = "/proc";

// The plan of the set-up for the window; changes nothing.
boost::asio::awaitable<Result<ConnectionPlan, ProvisioningError>> plan_connection(database::Pool, TerminalActionRequest,
    std::uint16_t bridge_port);
[[nodiscard]] Result<ConnectionPlan, ProvisioningError> plan_connection_blocking(const database::Pool&, const TerminalActionRequest&,
    std::uint16_t bridge_port);

PlannedFileWrite planned_file_write(const fs::path& data_folder, std::string_view relative, std::string_view purpose);

// Some running terminal's executable is this one; paths are compared as ASCII-lower-cased text.
bool is_terminal_running(const fs::path& executable, const fs::path& proc_root = default_proc_root);

// Asks the running terminal's windows to close and waits, without killing anything, until it has
// gone or the deadline passed (CloseTimedOut with the deadline's seconds). It blocks the calling
// thread: call it from the blocking pool.
[[nodiscard]] Result<void, AutoSetupError> close_terminal_windows(const fs::path& executable, CloseTiming = {},
    const fs::path& proc_root = default_proc_root);

// The symbol of a chart the terminal had open, or of its price history; none when neither exists.
std::optional<std::string> read_chart_symbol(const fs::path& data_folder);
// The folder's entries in path order; empty when it cannot be listed.
std::vector<fs::path> sorted_folder_entries(const fs::path& folder);
std::optional<std::string> chart_file_symbol(const fs::path& path);
std::optional<std::string> history_file_symbol(const fs::path& path);

// The start-up configuration's text (CR LF lines) and its file.
std::string startup_config_text(const PlatformDescriptor&, const std::optional<std::string>& symbol);
[[nodiscard]] Result<void, std::error_code> write_startup_config(const PlatformDescriptor&, const fs::path& file,
    const std::optional<std::string>& symbol);
// UTF-16LE with a byte-order mark, parent folders made as needed.
[[nodiscard]] Result<void, std::error_code> write_utf16_file(const fs::path& file, std::string_view text);

// Starts the terminal through Wine in its own prefix with "/config:<Windows path of the file>" and,
// for a portable terminal, "/portable"; the executable's folder is the working folder.
[[nodiscard]] Result<void, AutoSetupError> launch_terminal(const fs::path& executable, const fs::path& startup_config, bool portable);

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// The window command's body: every step in order, the first failure ends it and what was done
// before stays done. The blocking work runs on the blocking pool.
boost::asio::awaitable<Result<AutoConnectResult, AutoSetupError>> auto_connect(database::Pool, AutoConnectRequest,
    support::ResourceFolders resources, std::uint16_t bridge_port, CloseTiming = {});
[[nodiscard]] Result<AutoConnectResult, AutoSetupError> auto_connect_blocking(const database::Pool&, const AutoConnectRequest&,
    const support::ResourceFolders& resources, std::uint16_t bridge_port, CloseTiming = {}, const fs::path& proc_root = default_proc_root,
    const support::Clock& = support::SystemClock::instance());

}
