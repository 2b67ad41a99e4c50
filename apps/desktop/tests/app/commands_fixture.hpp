#pragma once

// The window commands called as the page calls them: a command name and its arguments as JSON
// text, handed to the dispatcher on an agent state built over a fresh database, the two message
// sources faked and the bridge status held as the bridge task would hold it.

#include "app/dispatch.hpp"
#include "cloud/status.hpp"
#include "connectors/local/bridge/server.hpp"
#include "lib.hpp"
#include "runtime.hpp"

#include "support/database_fixture.hpp"
#include "support/fake_source.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace tessarine::testing {

// An application handle with nothing but the state store, for the dispatcher.
class CommandApp final : public window::App {
public:
    window::Window* get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
    Result<void, window::FrameworkError> create_tray(std::vector<window::MenuItem>, window::TrayMenuHandler, bool) override { return {}; }
    bool tray_host_present() override { return false; }
    void emit(std::string_view, std::string) override {}
    void post(std::function<void()> task) override { task(); }
};

using Reply = Result<std::string, std::string>;

// A reply as one text, so that a comparison shows both sides whole.
inline std::string shown(const Reply& reply)
{
    return reply ? "answer " + *reply : "failure " + reply.error();
}
inline std::string answer(std::string json) { return "answer " + std::move(json); }
inline std::string failure(std::string text) { return "failure " + std::move(text); }

class CommandsTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        telegram = std::make_shared<FakeSource>(sources::SourceType::Telegram, true);
        discord = std::make_shared<FakeSource>(sources::SourceType::Discord, true);
        // The account rows that the source start-up creates.
        exec_sql(*lease(), "INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at) VALUES "
                           "('telegram:default', 'TELEGRAM', '/s/t', 'UNINITIALIZED', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00'), "
                           "('discord:default', 'DISCORD', '/s/d', 'UNINITIALIZED', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00')");
        bridge_status = std::make_shared<connectors::local::bridge::SharedStatus>();
        cloud = cloud::make_handle().first;
        auto state = std::make_shared<lib::AppState>(lib::AppState {
            .db = pool(),
            .environment = "development",
            .data_dir = dir(),
            .cloud_api_url = {},
            .cloud = cloud,
            .bridge = std::make_shared<connectors::local::bridge::BridgeHandle>(bridge_status, nullptr, pool()),
            .sources = sources::SourceRegistry({telegram, discord}),
            .resource_dir = {},
            .started_at = started_at,
            .local_api_port = 0,
        });
        m_app.manage(m_runtime);
        m_app.manage(std::move(state));
    }

    void TearDown() override { m_runtime->stop(); }

    // Calls the command and waits (generously: other builds share the machine) for its reply.
    Reply call(std::string command, std::string args_json = "null")
    {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto reply = promise->get_future();
        window::Invocation invocation {command, std::move(args_json), [promise](Reply r) { promise->set_value(std::move(r)); }};
        if (!app::invoke_dispatch(m_app, invocation))
            return std::unexpected("no such command: " + command);
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::unexpected(std::string("(no reply)"));
        return reply.get();
    }
    // The call's reply as text.
    std::string run(std::string command, std::string request_json)
    {
        return shown(call(std::move(command), R"({"request":)" + request_json + "}"));
    }
    std::string run(std::string command) { return shown(call(std::move(command))); }

    std::optional<std::int64_t> count(std::string_view sql) { return query_int(*lease(), sql); }
    std::optional<std::string> text(std::string_view sql) { return query_text(*lease(), sql); }

    // 2026-03-01T09:30:00.250Z
    const support::TimePoint started_at = support::TimePoint(std::chrono::milliseconds(1'772'357'400'250));
    std::shared_ptr<FakeSource> telegram;
    std::shared_ptr<FakeSource> discord;
    std::shared_ptr<connectors::local::bridge::SharedStatus> bridge_status;
    std::shared_ptr<cloud::CloudHandle> cloud;

private:
    std::shared_ptr<runtime::Runtime> m_runtime = std::make_shared<runtime::Runtime>(2);
    CommandApp m_app;
};

}
