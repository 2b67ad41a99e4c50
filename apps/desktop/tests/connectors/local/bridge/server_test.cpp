// The HTTP rim, the route table and every refusal the connector can meet, over real HTTP.
#include "connectors/local/bridge/bridge_fixture.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace tessarine::testing {
namespace {

using bridge::BridgeStatus;

// Health is asked without any authorization, so it shows the server answers before a terminal has
// registered.
TEST(BridgeServer, ListensOnLoopbackAndAnswersHealth)
{
    BridgeHarness harness;
    auto status = harness.status();
    ASSERT_EQ(status.state, BridgeStatus::State::Listening);
    // The port comes from the harness, so the reported address is checked against the port the
    // other calls really use.
    EXPECT_EQ(status.address, "127.0.0.1:" + std::to_string(harness.port));
    EXPECT_EQ(status.detail, std::nullopt);
    // The whole JSON text is compared, so member order, the upper-case state name and an explicit
    // null for a missing detail are all part of what this test holds fixed.
    EXPECT_EQ(status.to_json(), R"({"state":"LISTENING","address":"127.0.0.1:)" + std::to_string(harness.port)
            + R"(","activeSessions":0,"detail":null})");

    auto health = harness.get("/v1/health", std::nullopt);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(health.content_type, "application/json");

    // HEAD has to give the status of GET with an empty body. The routes under /v1/ea refuse HEAD
    // with 405, so health is the exception here.
    HttpRequest head {"HEAD", "/v1/health", std::nullopt, std::nullopt, ""};
    auto head_answer = harness.call(head);
    EXPECT_EQ(head_answer.status, 200);
    EXPECT_EQ(head_answer.body, "");
}

TEST(BridgeServer, ShortBootstrapTokenLeavesTheBridgeFailed)
{
    // 31 bytes refused; 16 two-byte characters (32 bytes) accepted: the limit counts bytes.
    BridgeHarness short_token(std::string(31, 'x'));
    // A refused token does not throw out of the harness. The bridge object stays usable and
    // reports the reason in its status, with no address because it did not come to listen.
    auto status = short_token.status();
    EXPECT_EQ(status.state, BridgeStatus::State::Failed);
    EXPECT_EQ(status.detail, "LOCAL_API_BOOTSTRAP_TOKEN must contain at least 32 bytes");
    EXPECT_EQ(status.address, std::nullopt);

    std::string two_byte;
    for (int i = 0; i < 16; ++i)
        two_byte += "\xc3\xa9";
    BridgeHarness accepted(two_byte);
    EXPECT_EQ(accepted.status().state, BridgeStatus::State::Listening);

    // No token at all is a different case from a token that is too short: the bridge listens, and
    // just the bootstrap way of registering is gone.
    BridgeHarness none(std::nullopt);
    EXPECT_EQ(none.status().state, BridgeStatus::State::Listening);
    // Without a bootstrap token nothing registers without a one-time credential.
    auto answer = none.post("/v1/ea/register",
        BridgeHarness::registration(support::new_uuid_text(), support::new_uuid_text(), "inst-1"), std::string(test_bootstrap_token));
    // The bearer sent here is the one other tests register with. Since this bridge has no
    // bootstrap token to compare it to, the refusal is the one for a provisioning credential, not
    // "invalid session".
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"invalid, expired, or already consumed provisioning credential"})");
}

TEST(BridgeServer, PortInUseLeavesTheBridgeFailed)
{
    // The first harness stays alive until the end of the test and so keeps the port taken while
    // the second bridge tries to bind it.
    BridgeHarness first;
    ASSERT_EQ(first.status().state, BridgeStatus::State::Listening);
    // The second bridge gets a database of its own, so the port is the one thing the two bridges
    // compete for.
    TempDir dir;
    auto pool = database::connect((dir / "other.db").string());
    ASSERT_TRUE(pool.has_value());
    runtime::Runtime runtime(1);
    auto handle = bridge::start(runtime.io(), first.port, std::nullopt, *pool, std::nullopt);
    // Each call copies the status out, so the caller holds a plain value and not the guarded
    // object while the bridge goes on changing it.
    auto read = [&] { return BridgeStatus(*handle.status->read_blocking()); };
    // The start returns before the outcome of the bind is known, so the status is polled until it
    // leaves Starting. The wait is at most 200 times 5 ms, about one second; if it is still
    // Starting then, the state check below fails.
    for (int i = 0; i < 200 && read().state == BridgeStatus::State::Starting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto status = read();
    EXPECT_EQ(status.state, BridgeStatus::State::Failed);
    EXPECT_EQ(status.address, std::nullopt);
    ASSERT_TRUE(status.detail.has_value());
    // Just the prefix is compared, because the text after it describes the system's error and may
    // differ between machines.
    EXPECT_TRUE(status.detail->starts_with("local bridge I/O failed: ")) << *status.detail;
    // The bridge was given this pool, so it is stopped and waited for before the pool is closed.
    // The handle is stopped even though the bridge failed to listen.
    handle.stop_and_wait();
    pool->close();
}

// One row of the table below: a request and the exact status and body it must be answered with.
// The name appears in the failure message, as the rows share one loop.
struct Refusal {
    std::string name;
    HttpRequest request;
    int status;
    std::string body;
    bool with_session = true;
};

// All rows run in order against one harness and one session. Every row is a refusal, so none may
// end the session or use up anything a later row needs; a new row that succeeds could change the
// answers after it.
TEST(BridgeServer, EveryRefusalHasItsStatusAndBody)
{
    BridgeHarness harness;
    auto terminal = support::new_uuid_text();
    auto token = harness.register_terminal(terminal);
    ASSERT_FALSE(token.empty());
    auto bearer = "Bearer " + token;
    // A well-formed UUID that belongs to no command. Rows using it pass the path and body parsing
    // and reach the "not delivered" answers, while the second one serves where two ids must
    // differ.
    auto id = support::new_uuid_text();
    auto other = support::new_uuid_text();
    // The padding alone is 16385 bytes, one more than the limit of 16384, so the body is too large
    // whatever the rest adds. It is otherwise valid JSON, so the size is what gets it refused
    // first.
    auto big = "{\"commandId\":\"" + id + "\",\"pad\":\"" + std::string(16385, 'x') + "\"}";
    // This registration is valid in itself, so the rows that send it are refused for their header
    // or content type and not for what the body says.
    auto registration = BridgeHarness::registration(support::new_uuid_text(), support::new_uuid_text(), "inst-x");
    std::string bootstrap = "Bearer " + std::string(test_bootstrap_token);
    // In the "too deep" row 62 characters stand before the first bracket, so the expected column
    // 190 is the 128th opening bracket. With the object around them that bracket opens the 129th
    // level.
    std::string deep = std::string(129, '[') + std::string(129, ']');
    auto session_body = "{\"commandId\":\"" + id + "\"}";

    // The content type defaults to JSON, so a row names it just when it is the point of the case.
    // Passing nullopt is not the default: it makes a request with no type.
    auto post = [](std::string target, std::optional<std::string> auth, std::string body,
                    std::optional<std::string> type = std::string("application/json")) {
        return HttpRequest {"POST", std::move(target), std::move(auth), std::move(type), std::move(body)};
    };
    auto get = [](std::string target, std::optional<std::string> auth) {
        return HttpRequest {"GET", std::move(target), std::move(auth), std::nullopt, ""};
    };
    const std::string invalid_session = R"({"error":"invalid session"})";
    const std::string missing_bearer = R"({"error":"missing bearer token"})";

    // The order of checks shows in the rows: route and method, then bearer, then session, then
    // content type, size and JSON, and the ids last. Columns count from 1 and name the last
    // character read. For the repeated "status" the text up to the result's value is 61
    // characters, the first member with its comma ends at 83, and the second name with its quotes
    // fills 84 to 91, hence column 91. Rows that move or rename a member must have their columns
    // counted again.
    std::vector<Refusal> cases = {
        // Routing: no session layer, empty bodies.
        {"unknown path", get("/v1/unknown", std::nullopt), 404, ""},
        {"unknown ea path", post("/v1/ea/unknown", std::nullopt, "{}"), 404, ""},
        {"health by POST", post("/v1/health", std::nullopt, "{}"), 405, ""},
        {"heartbeat by GET", get("/v1/ea/heartbeat", bearer), 405, ""},
        // Bearer header rules.
        {"no header", post("/v1/ea/heartbeat", std::nullopt, session_body), 401, missing_bearer},
        {"lower-case bearer", post("/v1/ea/heartbeat", "bearer " + token, session_body), 401, missing_bearer},
        {"bare word", post("/v1/ea/heartbeat", "Bearer", session_body), 401, missing_bearer},
        {"nothing after blank", post("/v1/ea/heartbeat", "Bearer ", session_body), 401, missing_bearer},
        {"byte above 0x7e", post("/v1/ea/heartbeat", "Bearer " + token + "\xc3\xa9", session_body), 401, missing_bearer},
        {"bootstrap token is no session", post("/v1/ea/heartbeat", bootstrap, session_body), 401, invalid_session},
        // The session layer answers before the body is looked at.
        {"401 before 413", post("/v1/ea/heartbeat", std::nullopt, big), 401, missing_bearer},
        {"401 before 415", post("/v1/ea/heartbeat", "Bearer nope", "{}", "text/plain"), 401, invalid_session},
        {"401 before 422", post("/v1/ea/account-snapshot", "Bearer nope", "{}"), 401, invalid_session},
        // Body extraction of the plain-text routes.
        {"text/plain", post("/v1/ea/heartbeat", bearer, session_body, "text/plain"), 415,
            "Expected request with `Content-Type: application/json`"},
        {"no content type", post("/v1/ea/position-event", bearer, session_body, std::nullopt), 415,
            "Expected request with `Content-Type: application/json`"},
        {"oversized body", post("/v1/ea/heartbeat", bearer, big), 413, "Failed to buffer the request body: length limit exceeded"},
        {"not JSON", post("/v1/ea/heartbeat", bearer, "{nope"), 400,
            "Failed to parse the request body as JSON: key must be a string at line 1 column 2"},
        {"empty object", post("/v1/ea/heartbeat", bearer, "{}"), 422,
            "Failed to deserialize the JSON body into the target type: missing field `commandId`"},
        {"unknown member", post("/v1/ea/heartbeat", bearer, R"({"commandId":")" + id + R"(","extra":1})"), 422,
            "Failed to deserialize the JSON body into the target type: unknown field `extra`, expected `commandId`"},
        {"duplicate member", post("/v1/ea/heartbeat", bearer, R"({"commandId":")" + id + R"(","commandId":")" + id + R"("})"), 422,
            "Failed to deserialize the JSON body into the target type: duplicate field `commandId`"},
        // A repeated member inside a free-form value would be read one way here and another way
        // by whoever reads the stored copy: refused wherever it sits.
        {"duplicate inside a result",
            post("/v1/ea/commands/" + id + "/result", bearer,
                R"({"commandId":")" + id + R"(","result":{"status":"CANCELLED","status":"FILLED"}})"),
            400, "Failed to parse the request body as JSON: duplicate field `status` at line 1 column 91"},
        {"duplicate deep in an event",
            post("/v1/ea/position-event", bearer,
                R"({"commandId":")" + id + R"(","payload":{"positions":[{"ticket":1},{"ticket":2,"volume":1,"ticket":3}]}})"),
            400, "Failed to parse the request body as JSON: duplicate field `ticket` at line 1 column 120"},
        {"empty array", post("/v1/ea/commands/" + id + "/ack", bearer, "[]"), 422,
            "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct CommandReceiptRequest with 1 element"},
        {"array too long", post("/v1/ea/commands/" + id + "/ack", bearer, "[\"" + id + "\",1]"), 400,
            "Failed to parse the request body as JSON: trailing characters"},
        {"number for uuid", post("/v1/ea/heartbeat", bearer, R"({"commandId":5})"), 422,
            "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a formatted UUID string"},
        {"string body", post("/v1/ea/position-event", bearer, R"("x")"), 422,
            "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct EventRequest"},
        {"missing result", post("/v1/ea/commands/" + id + "/result", bearer, session_body), 422,
            "Failed to deserialize the JSON body into the target type: missing field `result`"},
        {"too deep", post("/v1/ea/position-event", bearer, R"({"commandId":")" + id + R"(","payload":)" + deep + "}"), 400,
            "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 190"},
        {"path id not a UUID", post("/v1/ea/commands/xyz/ack", bearer, session_body), 400,
            "Invalid URL: Cannot parse `xyz` to a `Uuid`"},
        {"query with other key", get("/v1/ea/commands/next?requestId=" + id + "&x=1", bearer), 400,
            "Failed to deserialize query string: unknown field `x`, expected `requestId`"},
        {"query without key", get("/v1/ea/commands/next", bearer), 400, "Failed to deserialize query string: missing field `requestId`"},
        {"query key twice", get("/v1/ea/commands/next?requestId=" + id + "&requestId=" + id, bearer), 400,
            "Failed to deserialize query string: duplicate field `requestId`"},
        // Registration and disconnect answer body refusals as 400 JSON errors.
        {"register without bearer", post("/v1/ea/register", std::nullopt, registration), 401, missing_bearer},
        {"register text/plain", post("/v1/ea/register", bootstrap, registration, "text/plain"), 400,
            R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {"register oversized", post("/v1/ea/register", bootstrap, big), 400,
            R"({"error":"Failed to buffer the request body: length limit exceeded"})"},
        {"register empty object", post("/v1/ea/register", bootstrap, "{}"), 400,
            R"({"error":"Failed to deserialize the JSON body into the target type: missing field `commandId`"})"},
        {"register blank name", post("/v1/ea/register", bootstrap, BridgeHarness::registration(id, other, "inst-y", "   ")), 400,
            R"({"error":"invalid displayName"})"},
        {"register long name", post("/v1/ea/register", bootstrap, BridgeHarness::registration(id, other, "inst-y", std::string(121, 'n'))),
            400, R"({"error":"invalid displayName"})"},
        {"disconnect oversized", post("/v1/ea/disconnect", bearer, big), 400,
            R"({"error":"Failed to buffer the request body: length limit exceeded"})"},
        {"disconnect not JSON", post("/v1/ea/disconnect", bearer, "nope"), 400,
            R"({"error":"Failed to parse the request body as JSON: expected ident at line 1 column 2"})"},
        // Route bodies.
        {"ack ids differ", post("/v1/ea/commands/" + id + "/ack", bearer, "{\"commandId\":\"" + other + "\"}"), 400,
            R"({"error":"path and body commandId differ"})"},
        {"ack never delivered", post("/v1/ea/commands/" + id + "/ack", bearer, session_body), 404,
            R"({"error":"command was not delivered to this session"})"},
        {"result never delivered", post("/v1/ea/commands/" + id + "/result", bearer, R"({"commandId":")" + id + R"(","result":5})"), 404,
            R"({"error":"command was not delivered to this session"})"},
        {"result ids differ", post("/v1/ea/commands/" + id + "/result", bearer, R"({"commandId":")" + other + R"(","result":{}})"), 400,
            R"({"error":"path and body commandId differ"})"},
    };
    // The row's name goes into each failure text, and the status check prints the body too, since
    // the body tells which refusal answered in place of the expected one.
    for (const auto& c : cases) {
        auto answer = harness.call(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.body, c.body) << c.name;
        // Bodies that begin with a brace are the JSON errors and must be labelled as such.
        // Plain-text refusals and the empty bodies of 404 and 405 are left out of this check.
        if (answer.status >= 400 && !answer.body.empty() && answer.body.front() == '{') {
            EXPECT_EQ(answer.content_type, "application/json") << c.name;
        }
    }

    // A body of exactly the limit is read.
    std::string exact = R"({"commandId":")" + id + R"(","payload":")";
    // The text so far is 63 bytes and the closing quote and brace take 2, so 16384 - 63 - 2 =
    // 16319 letters are added. Forgetting the 2 would put the body over the limit.
    exact += std::string(16384 - exact.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), 16384u);
    // The 200 also shows that the session outlived all the refusals above, among them the two
    // refused disconnects.
    EXPECT_EQ(harness.post("/v1/ea/position-event", exact, token).status, 200);
    // The same name in two different objects is no repetition.
    EXPECT_EQ(harness.post("/v1/ea/account-snapshot", R"({"commandId":")" + id + R"(","payload":{"a":{"k":1},"b":[{"k":2}]}})",
                  token)
                  .status,
        200);
}

// Every route answers only the method it serves; HEAD is no GET there. Nothing runs for the others:
// a HEAD on the fetch would otherwise hand out a command that is never sent.
TEST(BridgeServer, RoutesRefuseMethodsTheyDoNotServeAndChangeNothing)
{
    // The command is put straight into the table as queued for this terminal, so there is
    // something a wrongly served request could deliver, acknowledge or finish.
    BridgeHarness harness;
    auto terminal = support::new_uuid_text();
    auto token = harness.register_terminal(terminal);
    auto command = support::new_uuid_text();
    // The expiry lies far in the future, so the clock cannot be the reason why the command stays
    // undelivered. The command's id stands both in the row and inside the payload, and the last
    // check of the test reads it from the payload handed out.
    harness.exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
                 "received_at) VALUES (?, 2, 'acc', ?, 'CLOSE_ALL', 'QUEUED_FOR_EA', ?, '2026-01-01T00:00:00+00:00')",
        command, terminal,
        R"({"action":"CLOSE_ALL","payload":{"command_id":")" + command + R"(","expires_at":"2999-01-01T00:00:00Z"}})");
    // The count is taken after registration and the insert, so the comparison at the end covers
    // just the refused requests.
    auto events_before = harness.count("SELECT COUNT(*) FROM command_events");

    // The second member is both the one method to skip in the loop and the exact value expected in
    // the Allow header.
    struct Route {
        std::string target;
        std::string allow;
    };
    const std::vector<Route> routes = {
        {"/v1/ea/commands/next?requestId=" + support::new_uuid_text(), "GET"},
        {"/v1/ea/commands/" + command + "/ack", "POST"},
        {"/v1/ea/commands/" + command + "/result", "POST"},
        {"/v1/ea/heartbeat", "POST"},
        {"/v1/ea/disconnect", "POST"},
        {"/v1/ea/account-snapshot", "POST"},
        {"/v1/ea/position-event", "POST"},
        {"/v1/ea/position-closed", "POST"},
        {"/v1/ea/register", "POST"},
    };
    // One body is sent to all routes. Heartbeat would refuse its extra members with 422 if it got
    // as far as reading them, so the 405 shows that the method is decided before the body.
    const std::string body = R"({"commandId":")" + command + R"(","result":{"status":"FILLED"},"payload":{}})";
    for (const auto& route : routes) {
        // Nine routes with four unserved methods each make 36 requests. All carry a valid session
        // token, so a missing session cannot be what stops them.
        for (std::string method : {"HEAD", "PUT", "DELETE", "GET", "POST"}) {
            if (method == route.allow)
                continue;
            SCOPED_TRACE(method + " " + route.target);
            auto request = method + " " + route.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                + "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body;
            auto reply = raw_exchange(harness.port, request);
            EXPECT_EQ(parse_answer(reply).status, 405) << reply;
            // The line breaks on both sides make this an exact match: "Allow: GET" passes, while a
            // list such as "Allow: GET, HEAD" does not.
            EXPECT_THAT(reply, ::testing::HasSubstr("\r\nAllow: " + route.allow + "\r\n"));
        }
    }
    // The refused requests must leave no trace in any of the four places a served one could write
    // to: deliveries, the command's status, its events and the outbound events.
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_command_deliveries"), 0);
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", command), "QUEUED_FOR_EA");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events"), events_before);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type <> 'ACCOUNT_SNAPSHOT'"), 0);
    // The session still works, and the command is still there for its terminal.
    EXPECT_EQ(member(harness.get("/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token).body, "command_id"), command);
}

// What the HTTP parser refuses is answered 400 with a short text, not met with silence.
TEST(BridgeServer, RequestsTheParserRefusesAreAnswered400)
{
    BridgeHarness harness;
    auto token = harness.register_terminal(support::new_uuid_text());
    const std::string head = "Host: 127.0.0.1\r\nConnection: close\r\n";
    // The cases with a broken body carry a valid session and content type, so that the framing
    // error is what they are refused for and not a 401 or 415.
    const std::string session = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    // The text is a prefix of the expected body. What follows it is the parser's own reason, which
    // the test leaves open.
    struct Case {
        const char* name;
        std::string request;
        std::string text;
    };
    // The prefix tells where the error was found. Errors in the request line or header fields give
    // "malformed request", while bad chunks come to light after a good header and count as a body
    // that cannot be buffered. The length 184467440737095516160 is ten times 2 to the power of 64,
    // so it fits no 64-bit number. In the chunk case the size says 1 but two bytes follow, so a
    // brace stands where the line break should be.
    const std::vector<Case> cases = {
        {"request line without version", "GET /v1/health\r\n" + head + "\r\n", "malformed request: "},
        {"unknown version", "GET /v1/health HTTP/2.x\r\n" + head + "\r\n", "malformed request: "},
        {"method with a bad character", "G(T /v1/health HTTP/1.1\r\n" + head + "\r\n", "malformed request: "},
        {"target with a blank", "GET /v1/ health HTTP/1.1\r\n" + head + "\r\n", "malformed request: "},
        {"field without colon", "GET /v1/health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "malformed request: "},
        {"two different lengths", "POST /v1/ea/heartbeat HTTP/1.1\r\n" + head + session
                + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "malformed request: "},
        {"length beyond 64 bits", "POST /v1/ea/heartbeat HTTP/1.1\r\n" + head + session
                + "Content-Length: 184467440737095516160\r\n\r\n{}", "malformed request: "},
        {"negative length", "POST /v1/ea/heartbeat HTTP/1.1\r\n" + head + session + "Content-Length: -1\r\n\r\n{}",
            "malformed request: "},
        {"chunk size not hexadecimal", "POST /v1/ea/heartbeat HTTP/1.1\r\n" + head + session
                + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "Failed to buffer the request body: "},
        {"chunk longer than its size", "POST /v1/ea/heartbeat HTTP/1.1\r\n" + head + session
                + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", "Failed to buffer the request body: "},
        // A route that reads no body refuses a broken one all the same.
        {"broken chunks on the fetch", "GET /v1/ea/commands/next?requestId=" + support::new_uuid_text() + " HTTP/1.1\r\n" + head
                + session + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "Failed to buffer the request body: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = parse_answer(raw_exchange(harness.port, c.request, std::chrono::seconds(10)));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
        EXPECT_THAT(answer.body, ::testing::StartsWith(c.text));
        // A body longer than the prefix proves that a reason follows it and that the answer is not
        // the bare prefix.
        EXPECT_GT(answer.body.size(), c.text.size());
    }
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_command_deliveries"), 0);
}

TEST(BridgeServer, StopClosesIdleConnectionsAndRefusesNewOnes)
{
    BridgeHarness harness;
    // The port is copied while the bridge runs, because it is needed again after the stop.
    auto port = harness.port;
    // An idle kept-alive connection must not hold the stop up.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The socket connects but sends nothing, so from the server's side this is a client that has
    // yet to ask. It is closed on this side only after the stop has returned, so the server cannot
    // be helped by the client leaving.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto started = std::chrono::steady_clock::now();
    harness.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(fd);
    // No HTTP answer has the status 0, so this value means that nobody answered on the port any
    // more.
    EXPECT_EQ(http(port, HttpRequest {"GET", "/v1/health", std::nullopt, std::nullopt, ""}).status, 0);
}

}
}

namespace tessarine::testing {
namespace {

// The router without the HTTP rim: cases an HTTP client cannot produce on the wire.
TEST(BridgeRouter, RequestsFedDirectly)
{
    BridgeHarness harness;
    auto token = harness.register_terminal(support::new_uuid_text());
    // This state shares the harness's database but has a session table of its own, empty at first.
    // The token was registered through the harness, so this router can learn of it from the
    // database alone.
    bridge::BridgeState state(harness.pool());
    state.sessions = std::make_shared<bridge::SessionTable>();
    // Builds a heartbeat that is right in all respects but those a case changes: the authorization
    // and the state of the body. The content type carries a charset parameter, which must be
    // accepted as JSON. The body error is set each time, yet matters just for an unreadable body.
    auto request = [&](std::string auth, bridge::Request::BodyState body_state) {
        bridge::Request r;
        r.method = "POST";
        r.target = "/v1/ea/heartbeat";
        r.authorization = std::move(auth);
        r.content_type = "application/json; charset=utf-8";
        r.body = R"({"commandId":")" + support::new_uuid_text() + R"("})";
        r.body_state = body_state;
        r.body_error = "unexpected end of chunked body";
        return bridge::handle(state, std::move(r));
    };
    // HTTP parsers drop trailing blanks of a header value; the router hashes the token as given.
    auto trailing = request("Bearer " + token + " ", bridge::Request::BodyState::Complete);
    EXPECT_EQ(trailing.status, 401);
    EXPECT_EQ(trailing.body, R"({"error":"invalid session"})");
    EXPECT_EQ(request("Bearer " + token, bridge::Request::BodyState::Complete).status, 200);
    // The token is good here, so the session check passes and the body's state decides. The answer
    // joins the fixed prefix with the error text the request brought along.
    auto unreadable = request("Bearer " + token, bridge::Request::BodyState::Unreadable);
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(unreadable.body, "Failed to buffer the request body: unexpected end of chunked body");
    // A session found in the database is put into this router's own session table.
    EXPECT_EQ(state.sessions->size(), 1u);
}

}
}

namespace tessarine::testing {
namespace {

int connect_loopback(std::uint16_t port)
{
    // The descriptor belongs to the caller, who has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads on this socket give up after 5 seconds. That keeps a test from hanging when the server
    // fails to close, and it is why the time limits in the tests below stay well under 5 seconds.
    timeval wait {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// True when the server closed the connection (rather than leaving it open until the wait ends).
bool closed_by_server(int fd)
{
    char byte;
    // A result of 0 is the orderly end of the stream. A byte of data gives 1, and a timeout or
    // reset gives -1, so any of these count as not closed; an answer must therefore be read off
    // before calling this.
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Still open: nothing to read and no end of stream.
bool still_open(int fd)
{
    char byte;
    // The read does not wait, so this looks at the present moment only. Unread data makes it false
    // too, and takes one byte off the stream.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A listener with a simple handler; "/slow" keeps its request busy for a while, "/large" answers
// more than the socket buffers hold, "/echo" answers the request's body.
struct TestListener {
    // One thread stands for the agent's own bridge loop.
    explicit TestListener(bridge::ServerLimits limits, unsigned threads = 4)
        : runtime(threads == 1 ? runtime::Runtime(runtime::BridgeLoop::gather) : runtime::Runtime(threads))
    {
        bridge::ListenerEvents events;
        events.listening = [this](const std::string& address) {
            port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
        };
        // A failure is not recorded here. It shows as a port that stays 0, which the tests check
        // for before they connect.
        events.failed = [](const std::string&) {};
        // Port 0 lets the system pick a free port, so tests do not collide; the real number
        // arrives through the listening event.
        bridge::spawn_listener(
            runtime.io(), 0,
            [](bridge::Request&& request) {
                // The sleep occupies the thread that runs the handler for the whole 1.5 seconds.
                if (request.target == "/slow")
                    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
                if (request.target == "/large")
                    return bridge::Response {200, "text/plain", std::string(large_answer_bytes, 'x')};
                if (request.target == "/echo")
                    return bridge::Response {200, "text/plain", request.body};
                return bridge::Response {200, "text/plain", "ok"};
            },
            events, stop, limits);
        // Waits up to one second for the listening event, so a test can connect as soon as the
        // constructor returns.
        for (int i = 0; i < 200 && port == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TestListener()
    {
        // The callbacks hold a pointer to this object, so the listener must have finished before
        // the members go. One test stops the listener itself, so both calls can come a second time
        // here and must then return.
        stop->stop();
        stop->wait_finished();
    }

    // That is 32 times 1048576, or 33554432 bytes, chosen against the socket buffers: a client
    // that does not read must leave the write unfinished.
    static constexpr std::size_t large_answer_bytes = 32 << 20;
    runtime::Runtime runtime;
    // Initialised before the constructor's body runs, which hands it to the listener. Listener and
    // test share it, so either may outlive the other's use of it.
    std::shared_ptr<bridge::StopSignal> stop = std::make_shared<bridge::StopSignal>();
    std::atomic<std::uint16_t> port = 0;
};

TEST(BridgeListener, AtTheCapTheLongestIdleMakesRoomOrTheNewcomerHearsBusy)
{
    bridge::ServerLimits limits;
    // With two slots, the third connection is the first one that needs room, so each part below
    // fills two and then sends a newcomer.
    limits.max_connections = 2;
    TestListener listener(limits);
    ASSERT_NE(listener.port.load(), 0);
    auto port = listener.port.load();

    int first = connect_loopback(port);
    // The pauses set the order in which the two connections became idle. Without them it would be
    // open which of the two has waited longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int second = connect_loopback(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto started = std::chrono::steady_clock::now();
    // The answer is ordinary, not a 503, so a slot was freed for this request. The checks after it
    // show that the older connection paid for it and the younger did not.
    EXPECT_EQ(http(port, HttpRequest {"GET", "/", std::nullopt, std::nullopt, ""}, std::chrono::seconds(5)).body, "ok");
    EXPECT_TRUE(closed_by_server(first));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(still_open(second));

    // Clients that hold back the body they announced do not keep their slots either.
    ::close(second);
    std::vector<int> stalling;
    for (int i = 0; i < 2; ++i) {
        // The first pause also gives the server time to see that the connection above was closed,
        // so that both slots are taken by stalling clients.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stalling.push_back(connect_loopback(port));
        // The header is complete and announces 100 bytes, but one byte of the body follows. Such a
        // connection waits for its client and may be closed, unlike one whose handler is running.
        std::string held_back = "POST /v1/ea/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
        ::send(stalling.back(), held_back.data(), held_back.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(http(port, HttpRequest {"GET", "/", std::nullopt, std::nullopt, ""}, std::chrono::seconds(5)).body, "ok");
    EXPECT_TRUE(closed_by_server(stalling[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(still_open(stalling[1]));
    for (int fd : stalling)
        ::close(fd);
    // Gives the server time to free the slots of the sockets just closed, so both slow requests
    // below are let in.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Both slots in the middle of a request: nothing to close, so the newcomer is told at once.
    std::vector<std::thread> slow;
    for (int i = 0; i < 2; ++i)
        slow.emplace_back([port] { http(port, HttpRequest {"GET", "/slow", std::nullopt, std::nullopt, ""}, std::chrono::seconds(5)); });
    // After 300 ms both handlers are still in their 1500 ms sleep, with about 1200 ms to go. A
    // refusal within one second therefore cannot have waited for either of them to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    started = std::chrono::steady_clock::now();
    auto busy = http(port, HttpRequest {"GET", "/", std::nullopt, std::nullopt, ""}, std::chrono::seconds(5));
    EXPECT_EQ(busy.status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // The threads are joined before the listener is destroyed at the end of the scope, so their
    // requests run to the end first.
    for (auto& t : slow)
        t.join();
    ::close(first);
}

// The agent runs the bridge on a loop of one thread that lets polls gather; other loops run it
// with several.
class BridgeListenerThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(BridgeListenerThreads, DropsClientsThatNeverAskOrNeverFinish)
{
    // The idle time is twice the two others, so a connection dropped at about 300 ms can be told
    // from one that was granted the 600 ms between requests.
    bridge::ServerLimits limits;
    limits.first_request_timeout = std::chrono::milliseconds(300);
    limits.read_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(600);
    TestListener listener(limits, GetParam());
    ASSERT_NE(listener.port.load(), 0);
    auto port = listener.port.load();

    // The clock starts before the first connection, so the bound below covers all the timeouts.
    // They run side by side on the server, though the test waits for one after another.
    auto started = std::chrono::steady_clock::now();
    int silent = connect_loopback(port);
    int trickling = connect_loopback(port);
    int kept = connect_loopback(port);
    int withheld = connect_loopback(port);
    // A header that never ends, and a connection that never asks, are closed after the first
    // request's time even though the keep-alive time is longer.
    std::string partial = "POST /v1/ea/heartbeat HTTP/1.1\r\nHost: x\r\n";
    ::send(trickling, partial.data(), partial.size(), MSG_NOSIGNAL);
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(kept, request.data(), request.size(), MSG_NOSIGNAL);
    // A body that stops short of its announced length gets the read time, and no answer.
    std::string short_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"comm";
    ::send(withheld, short_body.data(), short_body.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_TRUE(closed_by_server(trickling));
    // This holds only if the stream ends without a single byte, so it checks both that the
    // connection is closed and that no answer was sent.
    EXPECT_TRUE(closed_by_server(withheld));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2'500));
    // A kept-alive connection that answered a request waits the idle time for the next.
    char reply[512];
    // The answer is taken off the socket first, since an unread byte would make both checks after
    // it false.
    EXPECT_GT(::recv(kept, reply, sizeof reply, 0), 0);
    // The other three were closed after about 300 ms, so at this point the kept connection has
    // some of its 600 ms left. The next check then waits for the rest to run out.
    EXPECT_TRUE(still_open(kept));
    EXPECT_TRUE(closed_by_server(kept));
    for (int fd : {silent, trickling, kept, withheld})
        ::close(fd);
}

// A client that stops reading its answer holds the write up for the write time only: a stop, which
// lets answers in progress finish, then ends without the rest of the answer ever being sent.
TEST_P(BridgeListenerThreads, AnAnswerTheClientStopsReadingIsAbandonedAfterTheWriteTime)
{
    bridge::ServerLimits limits;
    // The other limits keep their defaults, so the short write time is what has to end the answer.
    limits.write_timeout = std::chrono::milliseconds(300);
    TestListener listener(limits, GetParam());
    ASSERT_NE(listener.port.load(), 0);

    int stalled = connect_loopback(listener.port.load());
    std::string request = "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(stalled, request.data(), request.size(), MSG_NOSIGNAL);
    // The request must have reached its handler before the stop, or the stop would refuse it.
    char first;
    // Peeking waits for the first byte but leaves it in place. Once it is there the handler has
    // returned and the write has begun, and this client reads nothing more until the stop is over.
    ASSERT_EQ(::recv(stalled, &first, 1, MSG_PEEK), 1);
    listener.stop->stop();
    // Returns only when the listener has ended. If the stalled write were not given up, the test
    // would hang here instead of failing a check.
    listener.stop->wait_finished();

    // What had reached the socket buffers before the write was given up can still be read. So
    // something arrives, but less than the 33554432 bytes of the body; the loop ends at the end of
    // the stream or on an error.
    std::size_t received = 0;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(stalled, chunk, sizeof chunk, 0)) > 0;)
        received += static_cast<std::size_t>(n);
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, TestListener::large_answer_bytes);
    ::close(stalled);
}

// One answer off a kept-alive connection: its head, then as many body bytes as it announces.
HttpAnswer read_answer(int fd)
{
    std::string reply;
    char chunk[65536];
    // Appends what one read brings and returns false on the end of the stream, an error or the 5
    // second timeout, which ends both loops below.
    auto take = [&] {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            reply.append(chunk, static_cast<std::size_t>(n));
        return n > 0;
    };
    // The last read may already bring a part of the body along, so the bytes are kept in one
    // buffer and not thrown away after the head.
    while (reply.find("\r\n\r\n") == std::string::npos && take()) {}
    auto head_end = reply.find("\r\n\r\n");
    // The length must stand before the blank line. A match further on would be text inside the
    // body, and such a reply gives an empty answer.
    auto length_at = reply.find("Content-Length: ");
    if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end)
        return {};
    // "Content-Length: " is 16 characters long, and the conversion stops at the line break after
    // the digits.
    auto length = std::stoul(reply.substr(length_at + 16));
    // The 4 is the blank line that ends the head. For "hello world" the loop runs until 11 bytes
    // follow it. Bytes beyond that would be taken too and lost to the next call, so a test must
    // read each answer before it sends the next request.
    while (reply.size() < head_end + 4 + length && take()) {}
    return parse_answer(reply);
}

// MSG_NOSIGNAL turns a send to a closed connection into an error result. Without it the signal
// SIGPIPE would by default end the whole test program.
void send_text(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// A request the listener reads in pieces, and an answer the socket cannot take at once, both come
// through whole, and the connection goes on serving.
TEST_P(BridgeListenerThreads, RequestsInPiecesAndAnswersLargerThanTheSocketTakesArriveWhole)
{
    TestListener listener(bridge::ServerLimits {}, GetParam());
    ASSERT_NE(listener.port.load(), 0);
    int fd = connect_loopback(listener.port.load());

    // The pauses only make it likely that each piece is read on its own; the answer is the same
    // either way.
    for (std::string_view piece : {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le", "ngth: 11\r\n\r\nhello", " world"}) {
        send_text(fd, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto echoed = read_answer(fd);
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, "hello world");

    send_text(fd, "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    auto large = read_answer(fd);
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), TestListener::large_answer_bytes);
    // The size alone would not notice pieces sent twice or mixed up with other bytes; finding
    // nothing but the one letter rules out foreign bytes in between.
    EXPECT_EQ(large.body.find_first_not_of('x'), std::string::npos);

    // A third request on the same connection would get a spoilt answer if any bytes of the large
    // one were left over.
    send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_answer(fd).body, "ok");
    ::close(fd);
}

// The value 1 selects the bridge's gathering loop in the listener above, and 4 an ordinary runtime
// with four threads. The naming function knows two names, and test names must be unique, so a
// further value needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Threads, BridgeListenerThreads, ::testing::Values(1u, 4u),
    [](const ::testing::TestParamInfo<unsigned>& threads) { return threads.param == 1 ? "OneThread" : "FourThreads"; });

// The real bridge with its own limits under a crowd of idle and stalling local clients: the
// connector's calls still get through, and refusals come at once.
TEST(BridgeListener, IdleAndStallingCrowdNeverShutsOutTheConnector)
{
    BridgeHarness harness;
    auto port = harness.port;
    auto terminal = support::new_uuid_text();
    // The terminal registers before the crowd arrives; its token is used for the poll later on.
    auto token = harness.register_terminal(terminal);
    ASSERT_FALSE(token.empty());

    std::vector<int> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(connect_loopback(port));
    std::vector<int> trickling;
    for (int i = 0; i < 70; ++i)
        trickling.push_back(connect_loopback(port));
    std::atomic<bool> done = false;
    // Sends the same header to all trickling connections, one byte a round, with 20 pauses of 50
    // ms between rounds. At a byte a second the 72 bytes would take over a minute, so no request
    // is complete while the test runs. The pause is cut into short ticks so that the end of the
    // test is noticed within about 50 ms.
    std::thread trickle([&] {
        const std::string header = "POST /v1/ea/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
        for (std::size_t at = 0; at < header.size() && !done; ++at) {
            for (int fd : trickling)
                ::send(fd, header.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int tick = 0; tick < 20 && !done; ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // By now the crowd of 270 connections has had time to be taken in, and the trickling ones have
    // had their second byte, sent after about one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));

    constexpr auto bound = std::chrono::seconds(1);
    // The request may take up to 3 seconds while the check allows one, so a slow answer is
    // reported as slow and its status can still be checked.
    auto timed = [&](const HttpRequest& request) {
        auto started = std::chrono::steady_clock::now();
        auto answer = http(port, request, std::chrono::seconds(3));
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << request.target;
        return answer;
    };
    auto health = timed({"GET", "/v1/health", std::nullopt, std::nullopt, ""});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    // A new terminal with the bootstrap token, so that registering is tried under load as well as
    // the use of an existing session.
    auto registered = timed({"POST", "/v1/ea/register", "Bearer " + std::string(test_bootstrap_token), "application/json",
        BridgeHarness::registration(support::new_uuid_text(), support::new_uuid_text(), "inst-crowd")});
    EXPECT_EQ(registered.status, 200) << registered.body;
    // Nothing is queued for this terminal, and the poll must still come back with 200 inside the
    // bound.
    auto poll = timed({"GET", "/v1/ea/commands/next?requestId=" + support::new_uuid_text(), "Bearer " + token, std::nullopt, ""});
    EXPECT_EQ(poll.status, 200) << poll.body;

    // A header block over the limit is refused as such.
    auto oversize = timed({"GET", "/v1/health?" + std::string(9000, 'q'), std::nullopt, std::nullopt, ""});
    EXPECT_EQ(oversize.status, 431);

    // A bad token is refused from the headers, without waiting for a body that never comes.
    std::string stalled = "POST /v1/ea/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\n"
                          "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"comm";
    auto started = std::chrono::steady_clock::now();
    int fd = connect_loopback(port);
    ::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL);
    std::string received;
    char reply[1024];
    // Reads until the server ends the stream. If it answered but kept the connection open, the
    // loop would sit out the 5 second read timeout and break the bound, so the check below covers
    // the closing as well.
    for (ssize_t n; (n = ::recv(fd, reply, sizeof reply, 0)) > 0;)
        received.append(reply, static_cast<std::size_t>(n));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
    auto answer = parse_answer(received);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"invalid session"})");
    ::close(fd);

    // The thread has to be gone before the sockets are closed, because it still sends to them and
    // a closed descriptor number can be given out again.
    done = true;
    trickle.join();
    for (int c : idle)
        ::close(c);
    for (int c : trickling)
        ::close(c);
}
}
}
