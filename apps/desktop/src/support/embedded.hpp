#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessarine::embedded {

// A file compiled into the program: its path relative to the folder it was embedded from.
// A compressed file holds Brotli data and keeps the size it has once decompressed.
struct File {
    std::string_view path;
    std::string_view data;
    bool compressed = false;
    std::size_t raw_size = 0;
};

// Defined by the build from apps/desktop/migrations/*.sql, in file-name order.
std::span<const File> migrations();

}
