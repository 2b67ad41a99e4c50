// The file channel against the real bridge on loopback: request files in a terminal's transport
// folder become HTTP requests, the bridge's answers come back as answer files.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "connectors/local/filechannel/filechannel.hpp"
#include "connectors/local/provisioning/install_fixture.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;
using namespace connectors::local;
using filechannel::FileChannelHandle;
using filechannel::FileChannelStatus;

// Polls done() every 5 ms until it holds or the limit passes, 20 seconds by default. A timeout
// only returns false, so callers wrap the call in ASSERT_TRUE or EXPECT_TRUE to turn it into a
// failure.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    // The steady clock keeps the limit right even if the system time is changed while a test runs.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return done();
}

// Passes each HTTP request on to the bridge and keeps the request bodies in arrival order.
class RecordingProxy {
public:
    // Binds and listens before the thread starts, so port is usable as soon as the constructor
    // returns and an early connection waits in the backlog.
    explicit RecordingProxy(std::uint16_t target) : m_target(target)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port;
        // getsockname below reads back the one it chose.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down makes a blocked accept fail, which is the one way out of
    // serve(), so the join can return. The join itself is required: destroying a thread that is
    // still joinable terminates the process.
    ~RecordingProxy()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }

    // Returns a copy made under the lock, so the caller can walk it while serve() goes on
    // appending.
    std::vector<std::string> bodies()
    {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

    std::uint16_t port = 0;

private:
    // Takes one connection at a time and one request per connection, so the order of m_bodies is
    // the order in which connections were accepted. A body is recorded before its request is
    // forwarded; once a client has its answer, the body is already in the list.
    void serve()
    {
        while (true) {
            int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            // A client that connects and then goes silent makes recv fail after five seconds
            // instead of holding this thread, and with it the destructor's join.
            timeval wait {5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string request;
            char buffer[4096];
            // TCP may deliver a request in pieces, so completeness is checked before each further
            // read. Reading once more after the last byte would wait for data that never comes.
            while (true) {
                auto end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto at = request.find("Content-Length: ");
                    // The searched text is 16 characters long, so at + 16 is the first digit, and
                    // stoul stops at the CR. A request without the header, such as a GET, counts
                    // as having a body of length 0.
                    auto length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                    // The 4 covers the blank line's CR LF CR LF. With end at 100 and a
                    // Content-Length of 53, the request is complete at 157 bytes.
                    if (request.size() >= end + 4 + length) {
                        std::lock_guard lock(m_mutex);
                        m_bodies.push_back(request.substr(end + 4));
                        break;
                    }
                }
                auto n = ::recv(client, buffer, sizeof buffer, 0);
                // Zero means the client closed its side, a negative value an error or the receive
                // timeout. Either way nothing is recorded.
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The bridge's reply goes back unchanged. MSG_NOSIGNAL on the send keeps a client that
            // has already hung up from ending the test process with SIGPIPE.
            auto reply = raw_exchange(m_target, request, std::chrono::milliseconds(5000));
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::uint16_t m_target;
    int m_fd = -1;
    // Guards m_bodies, which the proxy thread appends to while the test thread copies it.
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::thread m_thread;
};

class FileChannelTest : public ::testing::Test {
protected:
    // An installation row with its transport folder; answers the folder.
    fs::path add_installation(const fs::path& data, const std::string& platform = "MT5_LOCAL", bool revoked = false)
    {
        auto id = support::new_uuid_text();
        // revoked_at is bound as NULL for a live installation and gets a date only when the caller
        // asks for a revoked one.
        harness.exec("INSERT INTO terminal_installations (installation_id, executable_path, data_path, display_name, created_at, "
                     "updated_at, platform, revoked_at) VALUES (?, ?, ?, 'T', '2026-01-01T00:00:00+00:00', "
                     "'2026-01-01T00:00:00+00:00', ?, ?)",
            id, (data / "terminal64.exe").string(), data.string(), platform,
            revoked ? std::optional<std::string>("2026-01-02T00:00:00+00:00") : std::nullopt);
        // Only MT4_LOCAL gets the MQL4 tree. Any other platform text, even one the channel does
        // not watch, gets MQL5.
        auto rpc = data / (platform == "MT4_LOCAL" ? "MQL4" : "MQL5") / "Files/Mirelock/rpc";
        // req and res are made here but bad is not, so a test that finds a bad folder knows the
        // channel created it.
        fs::create_directories(rpc / "req");
        fs::create_directories(rpc / "res");
        return rpc;
    }

    // Without an argument the channel talks to the harness's own bridge. Tests pass a port to put
    // a proxy in between or to point at one where nothing listens.
    void start(std::optional<std::uint16_t> port = std::nullopt)
    {
        channel.emplace(filechannel::start(runtime.executor(), port.value_or(harness.port), harness.pool()));
    }

    // Writes the request as the connector does: another name first, then the rename.
    static void drop_request(const fs::path& rpc, const std::string& id, const std::string& text)
    {
        // The rename stays inside one folder, so it is atomic: the channel sees either no .req
        // file or a whole one. The .tmp name is not picked up as a request.
        write_file(rpc / "req" / (id + ".tmp"), text);
        fs::rename(rpc / "req" / (id + ".tmp"), rpc / "req" / (id + ".req"));
    }

    // Waits for the answer file and reads it at once, which relies on answers appearing whole
    // under their final name. On a timeout it records a failure and returns an empty string, so
    // the caller's own comparison fails too and nothing tries to read a missing file.
    static std::string await_answer(const fs::path& rpc, const std::string& id)
    {
        auto answer = rpc / "res" / (id + ".res");
        EXPECT_TRUE(eventually([&] { return fs::exists(answer); })) << id;
        return fs::exists(answer) ? read_file(answer) : std::string();
    }

    // Dereferences the optional handle, so start() must have run first and channel must not have
    // been reset.
    FileChannelStatus status() const { return channel->status_blocking(); }

    // Members are destroyed in reverse order: the channel handle goes first, then the runtime that
    // runs its task, then the folders, and last the harness whose pool and bridge the task uses.
    // Keep this order when adding members.
    BridgeHarness harness;
    TempDir home;
    runtime::Runtime runtime {2};
    std::optional<FileChannelHandle> channel;
};

TEST_F(FileChannelTest, AnswersCarryTheBridgesStatusAndBodyByteForByte)
{
    auto rpc = add_installation(home / "Broker");
    auto terminal = support::new_uuid_text();
    auto token = harness.register_terminal(terminal);
    start();

    // The same poll straight to the bridge and through a file gives the same answer.
    auto request_id = support::new_uuid_text();
    auto route = "/v1/ea/commands/next?requestId=" + request_id;
    // A request file holds the method, the route and the token on a line each, and everything
    // after them is the body. The same requestId goes into both polls, so the two answers can be
    // compared byte for byte.
    drop_request(rpc, "a1", "GET\n" + route + "\n" + token);
    auto direct = harness.get(route, token);
    ASSERT_EQ(direct.status, 200);
    // An answer file is the status, one LF and then the body exactly as the bridge sent it.
    EXPECT_EQ(await_answer(rpc, "a1"), "200\n" + direct.body);
    // Checked without waiting, so the request has to be removed before its answer appears.
    EXPECT_FALSE(fs::exists(rpc / "req/a1.req"));

    // A two-line JSON body with CR LF line ends arrives whole.
    drop_request(rpc, "b2", "POST\r\n/v1/ea/heartbeat\r\n" + token + "\r\n{\"commandId\":\r\n\"" + support::new_uuid_text() + "\"}\r\n");
    EXPECT_THAT(await_answer(rpc, "b2"), ::testing::StartsWith("200\n"));

    // Without a token the bridge refuses, and its refusal is the answer.
    drop_request(rpc, "c3", "GET\n" + route + "\n\n");
    // The dropped request has an empty third line, which is read as no token. The 401 is checked
    // separately below, since comparing the two answers would also pass if both were wrong in the
    // same way.
    auto refused = harness.get(route, std::nullopt);
    EXPECT_EQ(await_answer(rpc, "c3"), std::to_string(refused.status) + "\n" + refused.body);
    EXPECT_EQ(refused.status, 401);
}

TEST_F(FileChannelTest, ServesFortyRequestsInLastWriteOrderAndNeverReadsAHalfWrittenFile)
{
    auto rpc = add_installation(home / "Broker");
    auto token = harness.register_terminal(support::new_uuid_text());
    std::vector<std::string> by_age;
    std::map<std::string, std::string> id_of_body;
    for (int i = 0; i < 40; ++i) {
        // 13 and 40 share no factor, so the 40 ids are all different and run q0, q13, q26, q39,
        // q12 and so on. Sorting by name would therefore give another order than sorting by time.
        auto id = "q" + std::to_string((i * 13) % 40);
        // The fresh UUID makes each body unique, which lets id_of_body turn a body seen by the
        // proxy back into its request.
        auto body = "{\"commandId\":\"" + support::new_uuid_text() + "\"}";
        // Written straight under the .req name, without the rename, because the channel has not
        // been started yet.
        write_file(rpc / "req" / (id + ".req"), "POST\n/v1/ea/heartbeat\n" + token + "\n" + body);
        id_of_body[body] = id;
        by_age.push_back(id);
    }
    // Ages run from 100 seconds for the first request down to 61 for the last, a whole second
    // apart, so no two files tie.
    for (int i = 0; i < 40; ++i)
        fs::last_write_time(rpc / "req" / (by_age[static_cast<std::size_t>(i)] + ".req"),
            fs::file_time_type::clock::now() - std::chrono::seconds(100 - i));
    // A request the connector is still writing.
    write_file(rpc / "req/half.tmp", "POST\n/v1/ea/heart");
    // The proxy has to be listening before the channel starts, as its port is the one the channel
    // is given.
    RecordingProxy proxy(harness.port);
    start(proxy.port);

    // One listing returns at most 32 requests, so 40 need at least two. The order below must hold
    // across that boundary as well as inside a batch.
    ASSERT_TRUE(eventually([&] { return status().requests_served == 40; })) << status().to_json();
    for (const auto& id : by_age)
        EXPECT_THAT(read_file(rpc / "res" / (id + ".res")), ::testing::StartsWith("200\n")) << id;
    std::vector<std::string> served;
    // A body the test did not write is kept as it is, so it shows up in the failure text.
    // Comparing the whole lists also catches a request that was sent twice or not at all.
    for (const auto& body : proxy.bodies())
        served.push_back(id_of_body.count(body) ? id_of_body[body] : body);
    EXPECT_EQ(served, by_age);
    // The unfinished file must be neither changed nor answered.
    EXPECT_EQ(read_file(rpc / "req/half.tmp"), "POST\n/v1/ea/heart");
    EXPECT_FALSE(fs::exists(rpc / "res/half.res"));
}

// The loop skips a folder whose time has not moved since an empty listing; a request renamed into
// a folder that was quiet for an hour still moves it.
TEST_F(FileChannelTest, ARequestIntoALongQuietFolderIsServed)
{
    auto rpc = add_installation(home / "Broker");
    auto token = harness.register_terminal(support::new_uuid_text());
    // Done before the start, so the channel first meets the empty folder with an hour-old time.
    fs::last_write_time(rpc / "req", fs::file_time_type::clock::now() - std::chrono::hours(1));
    start();
    ASSERT_TRUE(eventually([&] { return status().watched_installations == 1; }));
    // The watched count shows that the row was seen. The pause then gives the loop time to list
    // the empty folder and begin skipping it, which is the state under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Three rounds, because each answer leaves the folder empty again; the second and third rename
    // must be noticed against a recent folder time instead of an old one.
    for (int i = 0; i < 3; ++i) {
        auto id = "quiet" + std::to_string(i);
        drop_request(rpc, id, "POST\n/v1/ea/heartbeat\n" + token + "\n{\"commandId\":\"" + support::new_uuid_text() + "\"}");
        EXPECT_THAT(await_answer(rpc, id), ::testing::StartsWith("200\n"));
    }
}

TEST_F(FileChannelTest, RequestsThatCannotBeServedAreSetAsideWithTheirReason)
{
    auto rpc = add_installation(home / "Broker");
    // The name is without its extension, and the reason is a piece of text the warning must
    // contain.
    struct Bad {
        std::string name;
        std::string text;
        std::string reason;
    };
    // Each entry breaks one rule: method, route, a CR inside the token, body encoding, file name
    // encoding, size. The entry with the odd name carries a well-formed request, so only its name
    // can get it refused. The last one is 24 bytes of head plus 40000 of body.
    const std::vector<Bad> bad {
        {"m1", "PUT\n/v1/ea/heartbeat\nt", "malformed MT5 file transport request"},
        {"m2", "GET\n/v1/ea/../admin\nt", "malformed MT5 file transport request"},
        {"m3", "GET\n/v1/ea/commands/next\nt\rX-Injected: 1", "malformed MT5 file transport request"},
        {"u1", "POST\n/v1/ea/heartbeat\nt\n\xFF\xFE{}", "not UTF-8"},
        {"\xFF\xFE", "GET\n/v1/ea/commands/next\nt", "no identifier"},
        {"big", "POST\n/v1/ea/heartbeat\nt\n" + std::string(40000, 'x'), "larger than 32768 bytes"},
    };
    // Capturing begins before the channel starts, so warnings from its first cycle are not missed.
    LogCapture log;
    for (const auto& b : bad)
        drop_request(rpc, b.name, b.text);
    start();

    // An empty req folder means that all six files have been dealt with, so the checks below need
    // not wait for the moves.
    ASSERT_TRUE(eventually([&] { return fs::is_empty(rpc / "req"); }));
    for (const auto& b : bad) {
        auto set_aside = rpc / "bad" / (b.name + ".req");
        EXPECT_TRUE(fs::exists(set_aside)) << b.reason;
        // The file set aside must still hold the original bytes, including those that are not
        // UTF-8.
        EXPECT_EQ(fs::exists(set_aside) ? read_file(set_aside) : "", b.text);
        // The file is moved before its warning is written.
        auto warned = eventually([&] {
            return std::ranges::any_of(log.lines(), [&](const std::string& line) {
                return line.find("MetaTrader file transport request failed") != std::string::npos
                    && line.find(b.reason) != std::string::npos && line.find("\"WARN\"") != std::string::npos;
            });
        });
        EXPECT_TRUE(warned) << b.reason;
    }
    // A refused request gets no answer file and does not count as served.
    EXPECT_TRUE(fs::is_empty(rpc / "res"));
    EXPECT_EQ(status().requests_served, 0u);
}

// A req, res or bad folder that is a link leads elsewhere: the channel enters none of that
// installation's folders, says which folder it refused, and serves the other installations.
TEST_F(FileChannelTest, AFolderThatIsALinkIsRefusedAndNothingOutsideIsTouched)
{
    using namespace std::chrono_literals;
    auto token = harness.register_terminal(support::new_uuid_text());
    auto poll = "GET\n/v1/ea/commands/next?requestId=" + support::new_uuid_text() + "\n" + token;
    // Outside folders with what the channel would otherwise read, overwrite or sweep.
    auto outside = home / "outside";
    auto now = fs::file_time_type::clock::now();
    for (std::string name : {"req", "res", "bad"}) {
        fs::create_directories(outside / name);
        write_file(outside / name / "waiting.req", poll);
        write_file(outside / name / "report.res", "mine");
        write_file(outside / name / "two-hours.txt", "old");
        write_file(outside / name / "two-days.txt", "older");
        // Both ages are past the minute after which sweep_responses removes a file, so a sweep
        // that followed the res link would show in the snapshot.
        fs::last_write_time(outside / name / "two-hours.txt", now - 2h);
        fs::last_write_time(outside / name / "two-days.txt", now - 48h);
    }
    // Maps each path below outside to its content and last-write time. A file added, removed,
    // changed or rewritten with the same bytes makes two snapshots differ.
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(outside))
            files[entry.path().string()] = fs::is_regular_file(entry.path())
                ? read_file(entry.path()) + "@" + std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count())
                : "folder";
        return files;
    };
    // Taken only after the ages are set, since setting them changes the recorded times.
    auto before = snapshot();

    // One installation per linked folder; a request waits in each real req folder.
    std::map<std::string, fs::path> linked;
    for (std::string name : {"req", "res", "bad"}) {
        auto rpc = add_installation(home / ("Linked-" + name));
        // bad does not exist at this point, and remove_all does nothing for a missing path, so one
        // line serves all three names.
        fs::remove_all(rpc / name);
        fs::create_directory_symlink(outside / name, rpc / name);
        // For req, dropping a file here would go through the link and alter the outside folder.
        // That installation needs none: waiting.req already lies behind the link.
        if (name != "req")
            drop_request(rpc, "r-" + name, poll);
        linked[name] = rpc;
    }
    // An ordinary installation beside the refused ones; its answer shows that the channel still
    // serves the others.
    auto plain = add_installation(home / "Plain");
    LogCapture log;
    start();

    drop_request(plain, "p1", poll);
    EXPECT_THAT(await_answer(plain, "p1"), ::testing::StartsWith("200\n"));
    // Matches on the path as well as the text, so each linked folder must be named in a warning of
    // its own.
    auto warning = [&](const fs::path& folder) {
        auto lines = log.lines();
        return std::ranges::any_of(lines, [&](const std::string& line) {
            return line.find("\"WARN\"") != std::string::npos && line.find("not a plain folder") != std::string::npos
                && line.find("\"path\":\"" + folder.string() + "\"") != std::string::npos;
        });
    };
    for (const auto& [name, rpc] : linked)
        EXPECT_TRUE(eventually([&] { return warning(rpc / name); })) << name;
    // The status follows at the end of the cycle that warned.
    EXPECT_TRUE(eventually([&] { return status().detail.value_or("").starts_with("file transport unavailable: "); }))
        << status().detail.value_or("");
    // A refused folder is reported once, however many cycles meet it.
    drop_request(plain, "p2", poll);
    await_answer(plain, "p2");
    auto repeated = std::ranges::count_if(log.lines(), [](const std::string& line) { return line.find("not a plain folder") != std::string::npos; });
    EXPECT_EQ(repeated, 3);

    EXPECT_EQ(snapshot(), before);
    // req is left out because its real folder was replaced by the link; the snapshot already
    // covers the request behind it. In the other two, the waiting request must still lie in a real
    // req folder.
    for (std::string name : {"res", "bad"}) {
        EXPECT_TRUE(fs::exists(linked[name] / "req" / ("r-" + name + ".req"))) << "the installation was entered";
    }
    EXPECT_EQ(status().installations_using_file_transport, 1u);

    // Once the link is a plain folder again the installation is served.
    fs::remove(linked["res"] / "res");
    fs::create_directory(linked["res"] / "res");
    EXPECT_THAT(await_answer(linked["res"], "r-res"), ::testing::StartsWith("200\n"));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FileChannelTest, WithTheBridgeDownARequestIsDroppedWithAWarningAndNoAnswer)
{
    auto rpc = add_installation(home / "Broker");
    LogCapture log;
    drop_request(rpc, "lost", "POST\n/v1/ea/heartbeat\nt\n{}");
    // Below the ephemeral range: no peer of another test listens there by chance.
    start(free_port());

    // The request goes away even though nobody answered it, so it is not tried again on a later
    // cycle.
    ASSERT_TRUE(eventually([&] { return !fs::exists(rpc / "req/lost.req"); }));
    EXPECT_TRUE(fs::is_empty(rpc / "res"));
    // The request was well formed, so it is dropped and not set aside. The fixture never makes
    // this folder, so its absence shows that the channel did not either.
    EXPECT_FALSE(fs::exists(rpc / "bad"));
    // The log is read once, without waiting, so the warning has to be written before the request
    // file disappears.
    auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.find("MetaTrader file transport request failed") != std::string::npos
            && line.find((rpc / "req/lost.req").string()) != std::string::npos;
    })) << ::testing::PrintToString(lines);
    EXPECT_EQ(status().requests_served, 0u);
}

TEST_F(FileChannelTest, StatusCountsFollowWatchedRowsAndServedInstallations)
{
    // Before the task's first cycle every count is zero.
    boost::asio::io_context idle;
    {
        auto waiting = filechannel::start(idle.get_executor(), harness.port, harness.pool());
        EXPECT_EQ(waiting.status_blocking(), FileChannelStatus {});
    }

    // Two separate folders on a case-sensitive file system whose paths differ only in letter case.
    auto upper = add_installation(home / "Desk/Term");
    auto lower = add_installation(home / "desk/term");
    add_installation(home / "Legacy", "MT4_LOCAL");
    add_installation(home / "Removed", "MT5_LOCAL", true);
    add_installation(home / "Other", "MT6_LOCAL");
    auto token = harness.register_terminal(support::new_uuid_text());
    start();

    // Three of the five rows count: the two Desk paths and the MT4 one. The revoked row and the
    // unknown platform are left out.
    ASSERT_TRUE(eventually([&] { return status().watched_installations == 3; })) << status().to_json();
    EXPECT_EQ(status().requests_served, 0u);
    EXPECT_FALSE(status().last_activity_at);
    EXPECT_FALSE(status().detail);

    auto before = support::utc_now();
    drop_request(upper, "h1", "POST\n/v1/ea/heartbeat\n" + token + "\n{\"commandId\":\"" + support::new_uuid_text() + "\"}");
    await_answer(upper, "h1");
    drop_request(upper, "h2", "POST\n/v1/ea/heartbeat\n" + token + "\n{\"commandId\":\"" + support::new_uuid_text() + "\"}");
    await_answer(upper, "h2");
    // The count may rise a little after the answer file appears, hence the wait.
    ASSERT_TRUE(eventually([&] { return status().requests_served == 2; }));
    // Two requests from one installation count as one installation. Watching alone is not enough,
    // which is why Legacy is not a member below.
    EXPECT_EQ(status().installations_using_file_transport, 1u);
    ASSERT_TRUE(status().last_activity_at);
    EXPECT_GE(*status().last_activity_at, before);
    EXPECT_TRUE(channel->membership().uses_file_transport((home / "DESK/TERM").string()));
    EXPECT_FALSE(channel->membership().uses_file_transport((home / "Legacy").string()));

    // A data path that differs only in letter case is the same key.
    drop_request(lower, "h3", "POST\n/v1/ea/heartbeat\n" + token + "\n{\"commandId\":\"" + support::new_uuid_text() + "\"}");
    await_answer(lower, "h3");
    ASSERT_TRUE(eventually([&] { return status().requests_served == 3; }));
    // The third request came through the other spelling of the path, so requests rise to 3 while
    // installations stay at 1.
    EXPECT_EQ(status().installations_using_file_transport, 1u);
    EXPECT_FALSE(status().detail);

    // Once the handle is gone the task ends: a later request stays where it is.
    channel.reset();
    // The first pause lets the task end after the reset. The second, after the drop, gives a loop
    // that was still running time to take the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drop_request(upper, "late", "POST\n/v1/ea/heartbeat\n" + token + "\n{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(upper / "req/late.req"));
}

// The independent connector simulator registers, beats, polls and acknowledges over files only.
TEST_F(FileChannelTest, TheConnectorSimulatorWorksOverFilesOnly)
{
    harness.exec("INSERT INTO devices (id, public_key, created_at) VALUES ('dev_0123456789abcdef', 'key', '2026-01-01T00:00:00+00:00')");
    auto terminal = FakeTerminal::portable(home / "Broker MT5");
    TempDir resource_dir;
    auto resources = copy_resources(resource_dir.path());
    auto installed = runtime.block_on(provisioning::install_connector(harness.pool(), terminal.request(), resources, harness.port));
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    auto terminal_id = support::new_uuid_text();
    // Placed before the simulator runs, so it registers under the same id that the queued command
    // is addressed to.
    write_file(terminal.data / "MQL5/Files/Mirelock/terminal-id.txt", terminal_id);
    auto command = support::new_uuid_text();
    // Queued directly in the database, so the simulator has a command to fetch and acknowledge.
    // The far expiry date keeps it valid whenever the test runs.
    harness.exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
                 "VALUES (?, 2, 'acc-1', ?, 'OPEN_POSITION', 'QUEUED_FOR_EA', ?, '2026-01-01T00:00:00+00:00')",
        command, terminal_id,
        R"({"action":"OPEN_POSITION","payload":{"command_id":")" + command + R"(","signal_id":"s1","account_id":"acc-1","terminal_id":")"
            + terminal_id + R"(","symbol":"XAUUSD","side":"BUY","volume":0.01,"stop_loss":null,"take_profit":null,)"
            + R"("allowed_slippage_points":20,"magic_number":260719,"comment":"c","issued_at":"2026-01-01T00:00:00Z",)"
            + R"("expires_at":"2999-01-01T00:00:00Z"}})");
    start();

    // The simulator gets only the data folder, with no port or address. The quotes are needed
    // because that path contains a space.
    auto command_line = "/usr/bin/python3 '" + (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string()
        + "' provision --transport file --heartbeats 1 --polls 2 --data-folder '" + terminal.data.string() + "'";
    std::string output;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    // The output is read to its end before pclose, because a child blocked on a full pipe would
    // never exit.
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;

    EXPECT_THAT(output, ::testing::HasSubstr("\"status\": 200"));
    EXPECT_THAT(output, ::testing::HasSubstr("\"heartbeats\": [200]"));
    EXPECT_THAT(output, ::testing::HasSubstr(command));
    EXPECT_THAT(output, ::testing::HasSubstr("\"acks\": [{\"status\": 200"));
    EXPECT_FALSE(harness.text("SELECT acknowledged_at FROM ea_command_deliveries WHERE command_id = ?", command).empty());
    EXPECT_EQ(harness.text("SELECT installation_id FROM terminal_instances WHERE id = ?", terminal_id), installed->installation_id);
    // One registration, one heartbeat, two polls and one acknowledgement make 5 requests.
    ASSERT_TRUE(eventually([&] { return status().requests_served == 5; })) << status().to_json();
    EXPECT_TRUE(channel->membership().uses_file_transport(terminal.data.string()));
}

}
}
