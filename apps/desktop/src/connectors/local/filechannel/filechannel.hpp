#pragma once

// The file channel: a second road to the terminal bridge for a connector that may not make HTTP
// calls. The connector drops request files into its terminal's transport folder; one background
// task replays each as an HTTP request against the bridge on 127.0.0.1 and writes the answer back
// as a file beside it, one request at a time.
//
// Request files are outside input: only whole, regular `<id>.req` files are read (the connector
// writes another name and renames it), a request that cannot be served as it stands is moved to
// the transport folder's `bad` folder with a warning rather than deleted unseen, and a route or
// token that could change the HTTP request's shape is refused. The channel never leaves the
// transport folder: its `req`, `res` and `bad` folders are entered only when they are plain folders
// (not links), and every file inside is reached through the folder without following links, so a
// link planted there cannot make the channel read, overwrite or delete anything elsewhere.

#include "connectors/local/provisioning/provisioning.hpp"
#include "database.hpp"
#include "support/channels.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessarine::connectors::local::filechannel {

namespace fs = std::filesystem;

inline constexpr std::string_view log_target = "tessarine_desktop_lib::connectors::local::filechannel";

// Keeps a request's latency at a few milliseconds while an idle agent stays cheap.
inline constexpr std::chrono::milliseconds cycle_pause {8};
// Installations change only through the window; a new one is watched within this time.
inline constexpr std::chrono::seconds refresh_interval {2};
inline constexpr std::chrono::seconds sweep_interval {60};
// The connector collects its answer within its own time-out, far below this.
inline constexpr std::chrono::seconds answer_lifetime {60};
// Set-aside requests stay long enough for someone to look at them.
inline constexpr std::chrono::hours bad_request_lifetime {24};
// One folder's turn per cycle, so a flood in one terminal cannot starve the others for long.
inline constexpr std::size_t requests_per_cycle = 32;
// A connector request is a few hundred bytes; the bridge refuses bodies above 16 KiB anyway.
inline constexpr std::uintmax_t max_request_file_bytes = 32768;
inline constexpr std::chrono::seconds http_timeout {5};

struct FileChannelStatus {
    std::uint64_t watched_installations = 0;
    std::uint64_t installations_using_file_transport = 0;
    std::uint64_t requests_served = 0;
    std::optional<support::TimePoint> last_activity_at;
    std::optional<std::string> detail;

    // Keys "watchedInstallations", "installationsUsingFileTransport", "requestsServed",
    // "lastActivityAt", "detail".
    std::string to_json() const;
    bool operator==(const FileChannelStatus&) const = default;
};

using SharedStatus = support::channels::AsyncRwLock<FileChannelStatus>;
using Installations = provisioning::FileTransportInstallations;

struct WatchEntry {
    // As stored in terminal_installations.
    std::string data_path;
    fs::path transport_folder;
};

struct FileTransportRequest {
    std::string method;
    std::string path;
    std::string bearer_token;
    std::string body;
    bool operator==(const FileTransportRequest&) const = default;
};

// What the agent keeps of the running channel. Dropping it sets the stop flag, which ends the task
// at its next cycle; the status keeps its last values.
class FileChannelHandle {
public:
    FileChannelHandle(std::shared_ptr<SharedStatus> status, std::shared_ptr<Installations> installations,
        support::channels::WatchSender<bool> stop);
    FileChannelHandle(FileChannelHandle&&) noexcept;
    FileChannelHandle& operator=(FileChannelHandle&&) = delete;
    FileChannelHandle(const FileChannelHandle&) = delete;
    ~FileChannelHandle();

    // A copy of the status record.
    boost::asio::awaitable<FileChannelStatus> status() const;
    FileChannelStatus status_blocking() const;
    // Which installations have had a request served; what connector status asks.
    const provisioning::FileTransportMembership& membership() const { return *m_installations; }

private:
    std::shared_ptr<SharedStatus> m_status;
    std::shared_ptr<Installations> m_installations;
    std::optional<support::channels::WatchSender<bool>> m_stop;
};

// Spawns the channel's task on the executor and returns at once; it cannot fail.
FileChannelHandle start(boost::asio::any_io_executor, std::uint16_t bridge_port, database::Pool,
    const support::Clock& = support::SystemClock::instance());

// The task body: runs until the stop flag becomes true or its sender is gone.
boost::asio::awaitable<void> run(std::uint16_t bridge_port, database::Pool, std::shared_ptr<SharedStatus>,
    std::shared_ptr<Installations>, support::channels::WatchReceiver<bool> stop, const support::Clock&);

// The watch entry of an installation row; none for a platform other than the two destination types.
std::optional<WatchEntry> transport_folder(std::string_view data_path, std::string_view platform);

// Up to 32 whole request files of the folder, oldest last write first. Regular files named
// `*.req` only; one larger than the limit is set aside in `bad` with a warning. A folder that is
// a link lists nothing.
std::vector<fs::path> list_requests(const fs::path& req_folder);

// The request file's content; none when it is not a request the bridge may see.
std::optional<FileTransportRequest> parse_request(std::string_view text);

// Writes "<status>\n<body>" to res/<id>.res through a temporary name, so it appears whole.
[[nodiscard]] Result<void, std::error_code> write_response(const fs::path& transport_folder, std::string_view id,
    unsigned status, std::string_view body);

// Deletes the files of the folder whose last write lies more than max_age in the past.
void sweep_folder(const fs::path& folder, std::chrono::seconds max_age);
// Answers the connector never collected, and leftover temporary files.
void sweep_responses(const fs::path& res_folder);

}
