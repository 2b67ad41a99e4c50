// migrate: applies the embedded database migrations to one database file without starting the
// agent. The path is the first argument, else DATABASE_PATH (an empty value included), else
// "agent.db" in the working folder.

#include "database.hpp"
#include "support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessarine::migrate {

namespace fs = std::filesystem;

std::string choose_path(int argc, char** argv)
{
    if (argc > 1)
        return argv[1];
    if (const char* value = std::getenv("DATABASE_PATH"))
        return value;
    return "agent.db";
}

// Answers the canonical path of the migrated file.
Result<fs::path, TextError> run(const std::string& path)
{
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(TextError {"could not create the folder " + parent.string() + ": " + ec.message()});
    }

    auto pool = database::connect(path);
    if (!pool)
        return std::unexpected(TextError {pool.error().text()});
    // The repair of the ledger that an upgrade needs is done before the file is, and every
    // connection is closed.
    auto repaired = pool->repaired();
    pool->close();
    if (!repaired)
        return std::unexpected(TextError {repaired.error().text()});

    fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec)
        return std::unexpected(TextError {"could not resolve the path \"" + path + "\": " + ec.message()});
    return canonical;
}

int main(int argc, char** argv)
{
    // The tool has no log output; the database module's warnings go nowhere.
    log::set_sink([](std::string_view) {});
    auto done = run(choose_path(argc, argv));
    if (!done) {
        std::fprintf(stderr, "Error: %s\n", done.error().text().c_str());
        return 1;
    }
    std::printf("All pending migrations were applied to %s\n", done->c_str());
    return 0;
}

}

int main(int argc, char** argv) { return tessarine::migrate::main(argc, argv); }
