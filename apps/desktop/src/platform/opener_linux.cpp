#include "platform/opener.hpp"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tessarine::platform::opener {

namespace {

// Starts xdg-open with an argument vector, so no shell ever reads the address. The child is
// reaped on a thread of its own; xdg-open itself returns once the handler is started.
Result<void, TextError> spawn_xdg_open(const std::string& argument)
{
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
    // The handler it starts gets none of the agent's own files and sockets.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int status = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0)
        return fail(TextError {std::string("failed to start xdg-open: ") + std::strerror(status)});
    std::thread([pid] {
        int ignored = 0;
        waitpid(pid, &ignored, 0);
    }).detach();
    return {};
}

bool starts_with_scheme(std::string_view url, std::string_view scheme)
{
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

}

bool is_openable_url(std::string_view url)
{
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
        if (starts_with_scheme(url, scheme))
            return url.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
    return false;
}

Result<void, TextError> open_url(std::string_view url)
{
    if (!is_openable_url(url))
        return fail(TextError {"only http, https, mailto and tel addresses can be opened"});
    return spawn_xdg_open(std::string(url));
}

Result<void, TextError> reveal_item_in_dir(std::string_view path)
{
    std::filesystem::path item(path);
    if (!item.is_absolute())
        return fail(TextError {"the path to reveal must be absolute"});
    std::error_code ec;
    if (!std::filesystem::exists(item, ec))
        return fail(TextError {"the path to reveal does not exist"});
    auto folder = std::filesystem::is_directory(item, ec) ? item : item.parent_path();
    return spawn_xdg_open(folder.string());
}

}
