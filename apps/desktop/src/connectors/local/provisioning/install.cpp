// Installation of the connector with its one-time credential, and the file operations around it.
#include "connectors/local/provisioning/credential.hpp"
#include "connectors/local/provisioning/provisioning.hpp"
#include "connectors/local/provisioning/sql.hpp"

#include "platform/opener.hpp"
#include "platform/wine.hpp"
#include "support/blocking.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarine::connectors::local::provisioning {

namespace sqlite = support::sqlite;

namespace {

// Call it directly after the failing system call, before another call can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Returns the bytes undecoded, unlike read_text_file, because digests and copies need the exact
// contents.
Result<std::string, std::error_code> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return fail(std::make_error_code(std::errc::io_error));
    return bytes;
}

// The file with its extension replaced by "tmp-<uuid>".
fs::path temporary_beside(const fs::path& target)
{
    // Stays in the target's folder because write_file_replacing renames it onto the target, and a
    // rename cannot cross file systems.
    auto name = target.stem().string() + ".tmp-" + support::new_uuid_text();
    return target.parent_path() / name;
}



// Filled by column position, so a query given to path_pairs must select the data path first and
// the platform second.
struct PathPair {
    std::string data_path;
    std::string platform;
};

template<typename... Args>
Result<std::vector<PathPair>, ProvisioningError> path_pairs(sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    return all_rows(db, sql, [](sqlite::Statement& row) { return PathPair {row.text(0), row.text(1)}; }, args...);
}

}

std::string sha256_hex(std::string_view bytes) { return support::to_hex(support::sha256(bytes)); }

// Reads the whole file into memory; a read failure is returned as an error and never as the digest
// of partial contents.
Result<std::string, std::error_code> file_sha256_hex(const fs::path& path)
{
    TRY_ASSIGN(auto bytes, read_bytes(path));
    return sha256_hex(bytes);
}

// An empty resource_dir gives a relative path, which is the form installation hands to the
// resource lookup.
fs::path packaged_ea_path(const fs::path& resource_dir, const PlatformDescriptor& descriptor)
{
    return resource_dir / std::string(descriptor.package_folder()) / std::string(descriptor.connector_file_name());
}

// Tries a real write instead of reading permission bits, which would not reveal a read-only mount.
// The random name keeps the probe from truncating an existing file.
Result<void, ProvisioningError> probe_writable(const fs::path& folder)
{
    auto probe = folder / (".mirelock-write-" + support::new_uuid_text());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(ProvisioningError::data_folder_not_writable());
    ::close(fd);
    std::error_code ec;
    // fs::remove returns false without an error when the file is already gone, so that case needs
    // an error code of its own.
    if (!fs::remove(probe, ec) || ec)
        return fail(ProvisioningError::file(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    return {};
}

// Writes a temporary file and renames it over the target, so a reader sees the old contents or the
// new ones but no mixture. If a step fails, the target keeps its old contents.
Result<void, std::error_code> write_file_replacing(const fs::path& target, std::string_view bytes, unsigned mode)
{
    auto temporary = temporary_beside(target);
    // A new name created exclusively, so its mode is the one asked for from the first byte on.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return fail(last_error());
    // A failed write leaves no temporary file behind: it may hold a credential.
    auto give_up = [&](std::error_code error) -> Result<void, std::error_code> {
        // After the explicit close below fd is -1, and this check prevents a second close. The
        // error is passed in by value, so close and unlink cannot change it.
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error);
    };
    // open reduces the mode by the process's umask; this sets exactly the bits asked for, before
    // any content is written.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return give_up(last_error());
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than offered: if 4 of 10 are written, the next round offers
        // the remaining 6 from offset 4.
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (errno == EINTR)
                continue;
            return give_up(last_error());
        }
        written += static_cast<std::size_t>(n);
    }
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0)
        return give_up(last_error());
    int closed = ::close(fd);
    // The descriptor number may be reused by another thread once closed, so give_up must not close
    // it again.
    fd = -1;
    // The rename happens only after a successful close, because close can still report a write
    // error.
    if (closed != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
        return give_up(last_error());
    return {};
}

// The target gets write_file_replacing's default mode, not the source's. The source is read
// completely before the target's folder is touched.
Result<void, std::error_code> copy_file_replacing(const fs::path& source, const fs::path& target)
{
    TRY_ASSIGN(auto bytes, read_bytes(source));
    return write_file_replacing(target, bytes);
}

// Changes nothing despite its name: it checks that the file belongs to the effective user with
// permissions of exactly 0600. Both 0640 and the stricter 0400 are refused.
Result<void, std::error_code> restrict_file_acl(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail(last_error());
    if ((info.st_mode & 0777) != 0600 || info.st_uid != ::geteuid())
        return fail(std::make_error_code(std::errc::permission_denied));
    return {};
}

// Fourteen digits in UTC, padded so that names sort by time: hour 9, minute 7, second 5 end in
// "090705". Two calls within one second give the same suffix.
std::string backup_suffix(support::TimePoint time)
{
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto days = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date(days);
    std::chrono::hh_mm_ss clock(seconds - days);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// A file that is already missing counts as success, so callers can repeat the removal.
Result<void, std::error_code> remove_file_if_present(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(ec);
    return {};
}

// Takes the name of whichever entry the directory lists first, in no defined order. A missing or
// empty folder, or a name that is not UTF-8, gives no hint.
std::optional<std::string> account_hint(const PlatformDescriptor& descriptor, const fs::path& data_folder)
{
    std::error_code ec;
    fs::directory_iterator it(join_relative(data_folder, descriptor.chart_profiles_path()), ec);
    if (ec || it == fs::directory_iterator())
        return std::nullopt;
    auto name = it->path().filename().string();
    if (!support::utf8::is_valid(name))
        return std::nullopt;
    return name;
}

// Lines end in CR LF. The address is the loopback one, so the port is the only part that varies:
// 5000 ends the AgentBaseUrl line in ":5000".
std::string connector_inputs_text(std::uint16_t port)
{
    return "; Tessarine connector inputs. Managed by the desktop application.\r\n"
           "AgentBaseUrl=http://127.0.0.1:"
        + std::to_string(port) + "\r\nTransportMode=AUTO\r\n";
}

// Existing folders are no error, so this can run on each installation. It stops at the first
// failure, which may leave "req" without "res".
Result<void, std::error_code> ensure_transport_folders(const PlatformDescriptor& descriptor, const fs::path& data_folder)
{
    auto transport = join_relative(data_folder, descriptor.transport_folder_path());
    for (const char* name : {"req", "res"}) {
        std::error_code ec;
        fs::create_directories(transport / name, ec);
        if (ec)
            return fail(ec);
    }
    return {};
}

// Deletes what lies directly in "req" and "res" and keeps subfolders. It is best effort: a missing
// folder or a file that cannot be deleted is passed over silently.
void clear_transport_folders(const PlatformDescriptor& descriptor, const fs::path& data_folder)
{
    auto transport = join_relative(data_folder, descriptor.transport_folder_path());
    for (const char* name : {"req", "res"}) {
        std::error_code ec;
        for (fs::directory_iterator it(transport / name, ec), end; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec, which the loop condition watches; otherwise one failed deletion
            // would end the clearing.
            std::error_code ignored;
            if (!it->is_directory(ignored))
                fs::remove(it->path(), ignored);
        }
    }
}

// With open_data_folder set the folder is shown and the executable is ignored; otherwise the
// terminal is started.
Result<void, ProvisioningError> open_target(const fs::path& executable, const fs::path& data_folder, bool open_data_folder)
{
    std::error_code ec;
    if (open_data_folder) {
        if (!fs::is_directory(data_folder, ec))
            return fail(ProvisioningError::invalid_installation());
        auto absolute = fs::absolute(data_folder, ec);
        if (ec)
            return fail(ProvisioningError::invalid_installation());
        if (auto opened = ::tessarine::platform::opener::reveal_item_in_dir(absolute.string()); !opened)
            return fail(ProvisioningError::file(opened.error().text()));
        return {};
    }
    // Only a terminal executable is started, and only through Wine in its own prefix.
    bool terminal = std::ranges::any_of(platform::all_platforms(), [&](const PlatformDescriptor* d) { return is_platform_executable(*d, executable); });
    if (!terminal || !fs::is_regular_file(executable, ec))
        return fail(ProvisioningError::invalid_installation());
    auto absolute = fs::absolute(executable, ec);
    // An error from fs::absolute becomes an empty prefix, so the check below covers both failures.
    auto prefix = ec ? std::nullopt : ::tessarine::platform::wine::prefix_containing(absolute);
    if (!prefix)
        return fail(ProvisioningError::invalid_installation());
    if (auto started = ::tessarine::platform::wine::start(*prefix, absolute, {}, absolute.parent_path()); !started)
        return fail(ProvisioningError::file(started.error().text()));
    return {};
}

// Checks the request against the disk and returns the descriptor of its platform.
Result<const PlatformDescriptor*, ProvisioningError> validate_terminal_request(const TerminalActionRequest& request)
{
    TRY_ASSIGN(const PlatformDescriptor* descriptor, platform::platform_descriptor_or_default(request.platform));
    fs::path executable(request.executable_path);
    std::error_code ec;
    // symlink_status does not follow links, so an executable that is itself a link is refused
    // here, although open_target follows links.
    auto status = fs::symlink_status(executable, ec);
    if (ec || !fs::is_regular_file(status) || !is_platform_executable(*descriptor, executable))
        return fail(ProvisioningError::invalid_installation());
    // The folder must already exist: installation creates missing folders, and without this check
    // it would build its tree inside any folder named in the request.
    if (!fs::is_directory(join_relative(request.data_path, descriptor->mql_folder()), ec))
        return fail(ProvisioningError::invalid_installation());
    return descriptor;
}

// Runs in a fixed order: check the request and the packaged file, back up and replace the
// connector, commit the database changes, then write the provisioning file. A failure after the
// copy leaves the new connector in place. It blocks on files and the database, so coroutines go
// through install_connector.
Result<ProvisioningResult, ProvisioningError> install_connector_blocking(const database::Pool& pool,
    const TerminalActionRequest& request, const support::ResourceFolders& resources, std::uint16_t port, const support::Clock& clock)
{
    TRY_ASSIGN(const PlatformDescriptor* found, platform::platform_descriptor_or_default(request.platform));
    TRY(validate_terminal_request(request));
    const PlatformDescriptor& descriptor = *found;
    // A descriptor without an expected digest means that this build carries no connector for the
    // platform.
    auto expected = descriptor.expected_connector_sha256();
    if (!expected)
        return fail(ProvisioningError::connector_not_included(descriptor.platform_name()));
    auto packaged_found = resources.find(packaged_ea_path({}, descriptor));
    if (!packaged_found)
        return fail(ProvisioningError::packaged_connector_invalid(packaged_found.error().text()));
    const fs::path& packaged = *packaged_found;
    auto packaged_digest = file_sha256_hex(packaged);
    // Digests are compared as text, so the descriptor's must use the letter case that to_hex
    // produces. An unreadable file is reported like a damaged one.
    if (!packaged_digest || *packaged_digest != *expected)
        return fail(ProvisioningError::packaged_connector_invalid());

    fs::path data(request.data_path);
    auto target = join_relative(data, descriptor.connector_path());
    auto provisioning_file = join_relative(data, descriptor.provisioning_file_path());
    for (const auto& folder : {target.parent_path(), provisioning_file.parent_path()}) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return fail(ProvisioningError::file(ec));
    }
    TRY(probe_writable(data));

    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto& db = lease->connection();
    std::string installation_id;
    {
        // The data path identifies an installation. Installing again into the same folder reuses
        // its id, even for a revoked row, so the INSERT below turns into an update.
        TRY_ASSIGN(auto row, first_row(db, "SELECT installation_id FROM terminal_installations WHERE data_path = ?", request.data_path));
        installation_id = row ? row->text(0) : support::new_uuid_text();
    }

    std::optional<std::string> backup_path;
    std::error_code ec;
    // A connector identical to the packaged one needs no backup. One whose digest cannot be read
    // goes through the backup too, and a failed backup stops the installation before the file is
    // replaced.
    if (fs::is_regular_file(target, ec)) {
        auto current = file_sha256_hex(target);
        if (!current || *current != *expected) {
            auto backup = target.parent_path()
                / fmt::format("{}.{}.backup-{}", target.stem().string(), descriptor.connector_file_extension(), backup_suffix(clock.now()));
            fs::copy_file(target, backup, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return fail(ProvisioningError::file(ec));
            backup_path = path_text(backup);
        }
    }
    if (auto copied = copy_file_replacing(packaged, target); !copied)
        return fail(ProvisioningError::file(copied.error()));

    TRY_ASSIGN(auto device_id, first_device_id(db));

    CredentialText credential;
    // Read once, so the row times, the stored credential and the expiry in the provisioning file
    // all start from the same moment.
    auto now = clock.now();
    auto expires_at = now + credential_lifetime;
    auto now_text = support::format_sql_time(now);
    {
        // Groups the installation row, the ended sessions and the new credential, so that none of
        // them takes effect without the others.
        auto transaction = sqlite::Transaction::begin(db);
        if (!transaction)
            return fail(database_failure(transaction.error()));
        // The eleven values follow the column order, with wizard_step as a literal in between and
        // now_text serving both created_at and updated_at. On conflict created_at is not updated,
        // so it keeps the first installation's time, and clearing revoked_at revives a revoked
        // installation.
        TRY(run_statement(db,
            "INSERT INTO terminal_installations (installation_id, platform, executable_path, data_path, display_name, portable, "
            "installed_ea_version, installed_ea_hash, package_architecture, wizard_step, created_at, updated_at, revoked_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'AWAITING_TERMINAL_SETUP', ?, ?, NULL) "
            "ON CONFLICT(installation_id) DO UPDATE SET platform = excluded.platform, executable_path = excluded.executable_path, "
            "data_path = excluded.data_path, display_name = excluded.display_name, portable = excluded.portable, "
            "installed_ea_version = excluded.installed_ea_version, installed_ea_hash = excluded.installed_ea_hash, "
            "package_architecture = excluded.package_architecture, wizard_step = excluded.wizard_step, "
            "updated_at = excluded.updated_at, revoked_at = NULL",
            installation_id, descriptor.destination_type(), request.executable_path, request.data_path, request.display_name,
            request.portable, descriptor.connector_version(), *expected, architecture_of(request.executable_path), now_text, now_text));
        // COALESCE keeps the earlier time of a session that was already revoked.
        TRY(run_statement(db,
            "UPDATE ea_sessions SET revoked_at = COALESCE(revoked_at, ?) "
            "WHERE terminal_id IN (SELECT id FROM terminal_instances WHERE installation_id = ?)",
            now_text, installation_id));
        // The revoked sessions' terminals are no longer connected, whatever their last heartbeat.
        TRY(run_statement(db, "UPDATE terminal_instances SET disconnected_at = ? WHERE installation_id = ?", now_text, installation_id));
        TRY(store_credential(db, installation_id, device_id, credential, now));
        // The commit comes before the provisioning file is written, so the file cannot carry a
        // credential the database does not know.
        if (auto committed = transaction->commit(); !committed)
            return fail(database_failure(committed.error()));
    }

    // If this fails, the credential's text is lost while its digest stays stored; installing again
    // revokes that one and issues another.
    TRY(write_provisioning_file(provisioning_file, credential, installation_id, port, expires_at));

    // Files left by the revoked sessions are removed before the connector is set up anew. The
    // folders are ensured afterwards because clearing does not create missing ones.
    clear_transport_folders(descriptor, data);
    if (auto folders = ensure_transport_folders(descriptor, data); !folders)
        return fail(ProvisioningError::file(folders.error()));

    return ProvisioningResult {
        .installation_id = installation_id,
        .expires_at = expires_at,
        .ea_path = path_text(target),
        .provisioning_path = path_text(provisioning_file),
        .backup_path = backup_path,
        .next_action = fmt::format("In {}, allow http://127.0.0.1:{} for WebRequest, enable Algo Trading, refresh Navigator, "
                                   "and attach Tessarine to one chart.",
            descriptor.platform_name(), port),
    };
}

// The pool, request and resources are taken by value so that they live in the coroutine while the
// lambda refers to them. The clock is a reference, and the caller must keep it alive until the
// coroutine finishes.
boost::asio::awaitable<Result<ProvisioningResult, ProvisioningError>> install_connector(database::Pool pool, TerminalActionRequest request,
    support::ResourceFolders resources, std::uint16_t port, const support::Clock& clock)
{
    auto result = co_await support::blocking::run(
        [&] { return install_connector_blocking(pool, request, resources, port, clock); });
    co_return result;
}

// Revokes credentials that ran out unused, then deletes the provisioning files of those
// installations and of the ones whose newest credential was used.
Result<void, ProvisioningError> expire_credentials_blocking(const database::Pool& pool, const support::Clock& clock)
{
    std::vector<PathPair> expired;
    std::vector<PathPair> used;
    {
    // The inner block gives the connection back to the pool before the file deletions begin.
    auto lease = pool.acquire();
    if (!lease)
        return fail(ProvisioningError::database(lease.error().text()));
    auto& db = lease->connection();
    // Must run before the UPDATE, because the rows it revokes no longer match this filter.
    // DISTINCT lists an installation once even if several of its credentials ran out.
    TRY_ASSIGN(expired, path_pairs(db,
                                 "SELECT DISTINCT i.data_path, i.platform FROM terminal_provisioning_credentials c "
                                 "JOIN terminal_installations i ON i.installation_id = c.installation_id "
                                 "WHERE c.consumed_at IS NULL AND c.revoked_at IS NULL AND c.expires_at <= ?",
                                 support::format_sql_time(clock.now())));
    // Records the moment the credential ran out, not the time of this pass.
    TRY(run_statement(db,
        "UPDATE terminal_provisioning_credentials SET revoked_at = expires_at "
        "WHERE consumed_at IS NULL AND revoked_at IS NULL AND expires_at <= ?",
        support::format_sql_time(clock.now())));
    // A provisioning file whose newest credential was used up has served its purpose.
    TRY_ASSIGN(used, path_pairs(db,
                              "SELECT i.data_path, i.platform FROM terminal_installations i "
                              "JOIN terminal_provisioning_credentials c ON c.installation_id = i.installation_id "
                              "WHERE c.consumed_at IS NOT NULL AND c.created_at = (SELECT MAX(created_at) FROM "
                              "terminal_provisioning_credentials WHERE installation_id = i.installation_id)"));
    }
    // Used credentials match again on later passes, when their file is usually gone already;
    // remove_file_if_present accepts that.
    expired.insert(expired.end(), used.begin(), used.end());
    for (const auto& [data_path, platform_text] : expired) {
        const auto* descriptor = platform::platform_descriptor(platform_text);
        // Without a descriptor for the stored platform the file's place is unknown, so the row is
        // skipped.
        if (!descriptor)
            continue;
        (void)remove_file_if_present(join_relative(data_path, descriptor->provisioning_file_path()));
    }
    return {};
}

// As in install_connector, the clock must outlive the coroutine while the pool is held by it.
boost::asio::awaitable<Result<void, ProvisioningError>> expire_credentials(database::Pool pool, const support::Clock& clock)
{
    auto result = co_await support::blocking::run([&] { return expire_credentials_blocking(pool, clock); });
    co_return result;
}

// The backupPath key is always written, with null when no earlier connector was backed up, so a
// reader can rely on its presence.
std::string to_json(const ProvisioningResult& result)
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object()
        .member_string("installationId", result.installation_id)
        .member_string("expiresAt", support::format_json_time(result.expires_at))
        .member_string("eaPath", result.ea_path)
        .member_string("provisioningPath", result.provisioning_path)
        .key("backupPath");
    if (result.backup_path)
        writer.string(*result.backup_path);
    else
        writer.null();
    writer.member_string("nextAction", result.next_action).end_object();
    return out;
}

}
