/*
 * Drives the Telegram client against the real TDLib shared library and checks its sign-in states,
 * its errors and what reaches standard error. Client calls are coroutines that the test thread
 * blocks on, while sign-in states arrive later on their own, so a successful start is followed by
 * a bounded wait before anything that depends on the state. Sign-in goes no further than the phone
 * number step. Output is read only after the client has closed, so that shutdown messages count
 * too.
 */
#include "sources/registry.hpp"
#include "sources/telegram/client.hpp"

#include "runtime.hpp"
#include "support/fake_source.hpp"
#include "support/database_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tessarine::sources::telegram {
namespace {

using namespace std::chrono_literals;
namespace json = support::json;

// Sends everything written to standard error into a file for the object's life.
class StderrCapture {
public:
    // Works on descriptor 2 instead of a C++ stream, so output that native code writes straight to
    // the descriptor is caught as well.
    explicit StderrCapture(const std::filesystem::path& path) : m_path(path)
    {
        // Text still buffered from before belongs to the old target; without this flush it would
        // end up in the file.
        std::fflush(stderr);
        m_saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so anything written afterwards goes to the original
    // standard error and is missing from the result.
    std::string text()
    {
        restore();
        return testing::read_file(m_path);
    }

private:
    void restore()
    {
        // After text() the destructor gets here a second time; -1 marks the descriptor as already
        // put back.
        if (m_saved < 0)
            return;
        // Must run while descriptor 2 still points at the file, or buffered text would escape the
        // capture.
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::filesystem::path m_path;
    int m_saved = -1;
};

class RealTdlibTest : public testing::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing library is
        // reported once, with the remedy.
        ASSERT_TRUE(std::filesystem::exists(TDLIB_LIBRARY)) << TDLIB_LIBRARY << " is missing: run scripts/setup";
    }

    TelegramConfiguration configuration() const
    {
        TelegramConfiguration config;
        config.enabled = true;
        config.api_id = 94575;
        config.api_hash = "a3406de8d171bb422bb6ddf3bbd800e2";
        config.session_directory = dir() / "telegram" / "default" / "tdlib";
        config.library_path = TDLIB_LIBRARY;
        return config;
    }

    // Looks at the current state before waiting, so one reached before the call counts. States
    // that come and go between two looks can be missed, so wait only for a state the client stays
    // in.
    static bool wait_for(MessageSource& source, AuthorizationKind kind)
    {
        auto reader = source.watch_authorization();
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (reader.borrow_and_update().kind != kind) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            reader.changed_blocking(50ms);
        }
        return true;
    }

    template<typename T>
    T run(boost::asio::awaitable<T> task) { return runtime.block_on(std::move(task)); }

    static json::Value request_of(std::string_view type)
    {
        json::Value request = json::Value::object();
        request.add("@type", type);
        return request;
    }

    // Destroyed before the DatabaseTest base, as a member of the derived class, and after the
    // clients, which are locals of the test bodies.
    runtime::Runtime runtime {2};
};

TEST_F(RealTdlibTest, StartReachesThePhoneNumberStepMirroredInTheRowAndTheEventWithTdlibSilent)
{
    StderrCapture errors(dir() / "stderr.txt");
    auto client = TelegramClient::create(configuration());
    auto sink = std::make_shared<testing::RecordingSink>();
    auto [sender, receiver] = notifications::notification_channel();
    ASSERT_OK(run(initialize_source(pool(), runtime.executor(), sink, client, sender)));
    ASSERT_TRUE(wait_for(*client, AuthorizationKind::WaitingForPhoneNumber));
    EXPECT_EQ(client->runtime_status(), (SourceRuntimeStatus {SourceType::Telegram, true, true, true, true, std::nullopt}));

    auto expected_event = std::pair<std::string, std::string> {"source-authorization-changed",
        R"({"sourceType":"TELEGRAM","state":{"state":"WAITING_FOR_PHONE_NUMBER"}})"};
    // The client's state and the recorded event are separate signals, so the event may still be on
    // its way when wait_for returns. Only the last event is compared; earlier states may have
    // produced others.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto seen = [&] {
        auto events = sink->events();
        return !events.empty() && events.back() == expected_event;
    };
    while (!seen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(seen());
    {
        // Read once without polling: this relies on the row being written by the time the event is
        // seen. The inner scope ends the lease before the requests below.
        auto db = lease();
        EXPECT_EQ(testing::query_text(*db, "SELECT authorization_status FROM source_accounts WHERE id = 'telegram:default'"),
            "WAITING_FOR_PHONE_NUMBER");
    }

    // Start sent two requests, numbered 1 and 2; the next one is 3.
    auto state = run(client->request(request_of("getAuthorizationState")));
    ASSERT_OK(state);
    // TDLib copies "@extra" from a request into its answer, so this shows the number the client
    // assigned. A request added earlier in this test would shift it.
    EXPECT_EQ(*state->find("@extra"), json::Value(3));
    EXPECT_EQ(*state->find("@type"), json::Value("authorizationStateWaitPhoneNumber"));
    // Before sign-in TDLib refuses chats and their history; its error object becomes the Tdlib error.
    auto chats = run(client->request(request_of("getChats")));
    ASSERT_FALSE(chats);
    EXPECT_EQ(chats.error(), SourceError::tdlib(401, "Unauthorized"));
    auto history = request_of("getChatHistory");
    history.add("chat_id", -1001).add("from_message_id", 0).add("offset", 0).add("limit", 100).add("only_local", false);
    auto refused = run(client->request(std::move(history)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SourceError::tdlib(401, "Unauthorized"));

    ASSERT_OK(run(client->close()));
    EXPECT_EQ(errors.text(), "");
}

TEST_F(RealTdlibTest, APhoneNumberThatGetsNoAnswerTimesOutAndNeverReachesALog)
{
    auto config = configuration();
    config.request_timeout_seconds = 2;
    StderrCapture errors(dir() / "stderr.txt");
    auto client = TelegramClient::create(config);
    ASSERT_OK(run(client->start()));
    ASSERT_TRUE(wait_for(*client, AuthorizationKind::WaitingForPhoneNumber));
    auto submitted = run(client->submit_authorization({SourceAuthorizationInput::Kind::PhoneNumber, "+4915199887766"}));
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error(), SourceError::timeout());
    ASSERT_OK(run(client->close()));
    auto written = errors.text();
    // Searched without the leading plus, so the digits are found however they are prefixed. These
    // two checks name the value that was written; the last one demands no output at all.
    EXPECT_EQ(written.find("4915199887766"), std::string::npos);
    EXPECT_EQ(written.find("a3406de8d171bb422bb6ddf3bbd800e2"), std::string::npos);
    EXPECT_EQ(written, "");
}

TEST_F(RealTdlibTest, CloseThenStartRunsAgainOnTheSameFolder)
{
    auto client = TelegramClient::create(configuration());
    ASSERT_OK(run(client->start()));
    ASSERT_TRUE(wait_for(*client, AuthorizationKind::WaitingForPhoneNumber));
    auto first = client->client_id();
    // Must finish before the second start, since both instances use the same session folder.
    ASSERT_OK(run(client->close()));
    EXPECT_EQ(run(client->authorization_state()).kind, AuthorizationKind::Closed);

    ASSERT_OK(run(client->start()));
    ASSERT_TRUE(wait_for(*client, AuthorizationKind::WaitingForPhoneNumber));
    // The same client object now runs a new TDLib instance, which shows in the changed id.
    EXPECT_NE(client->client_id(), first);
    EXPECT_EQ(client->runtime_status().diagnostic, std::nullopt);
    ASSERT_OK(run(client->close()));
}

TEST_F(RealTdlibTest, ALogOutBringsTheSourceBackToThePhoneNumberStepWithANewInstance)
{
    auto client = TelegramClient::create(configuration());
    ASSERT_OK(run(client->start()));
    ASSERT_TRUE(wait_for(*client, AuthorizationKind::WaitingForPhoneNumber));
    auto first = client->client_id();
    ASSERT_OK(run(client->request(request_of("logOut"))));
    // TDLib closes the instance; a new one asks for a phone number again. The states in between
    // may pass faster than this thread looks, so the new instance's id tells them apart.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The first instance was already waiting for a phone number, so checking the state alone could
    // succeed at once. The id is compared first, and the state is asked for only when it has
    // changed.
    while (std::chrono::steady_clock::now() < deadline
        && (client->client_id() == first || run(client->authorization_state()).kind != AuthorizationKind::WaitingForPhoneNumber))
        std::this_thread::sleep_for(10ms);
    // Checked again because the loop also ends when the deadline passes.
    EXPECT_EQ(run(client->authorization_state()).kind, AuthorizationKind::WaitingForPhoneNumber);
    EXPECT_NE(client->client_id(), first);
    EXPECT_TRUE(client->runtime_status().initialized);
    EXPECT_EQ(client->runtime_status().diagnostic, std::nullopt);
    ASSERT_OK(run(client->close()));
}

TEST_F(RealTdlibTest, AWrongLibraryPathNamesThePathAndTheProcessGoesOn)
{
    auto config = configuration();
    config.library_path = dir() / "nowhere" / "libtdjson.so";
    auto client = TelegramClient::create(config);
    auto started = run(client->start());
    ASSERT_FALSE(started);
    // The path appears twice: once from the client's own prefix and once inside the loader's
    // message, whose wording is that of glibc in English.
    EXPECT_EQ(started.error().text(), "native library could not be loaded: " + config.library_path.string() + ": dlopen failed: "
        + config.library_path.string() + ": cannot open shared object file: No such file or directory");
    EXPECT_FALSE(client->runtime_status().transport_ready);
}

}
}
