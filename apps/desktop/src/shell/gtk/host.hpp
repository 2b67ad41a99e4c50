#pragma once

#include "window/framework.hpp"

#include <filesystem>
#include <optional>

namespace tessarine::shell::gtk {

struct Options {
    // When set, the host runs its own check of the window once the page has loaded (used by the
    // window tests only) and writes what it saw, with a snapshot, into this folder.
    std::optional<std::filesystem::path> self_test_dir;
};

// The framework over GTK 3 and WebKitGTK: builds fail when no display can be opened.
window::Framework framework(Options options);

}
