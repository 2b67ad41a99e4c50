#pragma once

#include <span>
#include <string_view>

namespace tessarine::embedded {

// A file compiled into the program: its path relative to the folder it was embedded from.
struct File {
    std::string_view path;
    std::string_view data;
};

// Defined by the build from apps/desktop/migrations/*.sql, in file-name order.
std::span<const File> migrations();

}
