/*
 * Plans and carries out the attachment of the connector to a MetaTrader terminal that runs under
 * Wine. plan_connection_blocking describes the work for the user without doing it;
 * auto_connect_blocking installs the connector, writes its preset and a start-up configuration,
 * closes a running terminal, starts it again with that configuration and records the wizard step.
 * The files have to exist before the start, because the command line names the configuration,
 * which in turn names the preset. The coroutine versions hand the blocking ones to
 * support::blocking::run.
 */
#include "connectors/local/autosetup/autosetup.hpp"

#include "connectors/local/provisioning/sql.hpp"
#include "platform/window_close.hpp"
#include "platform/wine.hpp"
#include "support/blocking.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

namespace tessarine::connectors::local::autosetup {

namespace json = support::json;
namespace wine = ::tessarine::platform::wine;
using provisioning::ascii_lower;
using provisioning::join_relative;
using provisioning::path_key;
using provisioning::path_text;

namespace {

constexpr std::string_view startup_config_relative = "config/mirelock-startup.ini";

// Writes the key in both cases, so a reader finds null for an absent value instead of a missing
// key.
void write_optional(json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

// Takes the extension in lower case and without its dot: for "chr", a file named "A.CHR" matches.
// An extension that is not valid UTF-8 matches nothing.
bool has_extension_ignoring_case(const fs::path& path, std::string_view extension)
{
    auto text = path.extension().string();
    return support::utf8::is_valid(text) && ascii_lower(text) == std::string(".") + std::string(extension);
}

// Returns views into text, which must outlive them. "a\r\nb\n" gives "a", "b" and an empty last
// line, and an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// A revoked installation does not count. The plan uses the answer to choose between the wording
// for a new credential and for a rotated one.
Result<bool, ProvisioningError> has_active_installation(const database::Pool& pool, const std::string& data_path)
{
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    TRY_ASSIGN(auto row, provisioning::first_row(lease->connection(),
        "SELECT 1 FROM terminal_installations WHERE data_path = ? AND revoked_at IS NULL LIMIT 1", data_path));
    return row.has_value();
}

Result<void, ProvisioningError> set_wizard_step(const database::Pool& pool, const std::string& installation_id, std::string_view step,
    support::TimePoint now)
{
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto done = support::sqlite::execute(lease->connection(),
        "UPDATE terminal_installations SET wizard_step = ?, updated_at = ? WHERE installation_id = ?", std::string(step),
        support::format_sql_time(now), installation_id);
    if (!done)
        return fail(provisioning::database_failure(done.error()));
    return {};
}

}

// What m_detail holds depends on the kind: a number of seconds for CloseTimedOut, a reason for
// LaunchFailed and File, the complete message for Provisioning.
std::string AutoSetupError::text() const
{
    switch (m_kind) {
    case Kind::ConsentRequired:
        return "automated setup needs explicit confirmation before it can change MetaTrader";
    case Kind::RestartNotConfirmed:
        return "MetaTrader is running and must restart to attach the connector; confirm the restart to continue";
    case Kind::CloseTimedOut:
        return "MetaTrader did not close within " + m_detail + " seconds; close it manually and try again";
    case Kind::LaunchFailed:
        return "MetaTrader could not be started: " + m_detail;
    case Kind::NoChartSymbol:
        return "no chart symbol could be read from this MetaTrader 4 terminal, and its startup expert needs one; open a chart in "
               "the terminal once, then try again";
    case Kind::Provisioning:
        return m_detail;
    case Kind::File:
        return "automated setup file operation failed: " + m_detail;
    }
    return m_detail;
}

std::string ConnectionPlan::to_json() const
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.member_string("displayName", display_name);
    writer.member_string("executablePath", executable_path);
    writer.member_string("dataPath", data_path);
    writer.key("portable").boolean(portable);
    writer.key("terminalRunning").boolean(terminal_running);
    writer.key("requiresRestart").boolean(requires_restart);
    writer.member_string("loopbackUrl", loopback_url);
    writer.key("steps").begin_array();
    for (const auto& step : steps) {
        writer.begin_object();
        writer.member_string("key", step.key);
        writer.member_string("title", step.title);
        writer.member_string("detail", step.detail);
        writer.key("automatic").boolean(step.automatic);
        writer.end_object();
    }
    writer.end_array();
    writer.key("fileWrites").begin_array();
    for (const auto& write : file_writes) {
        writer.begin_object();
        writer.member_string("path", write.path);
        writer.member_string("purpose", write.purpose);
        writer.key("replacesExisting").boolean(write.replaces_existing);
        writer.end_object();
    }
    writer.end_array();
    writer.key("settingChanges").begin_array();
    for (const auto& change : setting_changes) {
        writer.begin_object();
        writer.member_string("key", change.key);
        writer.member_string("value", change.value);
        writer.member_string("scope", change.scope);
        writer.member_string("explanation", change.explanation);
        writer.end_object();
    }
    writer.end_array();
    writer.key("untouched").begin_array();
    for (const auto& item : untouched)
        writer.string(item);
    writer.end_array();
    writer.end_object();
    return out;
}

// In a result from auto_connect_blocking, manualAction is null exactly when launched is true,
// since that method fills one or the other.
std::string AutoConnectResult::to_json() const
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.member_string("installationId", installation_id);
    writer.member_string("expiresAt", support::format_json_time(expires_at));
    writer.key("launched").boolean(launched);
    writer.key("restarted").boolean(restarted);
    writer.member_string("startupConfigPath", startup_config_path);
    writer.member_string("presetPath", preset_path);
    writer.member_string("eaPath", ea_path);
    write_optional(writer, "backupPath", backup_path);
    write_optional(writer, "manualAction", manual_action);
    writer.end_object();
    return out;
}

// Looks at the disk at the time of planning. When the lookup itself fails, exists is false, so the
// write is shown as new rather than as a replacement.
PlannedFileWrite planned_file_write(const fs::path& data_folder, std::string_view relative, std::string_view purpose)
{
    auto path = join_relative(data_folder, relative);
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    return PlannedFileWrite {path_text(path), std::string(purpose), exists};
}

// Looks at the process list, the database and the disk to fill in the plan. auto_connect_blocking
// does not take the plan as input, so a change to its steps, files or settings has to be repeated
// in the texts here.
Result<ConnectionPlan, ProvisioningError> plan_connection_blocking(const database::Pool& pool, const TerminalActionRequest& request,
    std::uint16_t bridge_port)
{
    TRY_ASSIGN(const PlatformDescriptor* descriptor, platform::platform_descriptor_or_default(request.platform));
    TRY(provisioning::validate_terminal_request(request));
    bool running = is_terminal_running(request.executable_path);
    TRY_ASSIGN(bool installed, has_active_installation(pool, request.data_path));

    fs::path data(request.data_path);
    ConnectionPlan plan;
    plan.display_name = request.display_name;
    plan.executable_path = request.executable_path;
    plan.data_path = request.data_path;
    plan.portable = request.portable;
    plan.terminal_running = running;
    // A running terminal has to restart because the configuration is handed over on the command
    // line at start.
    plan.requires_restart = running;
    plan.loopback_url = "http://127.0.0.1:" + std::to_string(bridge_port);
    auto experts_folder = path_text(join_relative(data, descriptor->mql_folder())) + "/Experts/Mirelock";
    plan.steps = {
        {"INSTALL_EA", "Install the connector",
            "Copy the verified " + std::string(descriptor->connector_file_name()) + " into " + experts_folder + "."},
        {"PROVISION", "Issue a private connector identity",
            installed ? "Rotate this terminal's one-time credential and revoke the previous session."
                      : "Generate a one-time credential scoped to this terminal and this device."},
        {"TRANSPORT", "Open a permission-free local channel",
            "The connector exchanges messages through files inside the terminal's own " + std::string(descriptor->mql_folder())
                + "/Files folder, so no MetaTrader URL whitelist is required."},
        {"ALGO_TRADING", "Enable algorithmic trading",
            "Set AllowLiveTrading in a MetaTrader startup configuration file. DLL imports stay disabled."},
        {"ATTACH", "Attach the connector to a chart",
            "Name the connector as the startup Expert Advisor so MetaTrader loads it onto a chart itself; no drag-and-drop."},
        {"VERIFY", "Confirm the account", "Wait for the connector to register and report its account, broker, and version."},
    };
    plan.file_writes = {
        planned_file_write(data, descriptor->connector_path(), "The connector Expert Advisor as MQL source, which MetaTrader compiles"),
        planned_file_write(data, descriptor->provisioning_file_path(), "One-time credential, deleted as soon as it is used"),
        planned_file_write(data, descriptor->preset_path(), "Connector input values"),
        planned_file_write(data, startup_config_relative, "MetaTrader startup configuration, deleted once connected"),
    };
    // These two entries describe the AllowLiveTrading and Expert lines that startup_config_text
    // writes.
    plan.setting_changes = {
        {"AllowLiveTrading", "enabled", "MetaTrader startup configuration",
            "Required for the connector to place the trades you route to this terminal."},
        {"Expert", std::string(descriptor->startup_expert()), "MetaTrader startup configuration",
            "Attaches the connector to a chart when the terminal starts."},
    };
    plan.untouched = {
        "Your login, password, and broker server",
        "DLL imports (left disabled)",
        "MetaTrader's own common.ini settings and WebRequest list",
        "Your charts, templates, indicators, and other Expert Advisors",
    };
    return plan;
}

// The parameters are taken by value, so they live in the coroutine frame while it is suspended;
// the lambda refers to them there from the blocking run.
boost::asio::awaitable<Result<ConnectionPlan, ProvisioningError>> plan_connection(database::Pool pool, TerminalActionRequest request,
    std::uint16_t bridge_port)
{
    auto planning = support::blocking::run([&] { return plan_connection_blocking(pool, request, bridge_port); });
    auto plan = co_await std::move(planning);
    co_return plan;
}

// Both paths go through path_key, so they are compared in one common form. The answer is a
// snapshot: the terminal can start or end right after.
bool is_terminal_running(const fs::path& executable, const fs::path& proc_root)
{
    auto key = path_key(executable);
    return std::ranges::any_of(provisioning::find_running_terminals(proc_root),
        [&](const provisioning::RunningTerminal& terminal) { return path_key(terminal.image_path) == key; });
}

// Asks the terminal's windows to close, then waits for its processes to go. Nothing here forces
// them, so a terminal that stays open ends in CloseTimedOut. With nothing running it succeeds at
// once.
Result<void, AutoSetupError> close_terminal_windows(const fs::path& executable, CloseTiming timing, const fs::path& proc_root)
{
    auto key = path_key(executable);
    std::vector<int> process_ids;
    for (const auto& terminal : provisioning::find_running_terminals(proc_root))
        if (path_key(terminal.image_path) == key)
            process_ids.push_back(static_cast<int>(terminal.process_id));
    if (process_ids.empty())
        return {};

    auto asked = ::tessarine::platform::window_close::request_close(process_ids);
    log::info(log_target, "asked the running MetaTrader terminal to close",
        {{"path", path_text(executable)}, {"windows", static_cast<std::uint64_t>(asked)}});

    auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    // Rounded up for the message: a deadline of 1500 ms is reported as 2 seconds, where a plain
    // cast would say 1.
    auto seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(timing.deadline).count());
    for (;;) {
        // The deadline is tested once per poll, so the wait can overrun by about one interval:
        // with 10 seconds and a poll of 500 ms, a check at 9.8 seconds is followed by the failing
        // one at 10.3.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(AutoSetupError::close_timed_out(seconds));
        if (!is_terminal_running(executable, proc_root))
            return {};
        std::this_thread::sleep_for(timing.poll);
    }
}

// A missing folder or a plain file gives an empty list, which lets read_chart_symbol pass in
// entries without checking what they are. An error part way keeps the entries read so far.
std::vector<fs::path> sorted_folder_entries(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the symbol that read_chart_symbol finds the
    // same on each run over the same files.
    std::ranges::sort(out);
    return out;
}

// The first line that starts with "symbol=" decides: "symbol=EURUSD" gives EURUSD, and an empty
// value gives nothing without a look at later lines.
std::optional<std::string> chart_file_symbol(const fs::path& path)
{
    if (!has_extension_ignoring_case(path, "chr"))
        return std::nullopt;
    auto text = provisioning::read_text_file(path);
    if (!text)
        return std::nullopt;
    for (auto line : split_lines(*text)) {
        auto trimmed = support::utf8::trim(line);
        if (!trimmed.starts_with("symbol="))
            continue;
        auto symbol = support::utf8::trim(trimmed.substr(7));
        if (symbol.empty())
            return std::nullopt;
        return std::string(symbol);
    }
    return std::nullopt;
}

// Works from the file name alone: the trailing digits of the stem are dropped, so "EURUSD240.hst"
// gives EURUSD. A stem of digits alone gives nothing.
std::optional<std::string> history_file_symbol(const fs::path& path)
{
    if (!has_extension_ignoring_case(path, "hst"))
        return std::nullopt;
    auto stem = path.stem().string();
    if (!support::utf8::is_valid(stem))
        return std::nullopt;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9')
        stem.pop_back();
    if (stem.empty())
        return std::nullopt;
    return stem;
}

// Returns the first hit from three sources in order of preference: the charts of the profile named
// in lastprofile.ini, then those of the profiles in sorted order, then the names of the history
// files.
std::optional<std::string> read_chart_symbol(const fs::path& data_folder)
{
    auto profiles = data_folder / "profiles";
    std::vector<fs::path> candidates;
    if (auto last = provisioning::read_text_file(profiles / "lastprofile.ini")) {
        auto name = support::utf8::trim(*last);
        if (!name.empty())
            candidates.push_back(profiles / std::string(name));
    }
    // This can add the last profile a second time, which costs a repeated search but changes no
    // result, because the first hit returns. lastprofile.ini itself is listed too and yields no
    // entries.
    for (auto& entry : sorted_folder_entries(profiles))
        candidates.push_back(std::move(entry));
    for (const auto& candidate : candidates)
        for (const auto& file : sorted_folder_entries(candidate))
            if (auto symbol = chart_file_symbol(file))
                return symbol;
    for (const auto& server : sorted_folder_entries(data_folder / "history"))
        for (const auto& file : sorted_folder_entries(server))
            if (auto symbol = history_file_symbol(file))
                return symbol;
    return std::nullopt;
}

// Builds the text with CRLF line ends; write_utf16_file converts it afterwards. With the symbol
// EURUSD it ends in "Symbol=EURUSD" and "Period=M1"; with none or a blank one both lines are left
// out.
std::string startup_config_text(const PlatformDescriptor& descriptor, const std::optional<std::string>& symbol)
{
    std::string text = "; Tessarine automated connection.\r\n"
                       "; Written by the Tessarine desktop application and safe to delete.\r\n"
                       "[Experts]\r\n"
                       "Enabled=1\r\n"
                       "AllowLiveTrading=1\r\n"
                       "Account=0\r\n"
                       "Profile=0\r\n"
                       "\r\n"
                       "[StartUp]\r\n";
    text += "Expert=" + std::string(descriptor.startup_expert()) + "\r\n";
    text += "ExpertParameters=Mirelock.set\r\n";
    if (auto trimmed = non_empty_trimmed(symbol)) {
        text += "Symbol=" + *trimmed + "\r\n";
        text += "Period=M1\r\n";
    }
    return text;
}

Result<void, std::error_code> write_startup_config(const PlatformDescriptor& descriptor, const fs::path& file,
    const std::optional<std::string>& symbol)
{
    return write_utf16_file(file, startup_config_text(descriptor, symbol));
}

// Turns UTF-8 text into UTF-16LE with a byte order mark and replaces the file's former content.
// Missing parent folders are created first, since opening the stream would not create them.
Result<void, std::error_code> write_utf16_file(const fs::path& file, std::string_view text)
{
    std::error_code ec;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec)
            return fail(ec);
    }
    std::string bytes = "\xFF\xFE";
    // Low byte first: U+20AC is stored as AC 20.
    auto put = [&](char32_t unit) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    // decode moves at past the character it read; the loop has no step of its own.
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = support::utf8::decode(text, at);
        // Characters above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (c > 0xFFFF) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The stream carries no error code, so errno is used, with EIO when it is zero.
    if (!out)
        return fail(std::error_code(errno ? errno : EIO, std::generic_category()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the last check because buffered bytes may reach the file only now, and a full
    // disk would show up here.
    out.close();
    if (!out)
        return fail(std::make_error_code(std::errc::io_error));
    return {};
}

// Returns once wine::start has succeeded; it does not wait for the terminal to load the connector.
// Each failure becomes LaunchFailed with a reason, which auto_connect_blocking turns into a manual
// instruction.
Result<void, AutoSetupError> launch_terminal(const fs::path& executable, const fs::path& startup_config, bool portable)
{
    std::error_code ec;
    auto program = fs::absolute(executable, ec);
    if (ec)
        return fail(AutoSetupError::launch_failed(ec.message()));
    auto prefix = wine::prefix_containing(program);
    if (!prefix)
        return fail(AutoSetupError::launch_failed("the terminal is not inside a Wine prefix"));
    auto config = fs::absolute(startup_config, ec);
    // A failed absolute and a path outside the prefix's drives both end as no value, and so share
    // one message.
    auto windows_config = ec ? std::nullopt : wine::to_windows_path(*prefix, config);
    if (!windows_config)
        return fail(AutoSetupError::launch_failed("the startup configuration lies outside every drive of the terminal's Wine prefix"));
    std::vector<std::string> arguments {"/config:" + *windows_config};
    if (portable)
        arguments.emplace_back("/portable");
    if (auto started = wine::start(*prefix, program, arguments, program.parent_path()); !started)
        return fail(AutoSetupError::launch_failed(started.error().text()));
    return {};
}

// "  EURUSD " gives "EURUSD"; a text of blanks counts as absent.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = support::utf8::trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Runs the steps in order. An early return does not undo earlier steps, so a failure after step 4
// leaves the installed connector and any files written by then in place. A failed launch does not
// end the run: it still gives a result, with an instruction for the user.
Result<AutoConnectResult, AutoSetupError> auto_connect_blocking(const database::Pool& pool, const AutoConnectRequest& request,
    const support::ResourceFolders& resources, std::uint16_t bridge_port, CloseTiming timing, const fs::path& proc_root, const support::Clock& clock)
{
    // 1-3. Consent, platform, and whether a running terminal may be closed.
    if (!request.consent_granted)
        return fail(AutoSetupError::consent_required());
    auto descriptor_found = platform::platform_descriptor_or_default(request.platform);
    if (!descriptor_found)
        return fail(AutoSetupError::provisioning(descriptor_found.error()));
    const PlatformDescriptor& descriptor = **descriptor_found;
    // Looked up once; the same answer decides the refusal here, the closing in step 9 and
    // restarted in the result.
    bool running = is_terminal_running(request.executable_path, proc_root);
    // Refused before anything is installed, so an unconfirmed restart leaves the terminal and its
    // files as they were.
    if (running && !request.close_running_terminal)
        return fail(AutoSetupError::restart_not_confirmed());

    // 4. The connector and its credential.
    TerminalActionRequest action {request.executable_path, request.data_path, request.display_name, request.portable, request.platform};
    auto installed = provisioning::install_connector_blocking(pool, action, resources, bridge_port, clock);
    if (!installed)
        return fail(AutoSetupError::provisioning(installed.error()));

    // 5-8. The preset and the start-up configuration; a terminal is only closed once both exist.
    fs::path data(request.data_path);
    auto preset = join_relative(data, descriptor.preset_path());
    if (auto written = write_utf16_file(preset, provisioning::connector_inputs_text(bridge_port)); !written)
        return fail(AutoSetupError::file(written.error()));
    auto config = startup_config_path(data);
    auto symbol = non_empty_trimmed(request.chart_symbol);
    // The symbol in the request wins. Without one, the terminal's files are searched if the
    // descriptor demands a symbol; otherwise the configuration goes without.
    if (!symbol && descriptor.startup_needs_chart_symbol()) {
        symbol = read_chart_symbol(data);
        if (!symbol)
            return fail(AutoSetupError::no_chart_symbol());
    }
    if (auto written = write_startup_config(descriptor, config, symbol); !written)
        return fail(AutoSetupError::file(written.error()));

    // 9. Close the running terminal.
    if (running) {
        TRY(close_terminal_windows(request.executable_path, timing, proc_root));
    }

    // 10. Start it; a failure leaves the start to the user.
    AutoConnectResult result;
    result.installation_id = installed->installation_id;
    result.expires_at = installed->expires_at;
    // True once a running terminal was closed, so it can stand beside launched being false.
    result.restarted = running;
    result.startup_config_path = path_text(config);
    result.preset_path = path_text(preset);
    result.ea_path = installed->ea_path;
    result.backup_path = installed->backup_path;
    if (auto launched = launch_terminal(request.executable_path, config, request.portable); launched) {
        result.launched = true;
    } else {
        // The instruction below uses detail() instead of text(), whose opening words would repeat
        // that the start failed.
        log::warn(log_target, "automated MetaTrader launch failed", {{"error", launched.error().text()}});
        // A terminal the user starts reads no start-up configuration of ours (only one named by
        // /config: is read), so the connector has to be attached by hand.
        result.manual_action = std::string(descriptor.platform_name()) + " could not be started automatically: " + launched.error().detail()
            + ". Start it yourself, then attach the connector by hand.";
    }

    // 11. Where the wizard stands. Once the terminal was started, failing here would have the user
    // run the set-up again and revoke the credential the starting terminal is about to use.
    auto stepped = set_wizard_step(pool, result.installation_id, result.launched ? "AUTOMATIC_LAUNCH" : "AWAITING_TERMINAL_SETUP", clock.now());
    if (!stepped) {
        // No terminal was started, so none is waiting on the credential: the error is returned and
        // the result with its manual action is given up.
        if (!result.launched)
            return fail(AutoSetupError::provisioning(stepped.error()));
        log::warn(log_target, "the wizard step of a launched terminal could not be recorded",
            {{"installation_id", result.installation_id}, {"error", stepped.error().text()}});
    }
    return result;
}

// As in plan_connection, the values the lambda refers to live in this coroutine's frame. The
// process folder and the clock are left to their default arguments.
boost::asio::awaitable<Result<AutoConnectResult, AutoSetupError>> auto_connect(database::Pool pool, AutoConnectRequest request,
    support::ResourceFolders resources, std::uint16_t bridge_port, CloseTiming timing)
{
    // Closing a terminal waits up to its deadline: never on the async runtime's workers.
    auto connecting = support::blocking::run([&] { return auto_connect_blocking(pool, request, resources, bridge_port, timing); });
    auto result = co_await std::move(connecting);
    co_return result;
}

}
