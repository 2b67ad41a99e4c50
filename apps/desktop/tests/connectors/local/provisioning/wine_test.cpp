// The Wine layer against files laid out as Wine writes them.
#include "connectors/local/provisioning/fake_wine.hpp"

#include "connectors/local/provisioning/provisioning.hpp"
#include "platform/wine.hpp"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace tessarine::testing::wine_test {
namespace {

namespace wine = platform::wine;

// Exercises the Wine layer piece by piece: parsing registry text, translating paths, finding
// prefixes, listing processes and starting programs. Nothing here runs real Wine; prefixes and the
// process tree are temporary folders, and a recording program takes the place of wine and notes
// how it was called. The later tests build on the earlier ideas, since starting a terminal needs
// the prefix that contains it. Some tests change WINEPREFIX or PATH, which are shared by the whole
// process, so they cannot run in parallel threads.
TEST(WineRegistry, ReadsKeysValuesAndEscapesAsWineWritesThem)
{
    // Four backslashes in this literal are two in the registry text and one in the parsed name.
    // The value of Blob continues on a second line after its trailing backslash, and the last line
    // ends in CRLF, whose carriage return must not end up in "Other".
    auto file = wine::RegistryFile::parse(
        "WINE REGISTRY Version 2\n"
        ";; All keys relative to \\\\Machine\n"
        "#arch=win64\n"
        "\n"
        "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\MetaTrader 5 Broker] 1700000000\n"
        "#time=1d9f0e5a3b2c100\n"
        "@=\"default\"\n"
        "\"DisplayName\"=\"MetaTrader 5 \\\"Broker\\\" \\x00e9\\x4e2d\"\n"
        "\"DisplayIcon\"=str(2):\"C:\\\\Program Files\\\\MT5\\\\terminal64.exe,0\"\n"
        "\"EstimatedSize\"=dword:00001000\n"
        "\"Blob\"=hex:01,02,\\\n"
        "  03,04\n"
        "\"Pair\"=\"\\xd83d\\xde00\"\n"
        "\"Lone\"=\"a\\xd83db\"\n"
        "garbage line that means nothing\n"
        "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Other\\\\Deeper] 1700000000\n"
        "\"DisplayName\"=\"Other\"\r\n");

    // Written in a different case from the file, so the lookups succeed only if key names are
    // compared without regard to case.
    constexpr std::string_view key = "software\\microsoft\\windows\\currentversion\\uninstall\\METATRADER 5 broker";
    struct Case {
        std::string_view name;
        std::optional<std::string> expected;
    };
    // Escapes come out as UTF-8: x00e9 gives C3 A9, and the pair xd83d xde00 gives U+1F600, or F0
    // 9F 98 80. An escape takes exactly four hex digits, so in "a\xd83db" the final b is a plain
    // letter. The expected literal is split before "b" because C++ would otherwise read it as part
    // of the hex escape.
    const Case cases[] = {
        {"DisplayName", "MetaTrader 5 \"Broker\" \xC3\xA9\xE4\xB8\xAD"},
        {"displayicon", "C:\\Program Files\\MT5\\terminal64.exe,0"},
        {"EstimatedSize", std::nullopt}, // not a string
        {"Blob", std::nullopt},
        {"Pair", "\xF0\x9F\x98\x80"},    // a surrogate pair becomes one character
        {"Lone", "a\xEF\xBF\xBD" "b"},   // an unpaired half becomes U+FFFD
        {"Missing", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file.string_value(key, c.name), c.expected) << c.name;

    // The child comes back in the case stored in the file, without the number that follows the
    // bracket.
    EXPECT_THAT(file.subkeys("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
        ::testing::ElementsAre("MetaTrader 5 Broker"));
    // A key that only exists through a deeper one is still listed once.
    EXPECT_THAT(file.subkeys("Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"), ::testing::ElementsAre("Other"));
    EXPECT_EQ(file.string_value("Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other\\Deeper", "DisplayName"),
        "Other");
}

TEST(WinePaths, TranslateBothWaysKeepingTheCaseFoundOnDisk)
{
    FakeHome home;
    auto prefix = home.prefix(".wine");
    fs::create_directories(prefix.c("Program Files/MetaTrader 5/Données"));
    auto exe = prefix.add_executable("Program Files/MetaTrader 5/terminal64.exe");

    struct Case {
        std::string windows;
        std::optional<fs::path> unix_path;
    };
    // The expected paths carry the case on disk, not the case asked for. A trailing slash is
    // dropped and ".." is resolved. In "DONNéES" the ASCII letters change case while é stays as it
    // is, so the match needs ASCII folding alone.
    const Case cases[] = {
        {"C:\\Program Files\\MetaTrader 5\\terminal64.exe", exe},
        {"c:\\PROGRAM FILES\\metatrader 5\\TERMINAL64.EXE", exe},
        {"C:/Program Files/MetaTrader 5/", prefix.c("Program Files/MetaTrader 5")},
        {"C:\\Program Files\\MetaTrader 5\\DONNéES", prefix.c("Program Files/MetaTrader 5/Données")},
        {"C:\\Program Files\\..\\Program Files\\MetaTrader 5", prefix.c("Program Files/MetaTrader 5")},
        {"C:\\Program Files\\MetaTrader 4\\terminal.exe", std::nullopt}, // does not exist
        {"Q:\\anything", std::nullopt},                                 // no such drive
        {"\\\\server\\share\\x", std::nullopt},
        {"relative\\path", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wine::to_unix_path(prefix.root(), c.windows), c.unix_path) << c.windows;

    // Unix to Windows: drive_c wins over the root drive; paths outside every drive have no form.
    EXPECT_EQ(wine::to_windows_path(prefix.root(), prefix.c("Program Files/MetaTrader 5/Données")),
        "C:\\Program Files\\MetaTrader 5\\Données");
    EXPECT_EQ(wine::to_windows_path(prefix.root(), "/etc/hosts"), "Z:\\etc\\hosts");
    // Without the drive entry the same call has no answer, so the mapping must be read from
    // dosdevices on each call rather than remembered.
    fs::remove(prefix.root() / "dosdevices" / "z:");
    EXPECT_EQ(wine::to_windows_path(prefix.root(), "/etc/hosts"), std::nullopt);
    // And back again.
    auto windows = wine::to_windows_path(prefix.root(), exe);
    // Has to stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(windows);
    EXPECT_EQ(wine::to_unix_path(prefix.root(), *windows), exe);
}

TEST(WinePrefixes, ComeFromTheEnvironmentWithoutRepeats)
{
    FakeHome home;
    auto dot_wine = home.prefix(".wine");
    auto mt = home.prefix("mt-prefix");
    // A drive_c folder alone does not make a prefix; the lookup inside it below must find none.
    fs::create_directories(home.path() / "not-a-prefix" / "drive_c");
    TempDir elsewhere;
    FakePrefix listed(elsewhere.path() / "listed");
    ::setenv("WINEPREFIX", mt.root().c_str(), 1);
    ::setenv("METATRADER_WINE_PREFIXES", (listed.root().string() + "::" + dot_wine.root().string() + ":/nonexistent").c_str(), 1);
    // The order is part of the contract: WINEPREFIX first, then .wine in the home folder, then the
    // list. The list names `listed`, an empty entry, .wine again and a missing folder, and adds
    // just `listed`.
    EXPECT_THAT(wine::configured_prefixes(), ::testing::ElementsAre(mt.root(), dot_wine.root(), listed.root()));
    // This file was never created, so the prefix is found from the path's parent folders and not
    // from the file.
    EXPECT_EQ(wine::prefix_containing(dot_wine.c("Program Files/x/y.exe")), dot_wine.root());
    EXPECT_EQ(wine::prefix_containing(home.path() / "not-a-prefix" / "drive_c"), std::nullopt);
    EXPECT_THAT(wine::application_data_folders(dot_wine.root()), ::testing::ElementsAre(dot_wine.roaming()));
}

TEST(WineProcesses, ReadNameCommandLineAndPrefixUnderAnyProcRoot)
{
    TempDir proc;
    // Lays out one process folder as /proc does. A null environment leaves the file out, so
    // reading it fails.
    auto add = [&](const std::string& pid, const std::string& comm, const std::string& cmdline, std::optional<std::string> environ) {
        fs::create_directories(proc / pid);
        write_file(proc / pid / "comm", comm);
        write_file(proc / pid / "cmdline", cmdline);
        if (environ)
            write_file(proc / pid / "environ", *environ);
    };
    // The explicit lengths keep the embedded NULs, at which a plain C string would end. The 31
    // bytes stop right after "/portable", without a closing NUL, and the last argument must still
    // be returned; the 20 bytes of process 102 include theirs.
    add("101", "terminal64.exe\n", std::string("C:\\MT5\\terminal64.exe\0/portable\0", 31),
        std::string("A=1\0WINEPREFIX=/p/one\0HOME=/home/x\0", 35));
    add("102", "terminal.exe\n", std::string("C:\\MT4\\terminal.exe\0", 20), std::string("HOME=/home/y\0", 13));
    add("103", "bash\n", std::string("bash\0", 5), std::nullopt); // another user's: no environment
    fs::create_directories(proc / "self");
    // A numbered folder without files must be skipped without failing the listing, as must the
    // non-numeric "self"; three processes remain.
    fs::create_directories(proc / "104"); // vanished while listed

    auto found = wine::processes(proc.path());
    // Directory order is unspecified, so the results are sorted before they are checked by index.
    std::ranges::sort(found, {}, &wine::Process::pid);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].pid, 101);
    EXPECT_EQ(found[0].name, "terminal64.exe");
    EXPECT_THAT(found[0].arguments, ::testing::ElementsAre("C:\\MT5\\terminal64.exe", "/portable"));
    EXPECT_EQ(found[0].prefix, fs::path("/p/one"));
    // Without WINEPREFIX the prefix falls back to .wine under that process's own HOME, not the
    // HOME of the test.
    EXPECT_EQ(found[1].prefix, fs::path("/home/y/.wine"));
    EXPECT_EQ(found[2].prefix, std::nullopt);
}

TEST(WineStart, RunsWineWithAnArgumentVectorInThePrefix)
{
    TempDir work;
    {
        FakeWineProgram wine_program;
        // The second argument would run commands if a shell saw it. It has to arrive unchanged, as
        // must the space in the first.
        std::vector<std::string> arguments {"/config:C:\\a b\\x.ini", "$(touch /tmp/never); echo hi", "/portable"};
        ASSERT_OK(wine::start("/pre fix", work / "terminal64.exe", arguments, work.path()));
        // The record holds the working folder, the prefix and one bracketed line per argument. It
        // is waited for because the started program runs on its own.
        EXPECT_EQ(wine_program.wait_for_record(), work.path().string() + "\n/pre fix\n[" + (work / "terminal64.exe").string()
                + "]\n[/config:C:\\a b\\x.ini]\n[$(touch /tmp/never); echo hi]\n[/portable]\n");
    }
    // Copied into a string because the pointer from `getenv` may become invalid once `setenv`
    // replaces the value.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", work.path().c_str(), 1);
    auto missing = wine::start("/p", "/x.exe", {}, work.path());
    ::setenv("PATH", saved_path.c_str(), 1);
    // Checked after PATH is restored, so a failure here cannot leave later tests with the reduced
    // search path.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "wine was not found on PATH");
}

TEST(WineStart, OpenTargetStartsOnlyTerminalsInTheirPrefix)
{
    FakeHome home;
    auto prefix = home.prefix(".wine");
    auto terminal = prefix.add_executable("Program Files/MetaTrader 5/terminal64.exe");
    FakeWineProgram wine_program;
    ASSERT_OK(connectors::local::provisioning::open_target(terminal, home.path(), false));
    // The working folder is the terminal's own folder and the prefix is worked out from its path;
    // no further argument follows the executable.
    EXPECT_EQ(wine_program.wait_for_record(), terminal.parent_path().string() + "\n" + prefix.root().string() + "\n[" + terminal.string() + "]\n");

    // A terminal outside every prefix, or any other program, is not started.
    TempDir loose;
    write_file(loose / "terminal64.exe", "MZ");
    auto other = prefix.add_executable("Program Files/MetaTrader 5/metaeditor64.exe");
    // Each refused path meets one condition and misses the other: the first has a terminal's name
    // but no prefix, the second lies in a prefix but is not a terminal. Both give the same error.
    for (const auto& refused : {loose / "terminal64.exe", other}) {
        auto result = connectors::local::provisioning::open_target(refused, home.path(), false);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error().text(), "the selected path is not a valid MetaTrader installation or data folder");
    }
}

}
}
