#pragma once

// Telegram clients over the stand-in TDLib library, which plays a script the test writes.

#include "runtime.hpp"
#include "sources/telegram/client.hpp"
#include "support/json.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::testing {

// {"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationState<name>"}}
inline std::string auth_update(std::string_view name, std::string_view extra = "")
{
    return R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationState)" + std::string(name) + "\""
        + std::string(extra) + "}}";
}

// The exchange of a first start: TDLib wants parameters, then a phone number.
inline std::string start_rules()
{
    return R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitTdlibParameters"},"once":true},)"
           R"({"on":{"@type":"setTdlibParameters"},"updates":[)" + auth_update("WaitPhoneNumber") + R"(],"reply":{"@type":"ok"}})";
}

class TelegramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("FAKE_TDJSON_LOG", (dir / "requests.log").c_str(), 1);
        setenv("FAKE_TDJSON_INBOX", (dir / "inbox").c_str(), 1);
    }

    void script(const std::string& rules, const std::string& on_create = "[]")
    {
        write_file(dir / "script.json", R"({"on_create":)" + on_create + R"(,"rules":[)" + rules + "]}");
        setenv("FAKE_TDJSON_SCRIPT", (dir / "script.json").c_str(), 1);
    }

    sources::telegram::TelegramConfiguration configuration() const
    {
        sources::telegram::TelegramConfiguration config;
        config.enabled = true;
        config.api_id = 12345;
        config.api_hash = "0123456789abcdef";
        config.session_directory = dir / "data" / "telegram" / "default" / "tdlib";
        config.library_path = FAKE_TDJSON_LIBRARY;
        return config;
    }

    std::shared_ptr<sources::telegram::TelegramClient> client(std::optional<sources::telegram::TelegramConfiguration> config = std::nullopt)
    {
        auto made = sources::telegram::TelegramClient::create(config ? *config : configuration());
        m_clients.push_back(made);
        return made;
    }

    void TearDown() override
    {
        for (auto& made : m_clients)
            (void)runtime.block_on(made->close());
    }

    // Lets go of every client made here (a test's own handles must be gone too).
    void release_clients() { m_clients.clear(); }

    template<typename T>
    T run(boost::asio::awaitable<T> task) { return runtime.block_on(std::move(task)); }

    // Every request the stand-in received, in order, with the client id it was sent to.
    std::vector<std::pair<int, support::json::Value>> requests() const
    {
        std::vector<std::pair<int, support::json::Value>> seen;
        std::istringstream lines(read_file(dir / "requests.log"));
        std::string line;
        while (std::getline(lines, line)) {
            auto tab = line.find('\t');
            if (tab == std::string::npos || line.starts_with("execute"))
                continue;
            if (auto parsed = support::json::parse(line.substr(tab + 1)))
                seen.emplace_back(std::stoi(line.substr(0, tab)), std::move(*parsed));
        }
        return seen;
    }

    std::vector<std::string> request_types() const
    {
        std::vector<std::string> types;
        for (const auto& [client_id, request] : requests())
            types.push_back(request.find("@type")->as_string());
        return types;
    }

    // Delivers objects to the newest client as if TDLib had sent them. The fake takes the inbox file
    // whole and then removes it, so a delivery waits until the one before it was taken: replacing
    // the file would lose the objects the fake had not read yet.
    void deliver(const std::vector<std::string>& lines) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::filesystem::exists(dir / "inbox")) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the fake TDLib took no delivery for 10 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        write_file(dir / "inbox.tmp", text);
        std::filesystem::rename(dir / "inbox.tmp", dir / "inbox");
    }

    // Waits up to ten seconds for the source's state to reach the kind.
    static bool wait_for(sources::MessageSource& source, sources::AuthorizationKind kind)
    {
        auto reader = source.watch_authorization();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reader.borrow_and_update().kind != kind) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            reader.changed_blocking(std::chrono::milliseconds(50));
        }
        return true;
    }

    TempDir dir;
    runtime::Runtime runtime {2};

private:
    std::vector<std::shared_ptr<sources::telegram::TelegramClient>> m_clients;
};

}
