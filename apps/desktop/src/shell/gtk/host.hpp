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
    // Whether WebKit composites the page through OpenGL, its default. Where OpenGL is itself
    // software (llvmpipe), drawing without it repaints the Signals search in about half the time
    // (93 against 164 ms a keystroke) but scrolls a long list slower (54 against 30 ms a frame),
    // and WebKit's WebDriver screenshots then stop answering: it stays on unless turned off.
    bool compositing = true;
};

// The settings a user may give through the environment: TESSARINE_WINDOW_COMPOSITING=off.
void apply_environment(Options& options);

// The framework over GTK 3 and WebKitGTK: builds fail when no display can be opened.
window::Framework framework(Options options);

}
