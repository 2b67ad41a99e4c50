// Discovery over fake Wine prefixes, seen through connector status as the window sees it.
#include "connectors/local/provisioning/fake_wine.hpp"

#include "connectors/local/provisioning/provisioning.hpp"
#include "support/database_fixture.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// Lays out fake Wine prefixes on disk and checks which terminals discovery reports for them,
// either by calling the discovery functions directly or through connection_status_blocking with
// the test database. Each fixture test builds its executables, registry entries and data folders
// before querying. The fixture's status() keeps only records whose data path lies under home or
// elsewhere, so a prefix laid anywhere else would go unnoticed. The last test needs neither prefix
// nor database and checks text decoding and file name rules alone.
extern char** environ;

namespace tessarine::testing::discovery_test {
namespace {

using namespace connectors::local;
namespace platform = connectors::local::platform;
using namespace connectors::local::provisioning;
using platform::Mt4Platform;
using platform::Mt5Platform;

// Four backslashes here become two in the string, which is how a Wine registry file writes one
// separator in a key. The trailing pair lets a key name be appended directly.
constexpr std::string_view uninstall = "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\";

class DiscoveryTest : public DatabaseTest {
protected:
    // The records of this test's folders only, so that terminals of the machine itself do not count.
    std::vector<DiscoveredTerminal> status(const platform::PlatformDescriptor& descriptor, std::optional<std::string> custom = std::nullopt)
    {
        auto result = connection_status_blocking(descriptor, custom, pool());
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        std::vector<DiscoveredTerminal> mine;
        // A failed query has already been recorded above and yields an empty vector here, so
        // callers get no records instead of a crash. value_or returns a copy that lives as long as
        // the loop, so its elements may be moved out.
        for (auto& t : result.value_or(std::vector<DiscoveredTerminal> {}))
            if (t.data_path.starts_with(home.path().string()) || t.data_path.starts_with(elsewhere.path().string()))
                mine.push_back(std::move(t));
        return mine;
    }

    FakeHome home;
    // Lies outside the fake home, so a prefix here stays unseen until something else, such as a
    // running process, names it.
    TempDir elsewhere;
};

TEST_F(DiscoveryTest, StandardInstallGivesOneRecordWithItsRealCase)
{
    auto prefix = home.prefix(".wine");
    auto exe = prefix.add_executable("Program Files/MetaTrader 5/terminal64.exe");
    // Both values lead to the same folder: InstallLocation names it, and DisplayIcon names the
    // executable in quotes with an icon index behind it.
    prefix.add_uninstall("system.reg", std::string(uninstall) + "MetaTrader 5 Demo Broker",
        "\"DisplayName\"=\"MetaTrader 5 Demo Broker\"\n\"InstallLocation\"=\"C:\\\\Program Files\\\\MetaTrader 5\"\n"
        "\"DisplayIcon\"=\"\\\"C:\\\\Program Files\\\\MetaTrader 5\\\\terminal64.exe\\\",0\"\n");
    // origin.txt in another case than the folder, with a line end, as UTF-16LE.
    auto data = prefix.add_data_folder("D0E8209F77C8CF37AD8BF550E51FF075", "c:\\program files\\METATRADER 5\r\n");
    // Installed but never started: no data folder names it.
    prefix.add_executable("Program Files/MetaTrader 5 Second/terminal64.exe");
    // A data folder left behind by an uninstalled terminal, and one whose origin.txt is not text.
    prefix.add_data_folder("LEFTOVER", "C:\\Program Files\\Gone");
    auto broken = prefix.roaming() / "MetaQuotes/Terminal/BROKEN";
    fs::create_directories(broken / "MQL5");
    // The byte FF cannot occur in UTF-8 and no UTF-16 mark opens the file, so the text is refused.
    // The rest names the second install, so a reader that merely dropped the bad byte would
    // produce an extra record.
    write_file(broken / "origin.txt", "C:\\Program Files\\MetaTrader 5 Second\xFF");
    // A 32-bit MetaTrader 4 entry is not a MetaTrader 5 terminal.
    prefix.add_executable("Program Files (x86)/MetaTrader 4/terminal.exe");
    // The key is written out in full because Wow6432Node sits between Software and Microsoft,
    // where the shared constant has no room for it.
    prefix.add_uninstall("system.reg", "Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\MetaTrader 4",
        "\"DisplayName\"=\"MetaTrader 4\"\n\"InstallLocation\"=\"C:\\\\Program Files (x86)\\\\MetaTrader 4\"\n");

    // Discovery itself reaches the one folder by several roads; the first has the found case.
    auto candidates = discover_terminal_installations(Mt5Platform::instance());
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), (TerminalCandidate {"MetaTrader 5", exe, data, false}));

    auto records = status(Mt5Platform::instance());
    // The several roads to one folder merge into one record, and the never-started, leftover,
    // unreadable and MetaTrader 4 entries add none.
    ASSERT_EQ(records.size(), 1u);
    const auto& t = records[0];
    EXPECT_EQ(t.executable_path, exe.string());
    EXPECT_EQ(t.data_path, data.string());
    // The name is that of the install folder, not the registry's DisplayName, "MetaTrader 5 Demo
    // Broker".
    EXPECT_EQ(t.display_name, "MetaTrader 5");
    EXPECT_FALSE(t.portable);
    EXPECT_FALSE(t.running);
    EXPECT_EQ(t.health, TerminalHealth::NotInstalled);
    EXPECT_EQ(t.wizard_step, "DISCOVERED");
    // The id depends on the data path's text alone, so the same folder keeps its id from one query
    // to the next.
    EXPECT_EQ(t.discovery_id, sha256_hex(data.string()));
    EXPECT_THAT(t.planned_files, ::testing::ElementsAre((data / "MQL5/Experts/Mirelock/Corvalent.mq5").string(),
                                    (data / "MQL5/Files/Mirelock/provisioning.txt").string()));
    // Compares the whole text, so member order and the explicit nulls for absent values are part
    // of what is checked.
    EXPECT_EQ(to_json(t),
        R"({"platform":"MT5_LOCAL","platformName":"MetaTrader 5","connectorAvailable":true,"discoveryId":")" + t.discovery_id
            + R"(","displayName":"MetaTrader 5","executablePath":")" + exe.string() + R"(","dataPath":")" + data.string()
            + R"(","portable":false,"running":false,"accountHint":null,"existingConnectorVersion":null,"existingConnectorHash":null,)"
            + R"("installationId":null,"health":"NOT_INSTALLED","wizardStep":"DISCOVERED","plannedFiles":[")"
            + t.planned_files[0] + R"(",")" + t.planned_files[1] + R"("],"reconnecting":false})");

    // MetaTrader 4 discovery sees only its own terminal, which was never started either.
    EXPECT_TRUE(status(Mt4Platform::instance()).empty());
}

TEST_F(DiscoveryTest, PortableTerminalsAndARunningStandIn)
{
    auto prefix = home.prefix("mt4-prefix");
    auto mt4 = prefix.add_executable("Program Files (x86)/Broker MT4/terminal.exe");
    // MQL4 beside the executable makes the program folder its own data folder, without any
    // origin.txt. The folder name under Charts comes back as account_hint below.
    fs::create_directories(mt4.parent_path() / "MQL4/Profiles/Charts/Default");

    // A portable MetaTrader 5 in a prefix that only its running process names.
    FakePrefix hidden(elsewhere.path() / "hidden");
    auto mt5 = hidden.add_executable("Apps/Trader Café/terminal64.exe");
    fs::create_directories(mt5.parent_path() / "MQL5");

    auto portable = status(Mt4Platform::instance());
    ASSERT_EQ(portable.size(), 1u);
    EXPECT_EQ(portable[0].executable_path, mt4.string());
    EXPECT_EQ(portable[0].data_path, mt4.parent_path().string());
    EXPECT_TRUE(portable[0].portable);
    EXPECT_EQ(portable[0].display_name, "Broker MT4");
    EXPECT_EQ(portable[0].account_hint, "Default");
    EXPECT_TRUE(status(Mt5Platform::instance()).empty());

    // The command line spells the path in another case, yet the record must carry the spelling
    // found on disk. The object has to stay in scope until the last check that expects a running
    // terminal.
    StandInProcess running(mt5, "C:\\APPS\\trader café\\TERMINAL64.EXE", hidden.root());
    auto found = status(Mt5Platform::instance());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].executable_path, mt5.string());
    EXPECT_EQ(found[0].display_name, "Trader Café");
    EXPECT_TRUE(found[0].portable);
    EXPECT_TRUE(found[0].running);
    // The same executable is running for MetaTrader 4 discovery too, but that platform looks only at its own.
    EXPECT_FALSE(status(Mt4Platform::instance())[0].running);
}

TEST_F(DiscoveryTest, ChosenPaths)
{
    auto prefix = home.prefix(".wine");
    auto installed = prefix.add_executable("Program Files/MetaTrader 5/terminal64.exe");
    auto data = prefix.add_data_folder("ABC", "C:\\Program Files\\MetaTrader 5");
    auto portable = prefix.add_executable("Program Files/Portable MT5/terminal64.exe");
    fs::create_directories(portable.parent_path() / "MQL5");

    auto from_data = installation_of_data_folder(Mt5Platform::instance(), data.string());
    ASSERT_OK(from_data);
    EXPECT_EQ(*from_data, (TerminalCandidate {"MetaTrader 5", installed, data, false}));
    // Here the executable itself is passed, not its folder; that is accepted because MQL5 lies
    // beside it.
    auto from_portable = installation_of_data_folder(Mt5Platform::instance(), portable.string());
    ASSERT_OK(from_portable);
    EXPECT_TRUE(from_portable->portable);

    // The first path is a real executable, but its data folder is elsewhere and no MQL5 lies
    // beside it, so it is refused like a folder without a terminal, an empty path and a missing
    // one.
    for (const auto& bad : {installed.string(), prefix.c("Program Files").string(), std::string(), (elsewhere / "nothing").string()}) {
        auto refused = installation_of_data_folder(Mt5Platform::instance(), bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), ProvisioningError::invalid_installation());
    }
    // Through connector status: a blank custom path is ignored, a bad one fails the platform.
    EXPECT_EQ(status(Mt5Platform::instance(), "   ").size(), 2u);
    // Called directly because status() would record the expected failure as a test error.
    auto failed = connection_status_blocking(Mt5Platform::instance(), installed.string(), pool());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the selected path is not a valid MetaTrader installation or data folder");
}

TEST(TerminalFiles, TextFilesNamesAndArchitectures)
{
    TempDir dir;
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    };
    // The lengths are explicit because a string built from a plain literal stops at its first zero
    // byte. The literals are split after \x00 because a hex escape takes every hex digit that
    // follows: "\x00B" would be the single byte 0B.
    const Case cases[] = {
        {utf16le("C:\\Caf\xC3\xA9"), "C:\\Caf\xC3\xA9"},
        {std::string("\xFE\xFF\x00" "A\x00" "B", 6), "AB"},
        {std::string("\xFF\xFE" "A\x00" "B", 5), "A"},                 // a last odd byte is ignored
        {std::string("\xFF\xFE\x3D\xD8" "A\x00", 6), std::nullopt},   // unpaired surrogate
        {"\xEF\xBB\xBFplain", "\xEF\xBB\xBFplain"},                    // a UTF-8 mark stays
        {"bad \xC3", std::nullopt},
        {"", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto file = dir / ("f" + std::to_string(n++));
        write_file(file, c.bytes);
        auto read = read_text_file(file);
        // n was already raised when the file was named, so a failure in the first case, file f0,
        // prints 1.
        EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.text) << n;
    }
    // A missing file is a failure, unlike the empty file above, which reads as empty text.
    EXPECT_FALSE(read_text_file(dir / "missing"));

    EXPECT_TRUE(is_platform_executable(Mt4Platform::instance(), "/x/TERMINAL.EXE"));
    EXPECT_FALSE(is_platform_executable(Mt5Platform::instance(), "/x/terminal.exe"));
    EXPECT_FALSE(is_platform_executable(Mt5Platform::instance(), "/x/terminal64.exe.bak"));
    // The whole name has to match: a shortened name fails here just as the longer .bak name does
    // above.
    EXPECT_FALSE(terminal_name_matches("terminal64.ex", "terminal64.exe"));
    EXPECT_EQ(architecture_of("/X/TERMINAL64.EXE"), "x64");
    EXPECT_EQ(architecture_of("/X/terminal.exe"), "x86");
    // A path without a file name falls back to x86.
    EXPECT_EQ(architecture_of("/"), "x86");
}

}
}
