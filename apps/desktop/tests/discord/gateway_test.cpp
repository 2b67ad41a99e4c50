// The gateway transport and session against the fake Discord over ws and wss.
#include "discord/gateway_fixture.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarine::testing {
namespace {

using namespace sources::discord;
using sources::SourceError;

// Asks for a beat every 500 ms, which the client raises to one second, so tests using it see
// several beats within a few seconds.
constexpr std::string_view hello_500 = R"({"send":{"op":10,"d":{"heartbeat_interval":500}}})";
// With no jitter the first beat goes out at once and the next a minute later, so heartbeats stay
// out of the way of tests about other frames.
constexpr std::string_view hello_long = R"({"send":{"op":10,"d":{"heartbeat_interval":60000}}})";

// Compared as whole text, so key order and spacing count: the keys are sorted and nothing is
// padded. User mode sends capabilities and a presence, bot mode sends intents instead.
const std::string user_identify
    = R"({"d":{"capabilities":30717,"compress":false,"presence":{"activities":[],"afk":false,"since":0,"status":"online"},)"
      R"("properties":{"browser":"Chrome","browser_version":"125.0.0.0","client_build_number":300000,"device":"","os":"Windows",)"
      R"("os_version":"10","referrer":"","referring_domain":"","release_channel":"stable","system_locale":"en-US"},)"
      R"("token":"MTA.gateway-token.x"},"op":2})";
const std::string bot_identify
    = R"({"d":{"compress":false,"intents":37377,"properties":{"browser":"mirelock","device":"mirelock","os":"windows"},)"
      R"("token":"MTA.gateway-token.x"},"op":2})";

// For each connection but the last: seconds from its close frame to the next connection's opening,
// none when it has no close frame.
std::vector<std::optional<double>> reconnect_gaps(const support::json::Value& log, const std::vector<support::json::Value>& opened)
{
    // Three openings give two gaps. The index in opened must equal the fake's conn number, so the
    // log has to start with this run's first connection.
    std::vector<std::optional<double>> gaps;
    // Written as conn + 1 < size() because size() - 1 would wrap around for an empty list.
    for (std::size_t conn = 0; conn + 1 < opened.size(); ++conn) {
        std::optional<double> closed_at;
        for (const auto& frame : FakeDiscord::matching(log, "frame"))
            if (frame.find("conn")->as_u64() == conn && frame.find("type")->as_string() == "close")
                closed_at = frame.find("t")->to_double();
        // Both times come from the fake's log, so the gap covers the back-off plus the time to
        // connect, but not how long the earlier connection was up.
        gaps.push_back(closed_at ? std::optional(opened[conn + 1].find("t")->to_double() - *closed_at) : std::nullopt);
    }
    return gaps;
}

// Back-off steps far enough apart to tell which one was taken.
GatewayTiming growing_backoff()
{
    auto timing = fast_timing();
    // The steps lie 0.15 s apart while expect_reconnect_gaps allows only 0.1 s below the expected
    // value. A wait of 0.15 s where 0.3 s is due misses the lower bound of 0.2 s.
    timing.backoff = { std::chrono::milliseconds(150), std::chrono::milliseconds(300), std::chrono::milliseconds(450),
        std::chrono::milliseconds(600), std::chrono::milliseconds(750) };
    return timing;
}

// Waits for one connection more than expected holds, then checks the wait before each reconnection
// against its expected back-off in seconds.
void expect_reconnect_gaps(FakeDiscord& fake, const std::vector<double>& expected, GatewayRun& run)
{
    // Two waits need three openings, the last one only to end the second wait. A script therefore
    // has to provide at least one connection more than there are expected gaps.
    auto opened = fake.wait_for("ws_open", expected.size() + 1, 30);
    // A fatal assertion leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(opened.size(), expected.size() + 1) << run.diagnostics();
    auto gaps = reconnect_gaps(fake.log(), opened);
    for (std::size_t conn = 0; conn < expected.size(); ++conn) {
        ASSERT_TRUE(gaps[conn]) << conn;
        // The client's close answer and its next connection are stamped by the fake, late by as
        // much as the fake is.
        EXPECT_GE(*gaps[conn], expected[conn] - 0.1) << "after connection " << conn;
        // The wide upper margin absorbs a slow machine. A test that must rule out a longer step
        // has to place that step more than a second above the expected one.
        EXPECT_LT(*gaps[conn], expected[conn] + 1.0) << "after connection " << conn;
    }
}

// A script step that sends READY. The session id is fixed, so the RESUME frames in these tests
// name sess-1, and seq is what a RESUME carries until a later payload brings a newer "s".
// resume_url is pasted in unescaped and must need no JSON escaping.
std::string ready(std::string_view resume_url, int seq)
{
    return R"({"send":{"op":0,"t":"READY","s":)" + std::to_string(seq) + R"(,"d":{"session_id":"sess-1","resume_gateway_url":")"
        + std::string(resume_url) + R"(","user":{"id":"1","username":"u"}}}})";
}

TEST(DiscordGateway, IdentifiesInEachModeOverWsAndWss)
{
    TempDir dir;
    FakeDiscord fake(FakeDiscord::Options { dir.path(), false });
    // Made from the CA file of the running fake, so the fake has to exist first; the wss cases
    // need it for the handshake to succeed.
    TrustedCa trusted(fake.ca_file);
    struct Case {
        bool secure;
        bool user_mode;
        const std::string& identify;
    };
    for (const auto& c : { Case { false, true, user_identify }, Case { false, false, bot_identify }, Case { true, true, user_identify },
             Case { true, false, bot_identify } }) {
        SCOPED_TRACE(std::string(c.secure ? "wss" : "ws") + (c.user_mode ? " user" : " bot"));
        // Empties the log, so the counts below concern this case alone. The previous case's run
        // has already been stopped at the end of its loop body.
        fake.command(R"({"op":"clear"})");
        // A script is a list of connections, each a list of steps taken in order. Here there is
        // one connection: send HELLO, wait for the client's op 2, send READY, then stay open.
        fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready("ws://unused", 1) + R"(,{"hold":true}]])");
        GatewayRun run(fake.gateway_url(c.secure), c.user_mode);
        run.start();
        // Filtered by op, because the first heartbeat goes out around the same time and would
        // otherwise be counted too.
        auto identify = fake.wait_for("frame", 1, 20, 2);
        ASSERT_EQ(identify.size(), 1u);
        EXPECT_EQ(frame_text(identify[0]), c.identify);
        EXPECT_TRUE(run.context->wait([&] { return run.context->transport_ready; }));
        // The opening handshake carried RFC 6455's headers and nothing else.
        auto opened = FakeDiscord::matching(fake.log(), "ws_open");
        ASSERT_EQ(opened.size(), 1u);
        std::vector<std::string> names;
        for (const auto& pair : opened[0].find("headers")->as_array())
            names.push_back(pair.as_array()[0].as_string());
        // The order is left open, but one extra header, such as User-Agent or Origin, fails the
        // match.
        EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"));
        EXPECT_EQ(opened[0].find("query")->as_string(), "v=10&encoding=json");
    }
}

TEST(DiscordGateway, ReconnectRequestResumesAtTheResumeUrlWithTheLastSeq)
{
    FakeDiscord fake;
    // "s" of any payload counts, not only of dispatches.
    fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready(fake.gateway_url().substr(0, fake.gateway_url().find("/?")) + "/resume//", 5)
        + R"(,{"send":{"op":11,"s":9}},{"send":{"op":7,"d":null}},{"hold":true}],[)" + std::string(hello_long)
        + R"(,{"expect":6},{"send":{"op":0,"t":"RESUMED","s":10,"d":{}}},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), false);
    run.start();
    auto resume = fake.wait_for("frame", 1, 20, 6);
    ASSERT_EQ(resume.size(), 1u);
    // READY brought seq 5 and the heartbeat acknowledgement after it brought 9, so RESUME must
    // name 9.
    EXPECT_EQ(frame_text(resume[0]), R"({"d":{"seq":9,"session_id":"sess-1","token":"MTA.gateway-token.x"},"op":6})");
    auto opened = FakeDiscord::matching(fake.log(), "ws_open");
    ASSERT_EQ(opened.size(), 2u);
    // The resume URL ended in "/resume//": trailing slashes are folded into one, and the query,
    // which that URL lacked, is added.
    EXPECT_EQ(opened[1].find("path")->as_string(), "/resume/");
    EXPECT_EQ(opened[1].find("query")->as_string(), "v=10&encoding=json");
    // The fake logs the RESUME frame before it answers with RESUMED, so the second event has to be
    // waited for separately.
    EXPECT_TRUE(run.context->wait([&] { return run.context->events.size() == 2 && run.context->transport_ready; }));
    EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY", "RESUMED" }));
    // The first connection was closed by the client with a bare close frame.
    bool bare_close = false;
    for (const auto& frame : FakeDiscord::matching(fake.log(), "frame"))
        if (frame.find("type")->as_string() == "close" && frame.find("conn")->as_u64() == 0)
            bare_close = frame.find("code")->is_null();
    // A null code means that the close frame carried no status code at all. The flag starts as
    // false, so a missing close frame fails here too.
    EXPECT_TRUE(bare_close);
}

TEST(DiscordGateway, CloseCodesDecideBetweenEndingAndIdentifyingAgain)
{
    FakeDiscord fake;
    {
        // 4007 drops the session: the next connection identifies instead of resuming.
        fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready("ws://127.0.0.1:1", 3) + R"(,{"close":4007}],[)"
            + std::string(hello_long) + R"(,{"expect":2},{"hold":true}]])");
        // READY named a closed port as its resume URL, so a second IDENTIFY reaching the fake also
        // shows that the client went back to the configured address.
        GatewayRun run(fake.gateway_url(), true);
        run.start();
        auto identifies = fake.wait_for("frame", 2, 20, 2);
        EXPECT_EQ(identifies.size(), 2u);
        // The second IDENTIFY is already logged, so a RESUME sent in its place or ahead of it
        // would be in the log by now.
        EXPECT_TRUE(FakeDiscord::matching(fake.log(), "frame", 6).empty());
        EXPECT_TRUE(run.context->failures.empty());
    }
    struct Fatal {
        int code;
        std::string message;
    };
    const Fatal fatal[] = {
        { 4004, "Discord rejected the token. Paste a current one to sign in again." },
        { 4014, "Discord refused the requested gateway intents. Enable the message content intent on the bot application, or use a user token." },
    };
    for (const auto& c : fatal) {
        // Removes the connections of the case before, since the check for a single ws_open counts
        // the whole log.
        fake.command(R"({"op":"clear"})");
        fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},{"close":)" + std::to_string(c.code) + "}]]");
        GatewayRun run(fake.gateway_url(), false);
        run.start();
        ASSERT_TRUE(run.wait_ended()) << run.diagnostics();
        EXPECT_EQ(run.context->failures, (std::vector<std::pair<std::string, std::string>> { { "GATEWAY_CLOSED", c.message } }));
        EXPECT_FALSE(run.context->receive_loop_running);
        // Ten times the 20 ms back-off step, so an unwanted reconnection would have had time to
        // show up in the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(FakeDiscord::matching(fake.log(), "ws_open").size(), 1u) << "no reconnection after " << c.code;
    }
}

TEST(DiscordGateway, InvalidSessionResumesOnlyWhenDiscordSaysSo)
{
    FakeDiscord fake;
    std::string resume_url = fake.gateway_url().substr(0, fake.gateway_url().find("/?")) + "/resume";
    // Three connections: op 9 with true leads to a RESUME on the second, op 9 with false there
    // leads to a fresh IDENTIFY on the third.
    fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready(resume_url, 4) + R"(,{"send":{"op":9,"d":true}},{"hold":true}],[)"
        + std::string(hello_long) + R"(,{"expect":6},{"send":{"op":9,"d":false}},{"hold":true}],[)" + std::string(hello_long)
        + R"(,{"expect":2},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true);
    run.start();
    // The two IDENTIFY frames belong to the first and third connections, so once the second one is
    // logged the RESUME between them is in the log as well.
    auto identifies = fake.wait_for("frame", 2, 20, 2);
    EXPECT_EQ(identifies.size(), 2u);
    auto resumes = FakeDiscord::matching(fake.log(), "frame", 6);
    ASSERT_EQ(resumes.size(), 1u);
    // The op 9 payload has no "s", so the seq stays at READY's 4.
    EXPECT_EQ(frame_text(resumes[0]), R"({"d":{"seq":4,"session_id":"sess-1","token":"MTA.gateway-token.x"},"op":6})");
    auto opened = FakeDiscord::matching(fake.log(), "ws_open");
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[1].find("path")->as_string(), "/resume/");
    // Dropping the session drops its resume URL too: the third connection is back at the
    // configured path.
    EXPECT_EQ(opened[2].find("path")->as_string(), "/");
}

TEST(DiscordGateway, BackOffGrowsWhileNoSessionGetsReady)
{
    FakeDiscord fake;
    // Every connection is closed without a code before any READY; the third one first stays up a
    // while, which alone does not reset the back-off.
    std::string quick = "[" + std::string(hello_long) + R"(,{"expect":2},{"close":null}])";
    // The extra second falls before the close frame, so it does not count towards the measured
    // gap, which must still be the third step.
    std::string slow = "[" + std::string(hello_long) + R"(,{"expect":2},{"sleep":1.0},{"close":null}])";
    // Six closed connections and a seventh that only has to open, to end the sixth wait.
    fake.gateway("[" + quick + "," + quick + "," + slow + "," + quick + "," + quick + "," + quick + R"(,[{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true, growing_backoff());
    run.start();
    // There are five steps for six waits: after the last step the back-off stays at 0.75 s and
    // neither runs off the list nor starts over.
    expect_reconnect_gaps(fake, { 0.15, 0.3, 0.45, 0.6, 0.75, 0.75 }, run);
}

TEST(DiscordGateway, RoutineReconnectsAfterWorkingSessionsEachWaitOnlyTheFirstStep)
{
    FakeDiscord fake;
    std::string base = fake.gateway_url().substr(0, fake.gateway_url().find("/?"));
    // READY, then six op 7 reconnects, each resumed.
    std::string script = "[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready(base, 1) + R"(,{"send":{"op":7,"d":null}},{"hold":true}])";
    // Each pass adds a connection that takes a RESUME and answers RESUMED with seq 2 to 7. All but
    // the last then ask for another reconnect, which with the one after READY makes six.
    for (int i = 0; i < 6; ++i) {
        script += ",[" + std::string(hello_long) + R"(,{"expect":6},{"send":{"op":0,"t":"RESUMED","s":)" + std::to_string(i + 2)
            + R"(,"d":{}}},)" + (i < 5 ? R"({"send":{"op":7,"d":null}},{"hold":true}])" : R"({"hold":true}])");
    }
    fake.gateway(script + "]");
    auto timing = fast_timing();
    // The jump from 0.1 s to 5 s makes a back-off that is not reset by RESUMED plain to see: the
    // second reconnect would already take the 5 s step.
    timing.backoff = { std::chrono::milliseconds(100), std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
        std::chrono::seconds(5) };
    GatewayRun run(fake.gateway_url(), true, timing);
    run.start();
    // Without any reset the waits would add up to 0.1 + 5 * 5 = 25.1 s. The 60 s limit leaves room
    // for that, so such a failure is reported by the gap checks and not as missing connections.
    auto opened = fake.wait_for("ws_open", 7, 60);
    ASSERT_EQ(opened.size(), 7u) << run.diagnostics();
    // One RESUME for each reconnect: none of them fell back to a new IDENTIFY.
    EXPECT_EQ(fake.wait_for("frame", 6, 20, 6).size(), 6u);
    auto gaps = reconnect_gaps(fake.log(), opened);
    for (std::size_t conn = 0; conn < 6; ++conn) {
        ASSERT_TRUE(gaps[conn]) << conn;
        // The first step is 0.1 s, the second 5 s; a loaded machine adds its own delay.
        EXPECT_LT(*gaps[conn], 2.5) << "after reconnect " << conn + 1;
    }
}

TEST(DiscordGateway, AHeldDeliveryStopsTheReadingButNotTheHeartbeat)
{
    FakeDiscord fake;
    fake.gateway("[[" + std::string(hello_500) + R"(,{"expect":2},)" + ready("ws://127.0.0.1:1", 1)
        + R"(,{"send":{"op":0,"t":"MESSAGE_CREATE","s":2,"d":{}}},{"send":{"op":0,"t":"AFTER","s":3,"d":{}}},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true);
    run.context->hold_event = "MESSAGE_CREATE";
    run.start();
    // An event is recorded when it is handed over, even if it is then held, so two events mean
    // that the task is now waiting for room.
    ASSERT_TRUE(run.context->wait([&] { return run.context->events.size() == 2; })) << run.diagnostics();
    // The beats sent before the hold do not count. With one beat logged so far, the wait below
    // asks for four.
    auto held_at = FakeDiscord::matching(fake.log(), "frame", 1).size();
    // Three more beats, one a second, while nothing is read: their acknowledgements wait unread,
    // which must not count as a gateway that stopped acknowledging.
    auto beats = fake.wait_for("frame", held_at + 3, 20, 1);
    ASSERT_GE(beats.size(), held_at + 3);
    {
        // In a block of its own, because the wait() further down locks the same mutex.
        std::lock_guard lock(run.context->mutex);
        EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY", "MESSAGE_CREATE" }));
        EXPECT_TRUE(run.context->diagnostics.empty());
    }
    run.context->release.trigger();
    // AFTER was sent right behind the held message, so it arrives only now that reading goes on,
    // and on the same connection.
    EXPECT_TRUE(run.context->wait([&] { return run.context->events.size() == 3 && run.context->events.back() == "AFTER"; }));
    EXPECT_EQ(FakeDiscord::matching(fake.log(), "ws_open").size(), 1u);
    EXPECT_EQ(run.diagnostics(), "");
}

// A connection lost while a message waits for room: the message never reached the pipeline, so
// RESUME asks Discord to send it again instead of counting it as seen.
TEST(DiscordGateway, AMessageHeldWhenTheConnectionBreaksIsResumedAgain)
{
    FakeDiscord fake;
    std::string resume_url = fake.gateway_url().substr(0, fake.gateway_url().find("/?")) + "/resume";
    fake.gateway("[[" + std::string(hello_500) + R"(,{"expect":2},)" + ready(resume_url, 1)
        + R"(,{"send":{"op":0,"t":"MESSAGE_CREATE","s":2,"d":{}}},{"await":"held"},{"abort":true}],[)" + std::string(hello_long)
        + R"(,{"expect":6},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true);
    run.context->hold_event = "MESSAGE_CREATE";
    run.start();
    // The fake sits at its "held" label until the command below, so the connection cannot break
    // before the message is really being held.
    ASSERT_TRUE(run.context->wait([&] { return run.context->events.size() == 2; })) << run.diagnostics();
    fake.command(R"({"op":"release","label":"held"})");
    auto resume = fake.wait_for("frame", 1, 30, 6);
    ASSERT_EQ(resume.size(), 1u) << run.diagnostics();
    // Seq 1 is READY's. The held message had seq 2, and naming 2 here would tell Discord that it
    // had arrived.
    EXPECT_EQ(frame_text(resume[0]), R"({"d":{"seq":1,"session_id":"sess-1","token":"MTA.gateway-token.x"},"op":6})");
    // Declared after run and so released before run's destructor, which has to lock the same mutex
    // to wait for the end.
    std::lock_guard lock(run.context->mutex);
    EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY", "MESSAGE_CREATE" }));
}

// Under a burst the acknowledgement sits in the socket behind the frames sent before it, possibly
// for several beats: frames still coming in show the connection alive, so it is kept.
TEST(DiscordGateway, AnAcknowledgementLateBehindIncomingFramesKeepsTheConnection)
{
    FakeDiscord fake;
    // Both copies carry seq 2, and the event list at the end expects both: a repeated seq does not
    // keep a dispatch from the context.
    const std::string message = R"({"send":{"op":0,"t":"MESSAGE_CREATE","s":2,"d":{}}})";
    // Beat 2 goes unanswered while a frame follows each of the next two beats; then it is answered.
    fake.gateway("[[" + std::string(hello_500) + R"(,{"expect":2},)" + ready("ws://127.0.0.1:1", 1)
        + R"(,{"expect":1},{"auto_ack":false},{"expect":1},)" + message + R"(,{"expect":1},)" + message
        + R"(,{"expect":1},{"send":{"op":11}},{"auto_ack":true},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true);
    run.start();
    // The late acknowledgement follows beat 4, so beats 5 and 6 on the same connection show that
    // it outlived the delay.
    EXPECT_GE(fake.wait_for("frame", 6, 30, 1).size(), 6u);
    EXPECT_EQ(FakeDiscord::matching(fake.log(), "ws_open").size(), 1u);
    std::lock_guard lock(run.context->mutex);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(run.context->diagnostics.empty()) << run.context->diagnostics.front();
    EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY", "MESSAGE_CREATE", "MESSAGE_CREATE" }));
}

TEST(DiscordGateway, HeartbeatsKeepTheIntervalAndAMissingAckReconnects)
{
    FakeDiscord fake;
    {
        // HELLO 500 is clamped to one second.
        fake.gateway("[[" + std::string(hello_500) + R"(,{"hold":true}]])");
        GatewayRun run(fake.gateway_url(), true);
        run.start();
        auto beats = fake.wait_for("frame", 3, 20, 1);
        ASSERT_GE(beats.size(), 3u);
        for (std::size_t i = 1; i < 3; ++i) {
            // Times are taken from the fake's log. A gap near 0.5 s would mean that the interval
            // from HELLO was used as sent.
            double gap = beats[i].find("t")->to_double() - beats[i - 1].find("t")->to_double();
            EXPECT_GT(gap, 0.9);
            EXPECT_LT(gap, 2.5);
        }
        // No payload with an "s" has arrived yet, so the beat carries null and not 0.
        EXPECT_EQ(frame_text(beats[0]), R"({"d":null,"op":1})");
        EXPECT_TRUE(run.context->diagnostics.empty());
    }
    fake.command(R"({"op":"clear"})");
    // From the first beat on nothing is acknowledged and no other frame comes in, unlike the late
    // acknowledgement above, so the connection has to be given up.
    fake.gateway("[[" + std::string(hello_500) + R"(,{"auto_ack":false},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true);
    run.start();
    EXPECT_TRUE(run.context->wait([&] {
        return std::ranges::count(run.context->diagnostics, "Discord gateway closed: the Discord gateway stopped acknowledging heartbeats") > 0;
    }));
    // The diagnostic alone does not show that the client tried again; the second opening does.
    EXPECT_EQ(fake.wait_for("ws_open", 2).size(), 2u);
}

TEST(DiscordGateway, BadFramesAndBadServersAreReported)
{
    TempDir dir;
    {
        FakeDiscord fake;
        // An unknown op is skipped and the connection stays; a binary frame ends it. A payload that
        // is not JSON before any session ends the connection, and the next one identifies.
        fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},{"send_text":"{not json"},{"hold":true}],[)" + std::string(hello_long)
            + R"(,{"expect":2},{"send":{"op":99}},)" + ready("ws://x", 1) + R"(,{"send_binary":"{\"op\":0}"},{"hold":true}]])");
        GatewayRun run(fake.gateway_url(), true);
        run.start();
        // The binary frame comes on the second connection, so by the time this diagnostic appears
        // both connections have run through their scripts.
        EXPECT_TRUE(run.context->wait([&] {
            return std::ranges::count(run.context->diagnostics,
                       "Discord gateway closed: the gateway sent a compressed frame, which this build does not request")
                > 0;
        }));
        // There is no session before READY, so nothing can be resumed, and the text differs from
        // the one used when a session exists.
        EXPECT_EQ(run.context->diagnostics.front(), "the Discord gateway sent a payload that is not JSON; the connection is made again");
        // The unknown op 99 left no trace among the events, and READY behind it was still read.
        EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY" }));
        EXPECT_EQ(FakeDiscord::matching(fake.log(), "frame", 2).size(), 2u);
    }
    {
        // A server that never says HELLO is left after the HELLO time-out.
        FakeDiscord fake;
        fake.gateway(R"([[{"hold":true}]])");
        // fast_timing() sets the HELLO time-out to one second, which keeps this case short.
        GatewayRun run(fake.gateway_url(), true);
        run.start();
        EXPECT_TRUE(run.context->wait(
            [&] { return std::ranges::count(run.context->diagnostics, "Discord gateway closed: the Discord gateway sent no HELLO") > 0; }));
        // At least two, since the client goes on leaving and reconnecting for as long as the run
        // lives.
        EXPECT_GE(fake.wait_for("ws_open", 2).size(), 2u);
    }
    {
        // A certificate from a CA nobody trusts.
        FakeDiscord fake(FakeDiscord::Options { dir.path(), true });
        // No TrustedCa is set up in this block, so the TLS handshake fails.
        GatewayRun run(fake.gateway_url(true), true);
        run.start();
        EXPECT_TRUE(run.context->wait([&] {
            // Only the start of the text is compared, since the rest depends on the cause the
            // connection attempt reports.
            return !run.context->diagnostics.empty()
                && run.context->diagnostics[0].starts_with("Discord gateway closed: could not reach the Discord gateway: ");
        })) << (run.context->diagnostics.empty() ? "" : run.context->diagnostics[0]);
        // The failure comes before the WebSocket handshake, so the fake never logs an opening and
        // no token was sent.
        EXPECT_TRUE(FakeDiscord::matching(fake.log(), "ws_open").empty());
    }
}

TEST(DiscordGateway, APayloadThatIsNotJsonIsAskedForAgainByResumingBeforeIt)
{
    FakeDiscord fake;
    LogCapture captured;
    // The garbled payload was the message of seq 2: nothing of it can be read, not even its seq, and
    // the message after it moves the seq on, so it is lost for good. Resumed at the last seq read,
    // Discord would send it again, before anything after it.
    const std::string message = R"({"op":0,"t":"MESSAGE_CREATE","s":2,"d":{"id":"20","channel_id":"7","content":"BUY GOLD"}})";
    const std::string after = R"({"op":0,"t":"MESSAGE_CREATE","s":3,"d":{"id":"21","channel_id":"7","content":"Close gold"}})";
    // Cut off before its closing braces, the post's text in it.
    std::string garbled;
    // Drops the last two characters, the closing braces, and escapes each quote, so that the
    // broken payload can itself stand inside a JSON string of the script.
    for (char c : message.substr(0, message.size() - 2))
        garbled += c == '"' ? std::string("\\\"") : std::string(1, c);
    // On the first connection the message with seq 3 follows right behind the garbled one. The
    // second connection sends both again in full, then RESUMED.
    fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready(fake.gateway_url().substr(0, fake.gateway_url().find("/?")), 1)
        + R"(,{"send_text":")" + garbled + R"("},)"
        + R"({"send":)" + after + R"(},{"hold":true}],[)" + std::string(hello_long) + R"(,{"expect":6},{"send":)" + message
        + R"(},{"send":)" + after + R"(},{"send":{"op":0,"t":"RESUMED","s":4,"d":{}}},{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true);
    run.start();
    auto resume = fake.wait_for("frame", 1, 20, 6);
    ASSERT_EQ(resume.size(), 1u) << run.diagnostics();
    // Seq 1, not 3: the client must leave the connection at the unreadable payload without reading
    // the message behind it.
    EXPECT_EQ(frame_text(resume[0]), R"({"d":{"seq":1,"session_id":"sess-1","token":"MTA.gateway-token.x"},"op":6})");
    EXPECT_TRUE(run.context->wait([&] { return run.context->events.size() == 4; })) << run.diagnostics();
    // Each message appears once, from the second connection. Had the one with seq 3 been taken on
    // the first connection too, there would be a fifth event.
    EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY", "MESSAGE_CREATE", "MESSAGE_CREATE", "RESUMED" }));
    EXPECT_THAT(run.context->diagnostics, ::testing::Contains("the Discord gateway sent a payload that is not JSON; the session is resumed to have it again"));
    // The log tells of it by its first bytes only, short of the post's text.
    auto warned = captured.containing("the Discord gateway sent a payload that is not JSON");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], ::testing::HasSubstr(R"("level":"WARN")"));
    // The log line is JSON itself, so the payload's quotes show up escaped. The excerpt reaches at
    // least to the "ME" of the event name, and the last check below shows that it stops before the
    // name is complete.
    EXPECT_THAT(warned[0], ::testing::HasSubstr(R"(\"op\":0,\"t\":\"ME)"));
    EXPECT_THAT(warned[0], ::testing::Not(::testing::HasSubstr("BUY GOLD")));
    EXPECT_THAT(warned[0], ::testing::Not(::testing::HasSubstr("MESSAGE_CREATE")));
}

// A payload that keeps coming unreadable, even after the session resumed, is asked for again at
// the pace of the usual back-off, not at once each time.
TEST(DiscordGateway, APayloadThatStaysUnreadableIsAskedForAgainWithTheBackOff)
{
    FakeDiscord fake;
    std::string base = fake.gateway_url().substr(0, fake.gateway_url().find("/?"));
    const std::string garbled = R"({"send_text":"{\"op\":0,\"t\":\"MESSAGE_CR"})";
    std::string script = "[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready(base, 1) + "," + garbled + R"(,{"hold":true}])";
    // Every resumed session gets RESUMED with the old seq 1 and then the same broken payload, so
    // no attempt gets past it.
    for (int i = 0; i < 4; ++i)
        script += ",[" + std::string(hello_long) + R"(,{"expect":6},{"send":{"op":0,"t":"RESUMED","s":1,"d":{}}},)" + garbled
            + R"(,{"hold":true}])";
    fake.gateway(script + R"(,[{"hold":true}]])");
    GatewayRun run(fake.gateway_url(), true, growing_backoff());
    run.start();
    // RESUMED resets the wait after an op 7 reconnect, but here the steps must keep growing: the
    // session came back without getting any further.
    expect_reconnect_gaps(fake, { 0.15, 0.3, 0.45, 0.6 }, run);
}

// The back-off for an unreadable payload counts only the times that payload came again: after a
// start whose first connection failed, a session that worked is resumed at the first step, not at
// the step the start-up's failures left, which held the post it carried back past its freshness.
TEST(DiscordGateway, AnUnreadablePayloadAfterAWorkingSessionResumesAtTheFirstStep)
{
    FakeDiscord fake;
    std::string base = fake.gateway_url().substr(0, fake.gateway_url().find("/?"));
    const std::string message = R"({"op":0,"t":"MESSAGE_CREATE","s":2,"d":{"id":"20","channel_id":"7","content":"BUY GOLD"}})";
    std::string failed = "[" + std::string(hello_long) + R"(,{"expect":2},{"close":null}])";
    // This session does make progress: the message moves the seq from 1 to 2 before the unreadable
    // payload arrives.
    std::string worked = "[" + std::string(hello_long) + R"(,{"expect":2},)" + ready(base, 1) + R"(,{"send":)" + message
        + R"(},{"send_text":"{\"op\":0,\"t\":\"MESSAGE_CR"},{"hold":true}])";
    std::string resumed = "[" + std::string(hello_long) + R"(,{"expect":6},{"send":{"op":0,"t":"RESUMED","s":2,"d":{}}},{"hold":true}])";
    fake.gateway("[" + failed + "," + worked + "," + resumed + R"(,[{"hold":true}]])");
    auto timing = fast_timing();
    // The second step lies above the 1.15 s that expect_reconnect_gaps still accepts for 0.15 s,
    // so a resume that took it would fail the check.
    timing.backoff = { std::chrono::milliseconds(150), std::chrono::milliseconds(1500), std::chrono::milliseconds(3000),
        std::chrono::milliseconds(3000), std::chrono::milliseconds(3000) };
    GatewayRun run(fake.gateway_url(), true, timing);
    run.start();
    // The first wait follows the failed start, the second the unreadable payload; both must be the
    // first step.
    expect_reconnect_gaps(fake, { 0.15, 0.15 }, run);
    EXPECT_TRUE(run.context->wait([&] { return run.context->events.size() == 3; })) << run.diagnostics();
    EXPECT_EQ(run.context->events, (std::vector<std::string> { "READY", "MESSAGE_CREATE", "RESUMED" }));
}

TEST(DiscordGateway, StopClosesWithABareFrameAndAMissingTokenEndsTheTask)
{
    FakeDiscord fake;
    fake.gateway("[[" + std::string(hello_long) + R"(,{"expect":2},)" + ready("ws://x", 1) + R"(,{"hold":true}]])");
    {
        GatewayRun run(fake.gateway_url(), true);
        run.start();
        ASSERT_TRUE(run.context->wait([&] { return run.context->transport_ready; }));
        run.stop.trigger();
        ASSERT_TRUE(run.wait_ended());
        // The context sets this flag on READY and does not clear it by itself, so false shows that
        // the task reported the transport as down.
        EXPECT_FALSE(run.context->transport_ready);
        EXPECT_TRUE(run.context->failures.empty());
        // Waits until the fake has logged the end of the connection, so that the client's close
        // frame is in the log before it is searched.
        auto ends = fake.wait_for("ws_end", 1);
        // Stays empty if no close frame came, which keeps a connection that was merely dropped
        // apart from one closed with a code.
        std::optional<bool> bare;
        for (const auto& frame : FakeDiscord::matching(fake.log(), "frame"))
            if (frame.find("type")->as_string() == "close")
                bare = frame.find("code")->is_null();
        EXPECT_EQ(bare, std::optional<bool>(true));
    }
    {
        GatewayRun run(fake.gateway_url(), true);
        // Cleared before start(), so the task finds no token when it asks the context for one.
        run.context->token.reset();
        run.start();
        ASSERT_TRUE(run.wait_ended());
        EXPECT_EQ(run.context->failures,
            (std::vector<std::pair<std::string, std::string>> { { "CREDENTIAL_REJECTED", "Discord rejected the stored token." } }));
        // A missing token is both a diagnostic and a failure, and it ends the task with no further
        // attempt.
        EXPECT_EQ(run.context->diagnostics,
            (std::vector<std::string> { "source is not configured: the Discord token was cleared while connecting" }));
    }
}

// Receives with a short timer raced against each receive, so most receives are abandoned.
boost::asio::awaitable<std::vector<std::string>> receive_impatiently(GatewayConnection& connection, std::size_t wanted)
{
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> texts;
    while (texts.size() < wanted) {
        // A new 3 ms timer for each round; the connection must outlive this coroutine, which holds
        // it by reference.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(3));
        auto ticking = timer.async_wait(boost::asio::use_awaitable);
        auto receiving = connection.receive();
        // The || operator finishes with whichever is done first and cancels the other. Index 0 is
        // the timer: that receive was abandoned, perhaps in the middle of a frame, and the next
        // one must carry on without loss.
        auto raced = co_await (std::move(ticking) || std::move(receiving));
        if (raced.index() == 0)
            continue;
        auto got = std::move(std::get<1>(raced));
        if (!got) {
            texts.push_back("error " + got.error().text());
            break;
        }
        // A result without a message means that nothing more will come, so the loop ends with
        // fewer texts than wanted.
        if (!*got)
            break;
        // A close takes a place in the list like a text does: code 4004 becomes "close 4004", a
        // close without a code "close 0".
        texts.push_back((*got)->kind == GatewayMessage::Kind::Text ? (*got)->text : "close " + std::to_string((*got)->close_code.value_or(0)));
    }
    co_return texts;
}

TEST(DiscordTransport, AbandonedReceivesLoseNoFrameAndCloseCodesPassThrough)
{
    FakeDiscord fake;
    std::string script = "[[";
    // The frames come 10 ms apart against a 3 ms timer, so around three receives are given up for
    // each one that succeeds.
    for (int i = 0; i < 30; ++i)
        script += R"({"send_text":"m)" + std::to_string(i) + R"("},{"sleep":0.01},)";
    // The ping must not surface as a message: 30 numbered texts, "last" and the close make exactly
    // the 32 entries asked for.
    script += R"({"ping":true},{"send_text":"last"},{"close":4004}],[{"send_text":"x"},{"close":null}]])";
    fake.gateway(script);
    runtime::Runtime rt { 2 };
    auto connector = make_websocket_connector();
    auto connected = rt.block_on(connector->connect(fake.gateway_url()));
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    // The runtime has two threads; the strand keeps the timer and the receive it races from
    // running on both at once.
    auto texts = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), receive_impatiently(**connected, 32), boost::asio::use_future).get();
    ASSERT_EQ(texts.size(), 32u);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(texts[static_cast<std::size_t>(i)], "m" + std::to_string(i));
    EXPECT_EQ(texts[30], "last");
    EXPECT_EQ(texts[31], "close 4004");

    auto second = rt.block_on(connector->connect(fake.gateway_url()));
    ASSERT_TRUE(second.has_value());
    auto first = rt.block_on((*second)->receive());
    ASSERT_TRUE(first.has_value() && *first);
    auto bare = rt.block_on((*second)->receive());
    ASSERT_TRUE(bare.has_value() && *bare);
    // A close without a code is passed on as no code, not as 0. This connection is read directly
    // because receive_impatiently would show both alike.
    EXPECT_EQ(**bare, (GatewayMessage { GatewayMessage::Kind::Close, {}, std::nullopt }));

    // A closed port, another scheme, no URL at all, and plain ws to a host that is not loopback
    // (refused before connecting, since the token would cross a network in clear).
    for (std::string url : { "http://127.0.0.1:1/", "ws://127.0.0.1:1/", "not a url", "ws://192.0.2.1/" }) {
        auto refused = rt.block_on(connector->connect(url));
        // Each URL is refused with an error value, not an exception, whether it fails the address
        // check or the connection attempt.
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().text().starts_with("Discord gateway closed: could not reach the Discord gateway: ")) << refused.error().text();
    }
    // Address refusals name Discord, not the cloud service.
    const std::pair<std::string, std::string> named[] = {
        { "ws://192.0.2.1/", "Discord address must use wss unless it names this computer" },
        { "http://127.0.0.1:1/", "Discord address must use wss" },
        { "not a url", "Discord address is not a valid URL" },
    };
    // The ws address with the closed port is left out here: it passes the address check, and the
    // text of its failure comes from the connection attempt.
    for (const auto& [url, text] : named) {
        auto refused = rt.block_on(connector->connect(url));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "Discord gateway closed: could not reach the Discord gateway: " + text);
    }
}

TEST(DiscordGatewayFrames, ClassificationAndReadyRecords)
{
    struct Case {
        std::string payload;
        GatewayFrame::Kind kind;
        std::uint64_t interval = 0;
        bool resumable = false;
    };
    // An interval that is missing, fractional or negative becomes 41250. The 500 comes through
    // unchanged, so the raise to one second happens later than parsing. For op 9 only a JSON true
    // allows resuming, the number 1 does not, and an op given as a string is unknown.
    const Case cases[] = {
        { R"({"op":10,"d":{"heartbeat_interval":500}})", GatewayFrame::Kind::Hello, 500 },
        { R"({"op":10,"d":{"heartbeat_interval":1.5}})", GatewayFrame::Kind::Hello, 41250 },
        { R"({"op":10,"d":{"heartbeat_interval":-1}})", GatewayFrame::Kind::Hello, 41250 },
        { R"({"op":10})", GatewayFrame::Kind::Hello, 41250 },
        { R"({"op":0,"t":"MESSAGE_CREATE","d":{}})", GatewayFrame::Kind::Dispatch },
        { R"({"op":0,"d":{}})", GatewayFrame::Kind::Unknown },
        { R"({"op":1})", GatewayFrame::Kind::HeartbeatRequest },
        { R"({"op":11})", GatewayFrame::Kind::HeartbeatAck },
        { R"({"op":7})", GatewayFrame::Kind::Reconnect },
        { R"({"op":9,"d":true})", GatewayFrame::Kind::InvalidSession, 0, true },
        { R"({"op":9,"d":1})", GatewayFrame::Kind::InvalidSession, 0, false },
        { R"({"op":"10"})", GatewayFrame::Kind::Unknown },
        { R"({"op":-1})", GatewayFrame::Kind::Unknown },
        { R"([1])", GatewayFrame::Kind::Unknown },
    };
    for (const auto& c : cases) {
        auto frame = GatewayFrame::parse(*support::json::parse(c.payload));
        EXPECT_EQ(frame.kind, c.kind) << c.payload;
        // Checked for every kind: frames other than HELLO must leave the interval at 0.
        EXPECT_EQ(frame.heartbeat_interval, c.interval) << c.payload;
        EXPECT_EQ(frame.resumable, c.resumable) << c.payload;
    }
    EXPECT_EQ(build_heartbeat_payload(42), R"({"d":42,"op":1})");

    struct Ready {
        std::string data;
        std::string scheme;
        std::optional<std::string> session_id;
        std::optional<std::string> url;
    };
    // The first URL has its slashes folded and the query added; the second already has a query and
    // is kept as it is, v=9 included. In the last case the session id is missing and the URL is a
    // number, so both stay empty.
    const Ready readies[] = {
        { R"({"session_id":"s","resume_gateway_url":"wss://r.example//"})", "wss", "s", "wss://r.example/?v=10&encoding=json" },
        { R"({"session_id":"s","resume_gateway_url":"wss://r.example/?v=9"})", "wss", "s", "wss://r.example/?v=9" },
        // A plain resume URL while the configured gateway is secure is not taken.
        { R"({"session_id":"s","resume_gateway_url":"ws://r.example"})", "wss", "s", std::nullopt },
        { R"({"resume_gateway_url":5})", "ws", std::nullopt, std::nullopt },
    };
    for (const auto& c : readies) {
        GatewaySession session;
        // Set beforehand to show that record_ready leaves the seq alone; it belongs to the payload
        // around READY, not to its data.
        session.seq = 4;
        session.record_ready(*support::json::parse(c.data), c.scheme);
        EXPECT_EQ(session.session_id, c.session_id) << c.data;
        EXPECT_EQ(session.resume_gateway_url, c.url) << c.data;
        EXPECT_EQ(session.seq, std::optional<std::uint64_t>(4));
    }
}

}
}
