#pragma once
// A terminal in a temporary folder, the packaged connector in a temporary resource folder and a
// database with the agent's device row: what installation needs.
#include "connectors/local/provisioning/provisioning.hpp"
#include "support/database_fixture.hpp"
#include "support/sqlite.hpp"

namespace tessarine::testing {

namespace fs = std::filesystem;

struct FakeTerminal {
    fs::path executable;
    fs::path data;

    // A portable terminal: MQL5 beside terminal64.exe.
    static FakeTerminal portable(const fs::path& folder, const std::string& mql = "MQL5", const std::string& exe = "terminal64.exe")
    {
        fs::create_directories(folder / mql);
        write_file(folder / exe, "MZ");
        return {folder / exe, folder};
    }

    connectors::local::provisioning::TerminalActionRequest request(std::optional<std::string> platform = std::nullopt) const
    {
        return {executable.string(), data.string(), "Demo terminal", true, std::move(platform)};
    }
};

// The resource folder with copies of the connector files that ship with the agent.
inline fs::path copy_resources(const fs::path& to)
{
    for (const char* folder : {"mt5", "mt4"}) {
        fs::create_directories(to / folder);
        for (const auto& entry : fs::directory_iterator(source_dir() / "apps/desktop/resources" / folder))
            if (entry.path().extension() == ".mq5" || entry.path().extension() == ".mq4")
                fs::copy_file(entry.path(), to / folder / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    return to;
}

inline void insert_device(database::Connection& db)
{
    auto done = support::sqlite::execute(db, "INSERT INTO devices (id, public_key, created_at) VALUES ('dev_0123456789abcdef', 'key', ?)",
        std::string("2026-01-01T00:00:00+00:00"));
    EXPECT_TRUE(done.has_value());
}

}
