#include "lib.hpp"
#include "runtime.hpp"
#include "shell/context.hpp"
#include "shell/gtk/host.hpp"
#include "window/system_opener.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace tessarine;
    runtime::tune_allocator();
    shell::gtk::Options host_options;
    // WebDriver clients may drive the window only when the program is started for it.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation")
            host_options.automation = true;
    // Front-end development: a debug build shows the page from the development server, so the
    // front end reloads without rebuilding the agent.
    if (const char* dev = std::getenv("TESSARINE_UI_DEV_SERVER"); dev && std::string_view(dev) == "1")
        host_options.development_server = "http://127.0.0.1:1420/";
    int code = lib::app_main(lib::RunOptions {
        .framework = shell::gtk::framework(std::move(host_options)),
        .context = shell::app_context,
        .opener = std::make_shared<window::SystemOpener>(),
    });
    // Background tasks end with the process: nothing is awaited on the way out.
    std::fflush(nullptr);
    std::_Exit(code);
}
