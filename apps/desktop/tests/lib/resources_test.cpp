// Where the agent looks for its resources, and what it says when one is in none of those folders.
#include "platform/paths.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;
using platform::paths::resource_search_path;

TEST(ResourceFolders, BesideTheProgramThenItsInstallationThenTheConfiguredFolderUnlessOverridden)
{
    struct Case {
        const char* name;
        std::optional<fs::path> override_folder;
        fs::path executable;
        std::vector<fs::path> expected;
    };
    const fs::path configured = "/src/apps/desktop/resources";
    const Case cases[] = {
        {"installed", std::nullopt, "/opt/tessarine/bin/tessarine_desktop",
            {"/opt/tessarine/bin/resources", "/opt/tessarine/share/tessarine", configured}},
        {"build folder elsewhere", std::nullopt, "/tmp/build/apps/desktop/tessarine_desktop",
            {"/tmp/build/apps/desktop/resources", "/tmp/build/apps/share/tessarine", configured}},
        {"overridden", fs::path("/srv/resources"), "/opt/tessarine/bin/tessarine_desktop", {"/srv/resources"}},
        {"program unknown", std::nullopt, "", {configured}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resource_search_path(c.override_folder, c.executable, configured), c.expected) << c.name;
}

TEST(ResourceFolders, AResourceComesFromTheFirstFolderHoldingItOrNamesEveryFolder)
{
    TempDir dir;
    write_file(dir / "second/mt5/Corvalent.mq5", "second");
    write_file(dir / "third/mt5/Corvalent.mq5", "third");
    support::ResourceFolders folders({dir / "first", dir / "second", dir / "third"});
    auto found = folders.find("mt5/Corvalent.mq5");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(read_file(*found), "second");
    EXPECT_EQ(folders.folder_holding("mt5/Corvalent.mq5"), dir / "second");

    auto missing = folders.find("tdlib/libtdjson.so");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "tdlib/libtdjson.so was not found in " + (dir / "first").string() + ", " + (dir / "second").string()
            + " or " + (dir / "third").string());
    // Without the library anywhere, its path still names a folder, so the loader's error does too.
    EXPECT_EQ(folders.folder_holding("tdlib/libtdjson.so"), dir / "first");
}

}
}
