// The file channel's file handling on its own: reading requests, listing them, writing answers and
// sweeping old files, over real folders.
#include "connectors/local/filechannel/filechannel.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;
using namespace connectors::local::filechannel;
using std::chrono::seconds;

// An expected value of nullopt means that the text must be refused.
struct ParseCase {
    std::string name;
    std::string text;
    std::optional<FileTransportRequest> expected;
};

TEST(ParseRequest, ReadsRequestFilesAndRefusesEverythingElse)
{
    // In the second case the spaces and blank lines around the body go, while the LF between its
    // two lines stays. A missing token line and an empty one both give an empty token. Refused
    // texts give no partial result: a byte-order mark spoils the method, and a CR counts as a line
    // end only directly before the LF.
    const std::vector<ParseCase> cases {
        {"get with token", "GET\n/v1/ea/commands/next\ntoken-1", FileTransportRequest {"GET", "/v1/ea/commands/next", "token-1", ""}},
        {"post body joined by one LF and trimmed", "POST\n/v1/ea/heartbeat\ntok\n  {\"a\":1,\n\"b\":2}  \n\n",
            FileTransportRequest {"POST", "/v1/ea/heartbeat", "tok", "{\"a\":1,\n\"b\":2}"}},
        {"CR LF line ends", "POST\r\n/v1/ea/heartbeat\r\ntok\r\n{}\r\n", FileTransportRequest {"POST", "/v1/ea/heartbeat", "tok", "{}"}},
        {"no token line", "POST\n/v1/ea/register", FileTransportRequest {"POST", "/v1/ea/register", "", ""}},
        {"empty token line", "GET\n/v1/ea/commands/next\n\n", FileTransportRequest {"GET", "/v1/ea/commands/next", "", ""}},
        {"lower-case method", "get\n/v1/ea/commands/next\nt", std::nullopt},
        {"PUT", "PUT\n/v1/ea/heartbeat\nt", std::nullopt},
        {"route outside the connector's", "GET\n/v1/health\nt", std::nullopt},
        {"the prefix without its slash", "GET\n/v1/ea\nt", std::nullopt},
        {"dot-dot", "GET\n/v1/ea/../x\nt", std::nullopt},
        {"method only", "GET", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBFGET\n/v1/ea/commands/next\nt", std::nullopt},
        {"space inside the route", "GET\n/v1/ea/commands/next HTTP/1.1\nt", std::nullopt},
        {"control character inside the token", "GET\n/v1/ea/commands/next\nabc\rInjected: 1", std::nullopt},
        {"space inside the token", "GET\n/v1/ea/commands/next\nabc def", std::nullopt},
        {"non-ASCII token", "GET\n/v1/ea/commands/next\ntok\xC3\xA9", std::nullopt},
        {"tab inside the route", "GET\n/v1/ea/\theartbeat\nt", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_request(c.text), c.expected) << c.name;
}

// Sets the last-write time relative to now; a negative age puts it in the future.
void set_age(const fs::path& path, std::chrono::seconds age)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(ListRequests, OldestFirstAtMostThirtyTwoAndOnlyRegularReqFiles)
{
    TempDir dir;
    auto req = dir / "rpc/req";
    fs::create_directories(req);
    // Written in one order, aged in another: the listing follows the last-write time.
    std::vector<std::string> by_age;
    // 7 and 40 share no factor, so the names r0, r7, r14 and so on are all different and by_age is
    // not in name order.
    for (int i = 0; i < 40; ++i) {
        auto name = "r" + std::to_string((i * 7) % 40);
        write_file(req / (name + ".req"), "GET\n/v1/ea/heartbeat\nt");
        by_age.push_back(name);
    }
    // Ages run from 1000 seconds down to 961, so by_age goes from oldest to newest with no ties.
    for (int i = 0; i < 40; ++i)
        set_age(req / (by_age[static_cast<std::size_t>(i)] + ".req"), seconds(1000 - i));
    // Four entries that must not be listed: an upper-case extension, a folder, a link to a real
    // request and an unfinished file.
    write_file(req / "X.REQ", "GET\n/v1/ea/heartbeat\nt");
    fs::create_directory(req / "y.req");
    fs::create_symlink(req / "r0.req", req / "z.req");
    write_file(req / "w.tmp", "GET\n/v1/ea/hea");
    // Null times mean now. AT_SYMLINK_NOFOLLOW stamps the link itself; following z.req would make
    // r0.req, the oldest request, one of the newest and break the expected order.
    for (const auto& name : {"X.REQ", "y.req", "z.req", "w.tmp"})
        ::utimensat(AT_FDCWD, (req / name).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);

    auto listed = list_requests(req);
    ASSERT_EQ(listed.size(), 32u);
    for (std::size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i].filename().string(), by_age[i] + ".req") << i;
    // symlink_status looks at the entry and not at its target, so z.req is checked as a link.
    // Entries passed over must be left where they are.
    for (const auto& name : {"X.REQ", "y.req", "z.req", "w.tmp"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(req / name))) << name;

    // Once the first 32 are gone, the other 8 follow in the same order.
    for (const auto& path : listed)
        fs::remove(path);
    // The four other entries are newer than the requests, so the limit of 32 could have hidden
    // them the first time. Here there is room for them, and exactly 8 results show that they are
    // filtered out.
    auto rest = list_requests(req);
    ASSERT_EQ(rest.size(), 8u);
    for (std::size_t i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i].filename().string(), by_age[32 + i] + ".req");

    // A folder that does not exist gives an empty list and not an error.
    EXPECT_TRUE(list_requests(dir / "missing").empty());
}

TEST(ListRequests, AnOversizedRequestIsSetAsideWithAWarning)
{
    TempDir dir;
    auto req = dir / "rpc/req";
    fs::create_directories(req);
    // The three head lines take 24 bytes, so 32745 more make 32769, one over the limit. The second
    // file has exactly 32768 and must still be accepted.
    write_file(req / "big.req", "POST\n/v1/ea/heartbeat\nt\n" + std::string(32769 - 24, 'x'));
    write_file(req / "fits.req", "POST\n/v1/ea/heartbeat\nt\n" + std::string(32768 - 24, 'x'));
    ASSERT_EQ(fs::file_size(req / "big.req"), 32769u);

    LogCapture log;
    auto listed = list_requests(req);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].filename(), "fits.req");
    EXPECT_FALSE(fs::exists(req / "big.req"));
    // The bad folder is created on demand next to req, and the file arrives there whole.
    EXPECT_EQ(fs::file_size(dir / "rpc/bad/big.req"), 32769u);
    auto lines = log.lines();
    // Exactly one line, so the file at the limit causes no warning.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("MetaTrader file transport request failed"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("larger than 32768 bytes"));
    // The warning names the path where the request was found, not the one it was moved to.
    EXPECT_THAT(lines[0], ::testing::HasSubstr((req / "big.req").string()));
}

TEST(WriteResponse, TheAnswerAppearsWholeUnderItsIdAndReplacesAnOlderOne)
{
    TempDir dir;
    auto transport = dir / "rpc";
    // The transport folder does not exist yet, so the first write also has to create it together
    // with res.
    ASSERT_OK(write_response(transport, "a1", 200, "{\"old\":true}"));
    ASSERT_OK(write_response(transport, "a1", 401, "{\"error\":\"x\"}\n"));
    ASSERT_OK(write_response(transport, "e", 204, ""));
    // Nothing of the longer first answer is left over, and the body's own final LF is kept. An
    // empty body gives just the status line.
    EXPECT_EQ(read_file(transport / "res/a1.res"), "401\n{\"error\":\"x\"}\n");
    EXPECT_EQ(read_file(transport / "res/e.res"), "204\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(transport / "res"))
        names.push_back(entry.path().filename().string());
    // Only the final names remain, so no temporary file is left behind.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("a1.res", "e.res"));

    // A res that is a file, not a folder: the failure is returned.
    write_file(dir / "blocked/res", "");
    EXPECT_FALSE(write_response(dir / "blocked", "a", 200, "{}").has_value());
}

TEST(SweepResponses, RemovesOnlyFilesOlderThanAMinute)
{
    TempDir dir;
    auto res = dir / "res";
    fs::create_directories(res / "folder");
    for (const auto& name : {"old.res", "stale.tmp", "fresh.res", "future.res", "edge.res"})
        write_file(res / name, "200\n");
    // 61 seconds is just past the minute. The edge file is given 50 and not 59, so a slow run does
    // not carry it over the limit before the sweep.
    set_age(res / "old.res", seconds(61));
    set_age(res / "stale.tmp", seconds(3600));
    set_age(res / "edge.res", seconds(50));
    // A time in the future must not be taken for a great age.
    set_age(res / "future.res", seconds(-3600));
    // As old as the stale file, yet it has to stay because it is a folder.
    set_age(res / "folder", seconds(3600));

    sweep_responses(res);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(res))
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("fresh.res", "future.res", "edge.res", "folder"));
    // Sweeping a missing folder must simply return; an exception would fail the test.
    sweep_responses(dir / "missing");
}

TEST(FileChannelStatus, WritesItsJsonKeysInOrder)
{
    FileChannelStatus status;
    EXPECT_EQ(status.to_json(),
        R"({"watchedInstallations":0,"installationsUsingFileTransport":0,"requestsServed":0,"lastActivityAt":null,"detail":null})");
    status.requests_served = 3;
    // 1767225600 seconds after the epoch is the start of 2026 in UTC, and the remaining 125 ms
    // must appear as .125 before the Z.
    status.last_activity_at = support::TimePoint(std::chrono::milliseconds(1767225600125));
    EXPECT_THAT(status.to_json(), ::testing::HasSubstr(R"("requestsServed":3,"lastActivityAt":"2026-01-01T00:00:00.125Z")"));
}

}
}
