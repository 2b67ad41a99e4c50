#pragma once

#include "window/framework.hpp"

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

// The framework over GTK 3 and WebKitGTK: builds fail when no display can be opened.
window::Framework framework(Options options);

}
