#pragma once

#include "window/framework.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tessarine::shell::gtk {

struct Options {
    // Lets a WebDriver client drive the window; off unless the program is started for it.
    bool automation = false;
    // The origin of a front-end development server to load the page from instead of the
    // embedded assets, such as "http://127.0.0.1:1420/"; only debug builds honour it.
    std::optional<std::string> development_server;
};

// Has WebKit paint on the CPU where OpenGL is software; call it before any thread starts.
void apply_environment(Options& options);

// Whether OpenGL here can only be software: LIBGL_ALWAYS_SOFTWARE (its value given) is set, or the
// folder of DRM devices holds no render node.
bool opengl_is_software(const std::filesystem::path& dri_folder, const char* always_software);

// The framework over GTK 3 and WebKitGTK: builds fail when no display can be opened.
window::Framework framework(Options options);

}
