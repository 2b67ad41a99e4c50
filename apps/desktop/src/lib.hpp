#pragma once

// The agent's spine: the process entry, the configuration of the window framework, the set-up
// step that brings the subsystems up in a fixed order, AppState and the tray.

#include "database.hpp"
#include "sources/registry.hpp"
#include "support/resources.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "window/framework.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessarine::connectors::local::bridge {
class BridgeHandle;
}
namespace tessarine::connectors::local::filechannel {
class FileChannelHandle;
}
namespace tessarine::cloud {
struct CloudHandle;
}

namespace tessarine::lib {

inline constexpr std::string_view log_target = "tessarine_desktop_lib";

inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024; // the context is large when the front end is embedded
inline constexpr int failed_to_start_exit_code = 1;
// How long a normal stop waits for a cloud batch in flight to record the service's answer.
inline constexpr std::chrono::seconds cloud_answer_wait {2};
// How long a normal stop waits for the terminal bridge to answer the connector requests under way.
inline constexpr std::chrono::seconds bridge_answer_wait {2};
// How long a start waits for an agent on the same data folder to finish stopping: longer than
// the stop's own bounded waits added up.
inline constexpr std::chrono::seconds stopping_agent_wait {60};

// The one record every window command receives; built once at the end of set-up.
struct AppState {
    database::Pool db;
    std::string environment;
    std::filesystem::path data_dir;
    std::string cloud_api_url;
    std::shared_ptr<cloud::CloudHandle> cloud;
    std::shared_ptr<connectors::local::bridge::BridgeHandle> bridge;
    // Dropping it stops the file channel.
    std::shared_ptr<connectors::local::filechannel::FileChannelHandle> file_channel;
    // The message sources in their fixed order: Telegram, then Discord.
    sources::SourceRegistry sources;
    // The folders the resources are looked for in, in order.
    support::ResourceFolders resource_dir;
    support::TimePoint started_at;
    std::uint16_t local_api_port = 0;
};

struct RunOptions {
    window::Framework framework;
    std::function<Result<window::AppContext, TextError>()> context;
    std::shared_ptr<window::Opener> opener;
};

// Takes the data folder's lock (waiting a bounded time for an agent that is stopping), configures
// the framework and runs its event loop until the tray's "quit" or SIGTERM, then stops the agent
// in order; answers the exit code once stopped, or an error when another agent holds the data
// folder or the application cannot be built. A context that cannot be built, or a data folder that
// cannot be opened or written, ends with the code 101 after its message on standard error.
[[nodiscard]] Result<int, window::FrameworkError> run(RunOptions options);

// The process entry: run, and on an error "Tessarine failed to start: " and the code 1.
int app_main(RunOptions options);

// The set-up step registered with the framework.
[[nodiscard]] Result<void, TextError> setup_app(window::App& app);

// A close request hides the window; where no tray host could bring it back, it is minimised.
void hide_on_close(window::App& app, window::Window& window, window::WindowEvent& event);

void tray_menu_event(window::App& app, std::string_view id);

// Hands every window command to the dispatcher.
void dispatch_window_command(window::App& app, window::Invocation invocation);

}
