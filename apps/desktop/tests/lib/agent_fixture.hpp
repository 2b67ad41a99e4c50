#pragma once

// The agent started on the headless window framework, for tests that drive it as the page would.

#include "lib.hpp"
#include "window/headless.hpp"

#include "support/test_support.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

namespace tessarine::lib::testing_support {

using window::headless::HeadlessApp;
using window::headless::HeadlessApplication;

inline constexpr std::array<embedded::File, 1> page {{{"index.html", "<title>Tessarine</title>"}}};

inline Result<window::AppContext, TextError> test_context()
{
    window::AppContext context;
    context.product_name = "Tessarine";
    context.identifier = "com.mirelock.agent";
    context.windows.push_back({.label = "main", .title = "Tessarine", .entry = "index.html", .width = 1200, .height = 760});
    context.assets = page;
    return context;
}

struct Outcome {
    int code = -1;
    std::string errors;
};

// Runs the agent's start-up on the headless framework, then the script on the main thread. The
// script ends the run (normally through the tray's "quit"); a script that does not ends it with -2.
inline Outcome run_headless(window::headless::Options options, std::function<void(HeadlessApp&)> script,
    std::function<Result<window::AppContext, TextError>()> context = test_context)
{
    std::ostringstream errors;
    options.errors = &errors;
    auto base = window::headless::framework(options, nullptr);
    window::Framework framework = [&](window::Builder builder, window::AppContext built)
        -> Result<std::unique_ptr<window::Application>, window::FrameworkError> {
        TRY_ASSIGN(auto application, base(std::move(builder), std::move(built)));
        auto* headless = static_cast<HeadlessApplication*>(application.get());
        headless->app().post([headless, script] {
            script(headless->app());
            headless->app().exit(-2);
        });
        return application;
    };
    auto code = run(RunOptions {framework, std::move(context), nullptr});
    return {code ? *code : -1, errors.str()};
}

class LibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        // Protected storage keeps its key under the configuration folder: never the real one.
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        for (const char* name : {"AGENT_ENV", "LOG_LEVEL", "TELEGRAM_ENABLED", "DISCORD_ENABLED", "DISCORD_AUTH_MODE"})
            unsetenv(name);
        setenv("LOCAL_API_PORT", std::to_string(port).c_str(), 1);
    }
    std::uint16_t port = testing::free_port();
    std::filesystem::path data_dir() const { return dir.path() / "com.mirelock.agent"; }
    testing::TempDir dir;
};


}
