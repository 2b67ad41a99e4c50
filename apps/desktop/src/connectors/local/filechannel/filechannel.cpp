#include "connectors/local/filechannel/filechannel.hpp"

#include "connectors/local/platform.hpp"
#include "database/async.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/loopback_http.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unordered_map>

namespace tessarine::connectors::local::filechannel {

namespace asio = boost::asio;
namespace json = support::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view request_failed = "MetaTrader file transport request failed";
constexpr std::string_view malformed_text = "malformed MT5 file transport request";
constexpr std::string_view no_identifier_text = "MT5 file transport request has no identifier";
constexpr std::string_view route_prefix = "/v1/ea/";

void warn_failed(std::string_view error, const fs::path& path, std::optional<fs::path> moved_to = std::nullopt)
{
    std::vector<log::Field> fields {{"error", std::string(error)}, {"path", provisioning::path_text(path)}};
    if (moved_to)
        fields.push_back({"moved_to", provisioning::path_text(*moved_to)});
    log::warn(log_target, request_failed, fields);
}

// Moves a request that cannot be served to the transport folder's bad folder (same name,
// replacing), so it is kept for a look rather than deleted. When even that fails it is deleted,
// since a file left in req would be read again every cycle.
void set_aside(const fs::path& request, std::string_view reason)
{
    auto bad = request.parent_path().parent_path() / "bad";
    std::error_code ec;
    fs::create_directories(bad, ec);
    auto target = bad / request.filename();
    if (!ec)
        fs::rename(request, target, ec);
    if (ec) {
        fs::remove(request, ec);
        warn_failed(reason, request);
        return;
    }
    warn_failed(reason, request, target);
}

// A route or token goes into the HTTP request line or a header: printable ASCII only.
bool is_plain_word(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

std::optional<std::string> read_request_file(const fs::path& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "the request file could not be read";
        return std::nullopt;
    }
    std::string text;
    text.resize(max_request_file_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        error = "the request file could not be read";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool older_than(const fs::directory_entry& entry, fs::file_time_type now, std::chrono::seconds max_age)
{
    std::error_code ec;
    auto written = entry.last_write_time(ec);
    return !ec && written < now && now - written > max_age;
}

struct Outcome {
    bool answered = false;
};

// Listing every watched folder every 8 ms costs a handful of system calls each; one stat of the
// folder tells whether anything was added, renamed or removed since a listing found it empty of
// requests. File times are coarse, so a folder counts as unchanged only when that listing ran
// more than a second after the folder's last change: a change made later carries a later time.
class QuietFolders {
public:
    bool may_hold_requests(const fs::path& folder)
    {
        std::error_code ec;
        auto changed = fs::last_write_time(folder, ec);
        if (ec)
            return true;
        auto it = m_quiet.find(folder.native());
        return it == m_quiet.end() || it->second != changed;
    }

    // After a listing that found no request: remember the folder's time when it is old enough.
    void listed_empty(const fs::path& folder, fs::file_time_type listing_began)
    {
        std::error_code ec;
        auto changed = fs::last_write_time(folder, ec);
        if (!ec && listing_began - changed > quiet_margin)
            m_quiet[folder.native()] = changed;
        else
            m_quiet.erase(folder.native());
    }

    void forget(const fs::path& folder) { m_quiet.erase(folder.native()); }

private:
    static constexpr std::chrono::seconds quiet_margin {1};
    std::unordered_map<std::string, fs::file_time_type> m_quiet;
};

// Serves one request file and removes it from req, whatever happens.
asio::awaitable<Outcome> serve(const WatchEntry& entry, const fs::path& request_path, std::uint16_t port)
{
    std::string error;
    auto text = read_request_file(request_path, error);
    if (!text) {
        std::error_code ec;
        fs::remove(request_path, ec);
        warn_failed(error, request_path);
        co_return Outcome {};
    }
    if (text->size() > max_request_file_bytes) {
        set_aside(request_path, "the request file is larger than 32768 bytes");
        co_return Outcome {};
    }
    if (!support::utf8::is_valid(*text)) {
        set_aside(request_path, "the request file is not UTF-8 text");
        co_return Outcome {};
    }
    auto request = parse_request(*text);
    if (!request) {
        set_aside(request_path, malformed_text);
        co_return Outcome {};
    }
    auto stem = request_path.stem().string();
    if (stem.empty() || !support::utf8::is_valid(stem)) {
        set_aside(request_path, no_identifier_text);
        co_return Outcome {};
    }

    support::loopback_http::Request http;
    http.method = request->method;
    http.target = request->path;
    http.headers.emplace_back("Content-Type", "application/json");
    if (!request->bearer_token.empty())
        http.headers.emplace_back("Authorization", "Bearer " + request->bearer_token);
    if (request->method == "POST")
        http.body = std::move(request->body);
    auto sending = support::loopback_http::send(port, std::move(http), http_timeout);
    auto answer = co_await std::move(sending);

    Outcome outcome;
    if (!answer) {
        warn_failed(answer.error().text(), request_path);
    } else if (auto written = write_response(entry.transport_folder, stem, answer->status, answer->body); !written) {
        warn_failed("the answer could not be written: " + written.error().message(), request_path);
    } else {
        outcome.answered = true;
    }
    std::error_code ec;
    fs::remove(request_path, ec);
    co_return outcome;
}

asio::awaitable<Result<std::vector<WatchEntry>, database::Error>> watch_list(const database::Pool& pool)
{
    auto query = [](database::Connection& db) -> Result<std::vector<WatchEntry>, database::Error> {
        auto statement = db.prepare("SELECT data_path, platform FROM terminal_installations WHERE revoked_at IS NULL");
        if (!statement)
            return fail(database::Error::from(statement.error()));
        std::vector<WatchEntry> out;
        while (true) {
            auto row = statement->step();
            if (!row)
                return fail(database::Error::from(row.error()));
            if (!*row)
                break;
            if (auto entry = transport_folder(statement->text(0), statement->text(1)))
                out.push_back(std::move(*entry));
        }
        return out;
    };
    auto running = database::run(pool, query);
    auto result = co_await std::move(running);
    co_return result;
}

}

std::string FileChannelStatus::to_json() const
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.member_u64("watchedInstallations", watched_installations);
    writer.member_u64("installationsUsingFileTransport", installations_using_file_transport);
    writer.member_u64("requestsServed", requests_served);
    writer.key("lastActivityAt");
    if (last_activity_at)
        writer.string(support::format_json_time(*last_activity_at));
    else
        writer.null();
    writer.key("detail");
    if (detail)
        writer.string(*detail);
    else
        writer.null();
    writer.end_object();
    return out;
}

FileChannelHandle::FileChannelHandle(std::shared_ptr<SharedStatus> status, std::shared_ptr<Installations> installations,
    support::channels::WatchSender<bool> stop)
    : m_status(std::move(status)), m_installations(std::move(installations)), m_stop(std::move(stop))
{
}

FileChannelHandle::FileChannelHandle(FileChannelHandle&& other) noexcept
    : m_status(std::move(other.m_status)), m_installations(std::move(other.m_installations)), m_stop(std::move(other.m_stop))
{
    // A moved-from handle no longer owns the channel: dropping it must not stop it.
    other.m_stop.reset();
}

FileChannelHandle::~FileChannelHandle()
{
    if (m_stop)
        m_stop->send(true);
}

asio::awaitable<FileChannelStatus> FileChannelHandle::status() const
{
    auto reading = m_status->read();
    auto guard = co_await std::move(reading);
    co_return *guard;
}

FileChannelStatus FileChannelHandle::status_blocking() const { return *m_status->read_blocking(); }

FileChannelHandle start(asio::any_io_executor executor, std::uint16_t bridge_port, database::Pool pool, const support::Clock& clock)
{
    auto status = std::make_shared<SharedStatus>();
    auto installations = std::make_shared<Installations>();
    auto [stop_sender, stop_receiver] = support::channels::watch(false);
    asio::co_spawn(executor, run(bridge_port, std::move(pool), status, installations, std::move(stop_receiver), clock),
        [](std::exception_ptr escaped) {
            if (!escaped)
                return;
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& e) {
                log::error(log_target, "the file transport task ended unexpectedly", {{"error", std::string(e.what())}});
            }
        });
    return FileChannelHandle(std::move(status), std::move(installations), std::move(stop_sender));
}

asio::awaitable<void> run(std::uint16_t bridge_port, database::Pool pool, std::shared_ptr<SharedStatus> status,
    std::shared_ptr<Installations> installations, support::channels::WatchReceiver<bool> stop, const support::Clock& clock)
{
    // The HTTP client holds no state between requests, so there is nothing to build that could
    // fail here: each request opens its own loopback connection.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::vector<WatchEntry> watched;
    std::optional<Clock::time_point> last_refresh;
    std::optional<Clock::time_point> last_sweep;
    QuietFolders quiet;

    for (;;) {
        // A handle that is gone without a word ends the task too.
        auto flag = stop.changed_blocking(std::chrono::steady_clock::duration::zero());
        if (flag == support::channels::WatchStatus::Closed || stop.borrow())
            co_return;

        if (!last_refresh || Clock::now() - *last_refresh >= refresh_interval) {
            last_refresh = Clock::now();
            auto refreshing = watch_list(pool);
            auto rows = co_await std::move(refreshing);
            if (rows)
                watched = std::move(*rows);
            else
                log::warn(log_target, "could not refresh the MetaTrader file transport watch list", {{"error", rows.error().message}});
            auto counting = installations->count();
            auto users = co_await std::move(counting);
            auto writing = status->write();
            auto record = co_await std::move(writing);
            record->watched_installations = watched.size();
            record->installations_using_file_transport = users;
        }

        bool sweep = !last_sweep || Clock::now() - *last_sweep >= sweep_interval;
        if (sweep)
            last_sweep = Clock::now();
        std::uint64_t answered = 0;
        for (const auto& entry : watched) {
            if (sweep) {
                sweep_responses(entry.transport_folder / "res");
                sweep_folder(entry.transport_folder / "bad", std::chrono::duration_cast<std::chrono::seconds>(bad_request_lifetime));
            }
            auto req = entry.transport_folder / "req";
            if (!quiet.may_hold_requests(req))
                continue;
            auto listing_began = fs::file_time_type::clock::now();
            auto requests = list_requests(req);
            if (requests.empty())
                quiet.listed_empty(req, listing_began);
            else
                quiet.forget(req);
            for (const auto& request : requests) {
                auto serving = serve(entry, request, bridge_port);
                auto outcome = co_await std::move(serving);
                if (!outcome.answered)
                    continue;
                ++answered;
                auto inserting = installations->insert(entry.data_path);
                co_await std::move(inserting);
            }
        }

        if (answered > 0) {
            auto counting = installations->count();
            auto users = co_await std::move(counting);
            auto writing = status->write();
            auto record = co_await std::move(writing);
            record->requests_served += answered;
            record->last_activity_at = clock.now();
            record->installations_using_file_transport = users;
        }

        // The stop flag is read at the top of every cycle, so a stop takes effect within one pause;
        // racing the pause against the flag's change would cost the idle loop more than that saves.
        pause.expires_after(cycle_pause);
        auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(pausing);
    }
}

std::optional<WatchEntry> transport_folder(std::string_view data_path, std::string_view platform_text)
{
    const auto* descriptor = platform::platform_descriptor(platform_text);
    if (!descriptor)
        return std::nullopt;
    std::string path(data_path);
    return WatchEntry {path, provisioning::join_relative(path, descriptor->transport_folder_path())};
}

std::vector<fs::path> list_requests(const fs::path& req_folder)
{
    struct Found {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(req_folder, ec);
    if (ec)
        return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto& entry = *it;
        auto extension = entry.path().extension().string();
        if (extension != ".req")
            continue;
        // Not followed: a link or a folder named *.req is left alone.
        auto type = entry.symlink_status(ec);
        if (ec || !fs::is_regular_file(type))
            continue;
        auto size = entry.file_size(ec);
        if (ec)
            continue;
        auto written = entry.last_write_time(ec);
        if (ec)
            continue;
        if (size > max_request_file_bytes) {
            set_aside(entry.path(), "the request file is larger than 32768 bytes");
            continue;
        }
        found.push_back({entry.path(), written});
    }
    std::ranges::stable_sort(found, {}, &Found::written);
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < found.size() && i < requests_per_cycle; ++i)
        out.push_back(std::move(found[i].path));
    return out;
}

std::optional<FileTransportRequest> parse_request(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto end = text.find('\n', start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (pieces.size() < 2)
        return std::nullopt;
    FileTransportRequest request;
    request.method = support::utf8::trim(pieces[0]);
    request.path = support::utf8::trim(pieces[1]);
    if (pieces.size() > 2)
        request.bearer_token = support::utf8::trim(pieces[2]);
    std::string body;
    for (std::size_t i = 3; i < pieces.size(); ++i) {
        if (i > 3)
            body += '\n';
        body += pieces[i];
    }
    request.body = support::utf8::trim(body);

    if (request.method != "GET" && request.method != "POST")
        return std::nullopt;
    if (!request.path.starts_with(route_prefix) || request.path.find("..") != std::string::npos)
        return std::nullopt;
    if (!is_plain_word(request.path) || !is_plain_word(request.bearer_token))
        return std::nullopt;
    return request;
}

Result<void, std::error_code> write_response(const fs::path& transport_folder, std::string_view id, unsigned status, std::string_view body)
{
    auto res = transport_folder / "res";
    std::error_code ec;
    fs::create_directories(res, ec);
    if (ec)
        return fail(ec);
    auto temporary = res / (support::new_uuid_text() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(std::make_error_code(std::errc::io_error));
        auto head = std::to_string(status) + "\n";
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            return fail(std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(temporary, res / (std::string(id) + ".res"), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(ec);
    }
    return {};
}

void sweep_folder(const fs::path& folder, std::chrono::seconds max_age)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code type_error;
        if (it->is_directory(type_error))
            continue;
        if (older_than(*it, now, max_age)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void sweep_responses(const fs::path& res_folder) { sweep_folder(res_folder, answer_lifetime); }

}
