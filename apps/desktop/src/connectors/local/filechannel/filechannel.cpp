#include "connectors/local/filechannel/filechannel.hpp"

#include "connectors/local/platform.hpp"
#include "database/async.hpp"
#include "platform/folder.hpp"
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
#include <iterator>
#include <map>
#include <unordered_map>

namespace tessarine::connectors::local::filechannel {

namespace asio = boost::asio;
namespace json = support::json;
using Clock = std::chrono::steady_clock;
using tessarine::platform::folder::Folder;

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

// A sub-folder that is a link, or anything but a plain folder: it could lead the channel's reads,
// writes and deletions out of the transport folder.
bool is_not_plain_folder(const std::error_code& error)
{
    return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory;
}

// The sub-folder when it is there; nothing when it is missing; an error for anything else.
Result<std::optional<Folder>, std::error_code> open_existing(const Folder& parent, std::string_view name)
{
    auto child = parent.child(name);
    if (child)
        return std::optional<Folder>(std::move(*child));
    if (child.error() == std::errc::no_such_file_or_directory)
        return std::optional<Folder> {};
    return fail(child.error());
}

// Moves a request that cannot be served to the transport folder's bad folder (same name,
// replacing), so it is kept for a look rather than deleted. When even that fails it is deleted,
// since a file left in req would be read again every cycle.
void set_aside(const Folder& transport, const Folder& req, const std::string& name, std::string_view reason)
{
    auto request = req.path() / name;
    auto bad = transport.child("bad", true);
    if (bad && req.rename(name, *bad, name)) {
        warn_failed(reason, request, bad->path() / name);
        return;
    }
    (void)req.remove(name);
    warn_failed(reason, request);
}

// A route or token goes into the HTTP request line or a header: printable ASCII only.
bool is_plain_word(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

bool older_than(support::TimePoint written, support::TimePoint now, std::chrono::seconds max_age)
{
    return written < now && now - written > max_age;
}

struct Outcome {
    bool answered = false;
};

// Listing every watched folder every 8 ms costs a handful of system calls each; one look at the
// folder tells whether anything was added, renamed or removed since a listing found it empty of
// requests. File times are coarse, so a folder counts as unchanged only when that listing ran
// more than a second after the folder's last change: a change made later carries a later time.
class QuietFolders {
public:
    bool may_hold_requests(const Folder& folder)
    {
        auto changed = folder.last_write_time();
        if (!changed)
            return true;
        auto it = m_quiet.find(folder.path().native());
        return it == m_quiet.end() || it->second != *changed;
    }

    // After a listing that found no request: remember the folder's time when it is old enough.
    void listed_empty(const Folder& folder, support::TimePoint listing_began)
    {
        auto changed = folder.last_write_time();
        if (changed && listing_began - *changed > quiet_margin)
            m_quiet[folder.path().native()] = *changed;
        else
            m_quiet.erase(folder.path().native());
    }

    void forget(const Folder& folder) { m_quiet.erase(folder.path().native()); }

private:
    static constexpr std::chrono::seconds quiet_margin {1};
    std::unordered_map<std::string, support::TimePoint> m_quiet;
};

std::vector<std::string> request_names(const Folder& transport, const Folder& req)
{
    struct Found {
        std::string name;
        support::TimePoint written;
    };
    std::vector<Found> found;
    auto entries = req.list();
    if (!entries)
        return {};
    for (auto& entry : *entries) {
        // Not followed: a link or a folder named *.req is left alone.
        if (fs::path(entry.name).extension() != ".req" || entry.kind != Folder::Kind::File)
            continue;
        if (entry.size > max_request_file_bytes) {
            set_aside(transport, req, entry.name, "the request file is larger than 32768 bytes");
            continue;
        }
        found.push_back({std::move(entry.name), entry.written});
    }
    std::ranges::stable_sort(found, {}, &Found::written);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < found.size() && i < requests_per_cycle; ++i)
        out.push_back(std::move(found[i].name));
    return out;
}

Result<void, std::error_code> write_answer(const Folder& transport, std::string_view id, unsigned status, std::string_view body)
{
    TRY_ASSIGN(auto res, transport.child("res", true));
    auto temporary = support::new_uuid_text() + ".tmp";
    TRY(res.create_file(temporary, std::to_string(status) + "\n" + std::string(body)));
    if (auto renamed = res.rename(temporary, res, std::string(id) + ".res"); !renamed) {
        (void)res.remove(temporary);
        return fail(renamed.error());
    }
    return {};
}

void sweep_old_files(const Folder& folder, std::chrono::seconds max_age)
{
    auto entries = folder.list();
    if (!entries)
        return;
    auto now = support::utc_now();
    for (const auto& entry : *entries) {
        if (entry.kind != Folder::Kind::Folder && older_than(entry.written, now, max_age))
            (void)folder.remove(entry.name);
    }
}

// Serves one request file and removes it from req, whatever happens.
asio::awaitable<Outcome> serve(const Folder& transport, const Folder& req, const std::string& name, std::uint16_t port)
{
    auto request_path = req.path() / name;
    auto text = req.read(name, max_request_file_bytes);
    if (!text) {
        (void)req.remove(name);
        warn_failed("the request file could not be read", request_path);
        co_return Outcome {};
    }
    if (text->size() > max_request_file_bytes) {
        set_aside(transport, req, name, "the request file is larger than 32768 bytes");
        co_return Outcome {};
    }
    if (!support::utf8::is_valid(*text)) {
        set_aside(transport, req, name, "the request file is not UTF-8 text");
        co_return Outcome {};
    }
    auto request = parse_request(*text);
    if (!request) {
        set_aside(transport, req, name, malformed_text);
        co_return Outcome {};
    }
    auto stem = fs::path(name).stem().string();
    if (stem.empty() || !support::utf8::is_valid(stem)) {
        set_aside(transport, req, name, no_identifier_text);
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
    } else if (auto written = write_answer(transport, stem, answer->status, answer->body); !written) {
        warn_failed("the answer could not be written: " + written.error().message(), request_path);
    } else {
        outcome.answered = true;
    }
    (void)req.remove(name);
    co_return outcome;
}

// Installations whose transport folder holds a sub-folder the channel will not enter, by data path:
// nothing of theirs is read, written or deleted until it is a plain folder again.
class RefusedFolders {
public:
    // Warns once when an installation's folder is first found refused.
    void refuse(const WatchEntry& entry, const fs::path& folder)
    {
        auto [at, added] = m_refused.try_emplace(entry.data_path, folder);
        if (!added && at->second == folder)
            return;
        at->second = folder;
        log::warn(log_target, "a MetaTrader file transport folder is a link or not a plain folder; that terminal's file transport is unavailable",
            {{"path", provisioning::path_text(folder)}});
    }

    void accept(const WatchEntry& entry)
    {
        if (m_refused.erase(entry.data_path) > 0)
            log::info(log_target, "a MetaTrader file transport folder is usable again",
                {{"path", provisioning::path_text(entry.transport_folder)}});
    }

    // Keeps only the installations still watched.
    void keep(const std::vector<WatchEntry>& watched)
    {
        std::erase_if(m_refused, [&](const auto& item) {
            return std::ranges::none_of(watched, [&](const WatchEntry& entry) { return entry.data_path == item.first; });
        });
    }

    // The status detail while any is refused.
    std::optional<std::string> detail() const
    {
        if (m_refused.empty())
            return std::nullopt;
        return "file transport unavailable: " + provisioning::path_text(m_refused.begin()->second)
            + " is a link or not a plain folder";
    }

private:
    std::map<std::string, fs::path> m_refused;
};

// Opens the installation's transport folder and checks that each sub-folder the channel may enter
// is missing or a plain folder. Nothing when the transport folder itself is not there.
struct Transport {
    Folder root;
    std::optional<Folder> req;
};

std::optional<Transport> open_transport(const WatchEntry& entry, RefusedFolders& refused)
{
    auto root = Folder::open(entry.transport_folder);
    if (!root)
        return std::nullopt;
    Transport transport {std::move(*root), std::nullopt};
    for (std::string_view name : {"req", "res", "bad"}) {
        auto sub = open_existing(transport.root, name);
        if (!sub) {
            if (is_not_plain_folder(sub.error()))
                refused.refuse(entry, transport.root.path() / std::string(name));
            return std::nullopt;
        }
        if (name == "req")
            transport.req = std::move(*sub);
    }
    refused.accept(entry);
    return transport;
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
    RefusedFolders refused;
    std::optional<std::string> reported_detail;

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
        refused.keep(watched);
        for (const auto& entry : watched) {
            auto transport = open_transport(entry, refused);
            if (!transport)
                continue;
            if (sweep) {
                if (auto res = open_existing(transport->root, "res"); res && *res)
                    sweep_old_files(**res, answer_lifetime);
                if (auto bad = open_existing(transport->root, "bad"); bad && *bad)
                    sweep_old_files(**bad, std::chrono::duration_cast<std::chrono::seconds>(bad_request_lifetime));
            }
            if (!transport->req || !quiet.may_hold_requests(*transport->req))
                continue;
            const auto& req = *transport->req;
            auto listing_began = support::utc_now();
            auto requests = request_names(transport->root, req);
            if (requests.empty())
                quiet.listed_empty(req, listing_began);
            else
                quiet.forget(req);
            for (const auto& request : requests) {
                auto serving = serve(transport->root, req, request, bridge_port);
                auto outcome = co_await std::move(serving);
                if (!outcome.answered)
                    continue;
                ++answered;
                auto inserting = installations->insert(entry.data_path);
                co_await std::move(inserting);
            }
        }
        if (auto detail = refused.detail(); detail != reported_detail) {
            reported_detail = detail;
            auto writing = status->write();
            auto record = co_await std::move(writing);
            record->detail = std::move(detail);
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
    auto transport = Folder::open(req_folder.parent_path());
    if (!transport)
        return {};
    auto req = transport->child(req_folder.filename().string());
    if (!req)
        return {};
    std::vector<fs::path> out;
    for (auto& name : request_names(*transport, *req))
        out.push_back(req_folder / name);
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
    // The transport folder is made with its parents as needed; inside it nothing follows a link.
    std::error_code ec;
    fs::create_directories(transport_folder, ec);
    TRY_ASSIGN(auto transport, Folder::open(transport_folder));
    return write_answer(transport, id, status, body);
}

void sweep_folder(const fs::path& folder, std::chrono::seconds max_age)
{
    auto parent = Folder::open(folder.parent_path());
    if (!parent)
        return;
    if (auto opened = parent->child(folder.filename().string()))
        sweep_old_files(*opened, max_age);
}

void sweep_responses(const fs::path& res_folder) { sweep_folder(res_folder, answer_lifetime); }

}
