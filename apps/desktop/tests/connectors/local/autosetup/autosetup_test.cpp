// Automated set-up on fake terminals: the plan, the files it writes byte for byte, the chart-symbol
// search of MetaTrader 4, the order of its refusals, and the launch through a stand-in wine.
#include "connectors/local/provisioning/fake_wine.hpp"
#include "connectors/local/provisioning/install_fixture.hpp"

#include "connectors/local/autosetup/autosetup.hpp"
#include "support/log_capture.hpp"

namespace tessarine::testing {
namespace {

using namespace connectors::local;
using namespace connectors::local::autosetup;
using platform::Mt4Platform;
using platform::Mt5Platform;

// The bytes of a text as UTF-16LE with a byte-order mark (ASCII texts only).
std::string utf16(const std::string& ascii)
{
    // The text starts with the byte-order mark FF FE, so the comparisons also pin that the mark is
    // written once, at the front.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        // The high byte of an ASCII code unit is zero, so "A" becomes 41 00. A byte above 7F would
        // come out wrong here, which is why expected texts with such characters are spelled out as
        // bytes.
        out.push_back('\0');
    }
    return out;
}

// What the start-up file holds when no chart symbol is known. The last line ends in CRLF as well,
// so tests with a symbol can append the Symbol and Period lines directly.
constexpr std::string_view eleven_lines = "; Tessarine automated connection.\r\n"
                                          "; Written by the Tessarine desktop application and safe to delete.\r\n"
                                          "[Experts]\r\n"
                                          "Enabled=1\r\n"
                                          "AllowLiveTrading=1\r\n"
                                          "Account=0\r\n"
                                          "Profile=0\r\n"
                                          "\r\n"
                                          "[StartUp]\r\n"
                                          "Expert=Mirelock\\Corvalent\r\n"
                                          "ExpertParameters=Mirelock.set\r\n";

class AutoSetupTest : public DatabaseTest {
protected:
    // The base set-up runs first because the lease needs its pool. The device row goes in before a
    // test body can start a set-up.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        auto db = lease();
        insert_device(*db);
    }

    // A portable terminal inside a Wine prefix's drive C.
    FakeTerminal terminal(const std::string& mql = "MQL5", const std::string& exe = "terminal64.exe")
    {
        // The folder name carries the MQL argument, so an MQL5 and an MQL4 terminal in one test
        // get separate folders, "Broker MQL5" and "Broker MQL4".
        return FakeTerminal::portable(prefix.c("Program Files/Broker " + mql), mql, exe);
    }

    AutoConnectRequest request(const FakeTerminal& t, std::optional<std::string> platform = std::nullopt)
    {
        // The defaults describe a portable terminal with consent given and no confirmed restart.
        // Such a request goes through for a stopped terminal and is refused for a running one;
        // tests change single fields from there.
        return {t.executable.string(), t.data.string(), "Demo terminal", true, true, false, std::nullopt, std::move(platform)};
    }

    Result<AutoConnectResult, AutoSetupError> connect(const AutoConnectRequest& r, CloseTiming timing = {})
    {
        // The port 17850 is the one the preset expectations use too, so both have to change
        // together.
        return auto_connect_blocking(pool(), r, resources, 17850, timing);
    }

    std::string wizard_step(const std::string& installation_id)
    {
        auto db = lease();
        // A query without a value reads as empty text, which equals none of the steps the tests
        // expect. The id is joined into the SQL unescaped, so pass one that came from a set-up
        // result.
        return query_text(*db, "SELECT wizard_step FROM terminal_installations WHERE installation_id = '" + installation_id + "'")
            .value_or("");
    }
    std::int64_t installations()
    {
        auto db = lease();
        // A failed query gives -1, so it can't pass for an empty table where a test expects 0.
        return query_int(*db, "SELECT COUNT(*) FROM terminal_installations").value_or(-1);
    }

    // Members are initialised in the order they are declared: the prefix is made from home, so
    // home has to stand before it.
    FakeHome home;
    FakePrefix prefix = home.prefix(".wine");
    // Every launch goes to a stand-in: a real wine would try to set up the fake prefix.
    FakeWineProgram default_wine;
    // Has to stay above resources, whose initialiser copies into this directory.
    TempDir resource_dir;
    fs::path resources = copy_resources(resource_dir.path());
};

// Plans the same terminal in turn as new, set up, revoked and running, and checks what changes in
// the plan each time.
TEST_F(AutoSetupTest, PlanShowsRunningStateProvisionTextAndFilesThatWouldBeReplaced)
{
    auto t = terminal();
    TerminalActionRequest action {t.executable.string(), t.data.string(), "Demo terminal", true, std::nullopt};
    ASSERT_OK_AND_ASSIGN(auto fresh, plan_connection_blocking(pool(), action, 17850));
    EXPECT_FALSE(fresh.terminal_running);
    EXPECT_FALSE(fresh.requires_restart);
    // The credential step is the one whose text depends on the database: "Generate" without a live
    // installation row, "Rotate" with one.
    EXPECT_EQ(fresh.steps[1].detail, "Generate a one-time credential scoped to this terminal and this device.");
    EXPECT_EQ(fresh.steps[0].detail, "Copy the verified Corvalent.mq5 into " + t.data.string() + "/MQL5/Experts/Mirelock.");
    EXPECT_EQ(fresh.file_writes[3].path, (t.data / "config/mirelock-startup.ini").string());
    EXPECT_FALSE(fresh.file_writes[3].replaces_existing);
    // The shipped connector is MQL source: the plan must not call it compiled.
    EXPECT_EQ(fresh.file_writes[0].purpose, "The connector Expert Advisor as MQL source, which MetaTrader compiles");
    EXPECT_EQ(fresh.loopback_url, "http://127.0.0.1:17850");
    // Checking the start and the end of the JSON pins the order of its keys without repeating the
    // long lists of steps and file writes between them.
    EXPECT_THAT(fresh.to_json(), ::testing::StartsWith(R"({"displayName":"Demo terminal","executablePath":")" + t.executable.string()
                                     + R"(","dataPath":")" + t.data.string() + R"(","portable":true,"terminalRunning":false,"requiresRestart":false,)"
                                     + R"("loopbackUrl":"http://127.0.0.1:17850","steps":[{"key":"INSTALL_EA","title":"Install the connector",)"));
    // The raw string needs its own delimiter x, because the text contains a closing parenthesis
    // followed by a quote, after "left disabled", which would end a plain raw string there.
    EXPECT_THAT(fresh.to_json(), ::testing::EndsWith(R"x("untouched":["Your login, password, and broker server","DLL imports (left disabled)",)x"
                                     R"("MetaTrader's own common.ini settings and WebRequest list",)"
                                     R"("Your charts, templates, indicators, and other Expert Advisors"]})"));
    // Planning must leave the database alone, so a user can look at a plan and turn it down.
    EXPECT_EQ(installations(), 0);

    // After a set-up the credential rotates and the start-up file would be replaced.
    ASSERT_OK(connect(request(t)));
    ASSERT_OK_AND_ASSIGN(auto again, plan_connection_blocking(pool(), action, 17850));
    EXPECT_EQ(again.steps[1].detail, "Rotate this terminal's one-time credential and revoke the previous session.");
    EXPECT_TRUE(again.file_writes[3].replaces_existing);

    // A removed connector (revoked row) plans a fresh credential again.
    {
        auto db = lease();
        exec_sql(*db, "UPDATE terminal_installations SET revoked_at = '2026-01-02T00:00:00+00:00'");
    }
    ASSERT_OK_AND_ASSIGN(auto removed, plan_connection_blocking(pool(), action, 17850));
    EXPECT_EQ(removed.steps[1].detail, "Generate a one-time credential scoped to this terminal and this device.");

    // A running terminal needs a restart.
    StandInProcess running(prefix.add_executable("Program Files/Broker MQL5/run/terminal64.exe"),
        "C:\\Program Files\\Broker MQL5\\run\\terminal64.exe", prefix.root());
    TerminalActionRequest running_action {(t.data / "run/terminal64.exe").string(), t.data.string(), "Demo terminal", true, std::nullopt};
    ASSERT_OK_AND_ASSIGN(auto busy, plan_connection_blocking(pool(), running_action, 17850));
    EXPECT_TRUE(busy.terminal_running);
    EXPECT_TRUE(busy.requires_restart);

    // An unknown platform is refused even though the same request has just produced plans.
    action.platform = "MT6_LOCAL";
    EXPECT_EQ(plan_connection_blocking(pool(), action, 17850).error(), ProvisioningError::platform_not_supported());
}

TEST_F(AutoSetupTest, StartupConfigurationAndPresetBytesAreExact)
{
    FakeWineProgram wine;
    auto t = terminal();
    ASSERT_OK_AND_ASSIGN(auto result, connect(request(t)));
    EXPECT_EQ(read_file(t.data / "config/mirelock-startup.ini"), utf16(std::string(eleven_lines)));
    // The expected text comes from the same function and port as the connector's own inputs, so
    // this line pins the encoding and the path of the preset, not its wording.
    EXPECT_EQ(read_file(t.data / "MQL5/Presets/Mirelock.set"), utf16(provisioning::connector_inputs_text(17850)));
    EXPECT_EQ(result.startup_config_path, (t.data / "config/mirelock-startup.ini").string());
    EXPECT_EQ(result.preset_path, (t.data / "MQL5/Presets/Mirelock.set").string());

    // With a symbol the file has thirteen lines; blanks around it go.
    auto r = request(t);
    r.chart_symbol = "  XAUUSD\t";
    // This second set-up of the same terminal has to replace the start-up file from the first one.
    // Appending to it or keeping it would fail the comparison below.
    ASSERT_OK(connect(r));
    EXPECT_EQ(read_file(t.data / "config/mirelock-startup.ini"), utf16(std::string(eleven_lines) + "Symbol=XAUUSD\r\nPeriod=M1\r\n"));

    // Characters beyond the basic plane become surrogate pairs.
    TempDir dir;
    // The folder "deep" doesn't exist yet, so the writer has to create it.
    ASSERT_OK(write_utf16_file(dir / "deep/a.txt", "é\xF0\x9F\x98\x80"));
    // U+00E9 is E9 00. For U+1F600, subtracting 10000 leaves F600, which splits into D83D and
    // DE00, stored as 3D D8 00 DE. With the mark that makes 8 bytes, and the length is passed
    // because the literal contains zero bytes that would otherwise cut it short.
    EXPECT_EQ(read_file(dir / "deep/a.txt"), std::string("\xFF\xFE\xE9\x00\x3D\xD8\x00\xDE", 8));
}

// One terminal layout: files as pairs of relative path and content, and the symbol the search
// should find, with nullopt for none.
struct SymbolCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
};

TEST(ChartSymbol, ProfilesFirstThenHistory)
{
    // In the first row Default wins although Aaa sorts before it, and the CRLF after its name must
    // not count. In the second, Bee comes before Zed, and the .CHR ending and the blanks around
    // the value are tolerated. History names lose their trailing digits: EURUSD1440.hst gives
    // EURUSD, while 1440.hst leaves nothing and so gives no symbol.
    const std::vector<SymbolCase> cases {
        {"last profile's chart", {{"profiles/lastprofile.ini", "Default\r\n"}, {"profiles/Default/chart01.chr", "<chart>\r\nid=1\r\nsymbol=EURUSD\r\n"},
                                     {"profiles/Aaa/chart01.chr", "symbol=USDJPY\n"}},
            "EURUSD"},
        {"other profiles in path order", {{"profiles/Zed/chart01.chr", "symbol=USDJPY\n"}, {"profiles/Bee/chart02.CHR", " symbol= GBPUSD \n"}},
            "GBPUSD"},
        {"an empty symbol line ends that file", {{"profiles/P/a.chr", "symbol=\nsymbol=AUDUSD\n"}, {"profiles/P/b.chr", "symbol=NZDUSD\n"}},
            "NZDUSD"},
        {"capitalised key is not the key", {{"profiles/P/a.chr", "Symbol=AUDUSD\n"}, {"history/Srv/GBPUSD240.hst", ""}}, "GBPUSD"},
        {"history file names", {{"history/Broker-Demo/EURUSD1440.hst", ""}, {"history/Broker-Demo/notes.txt", ""}}, "EURUSD"},
        {"only digits", {{"history/S/1440.hst", ""}}, std::nullopt},
        {"nothing", {{"profiles/lastprofile.ini", "Gone"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new directory per case keeps the charts of one row from answering for the next.
        TempDir data;
        for (const auto& [path, content] : c.files) {
            fs::create_directories((data / path).parent_path());
            write_file(data / path, content);
        }
        EXPECT_EQ(read_chart_symbol(data.path()), c.expected) << c.name;
    }
}

// Each refusal is set up so that a later one would apply too or so that its side effects show,
// which fixes the order of the checks.
TEST_F(AutoSetupTest, RefusalsComeInOrder)
{
    LogCapture log;
    auto t = terminal();
    // No consent: nothing else is looked at, not even the platform.
    auto r = request(t, "MT6_LOCAL");
    // The platform is invalid as well, so getting the consent message proves that consent is
    // checked first.
    r.consent_granted = false;
    EXPECT_EQ(connect(r).error().text(), "automated setup needs explicit confirmation before it can change MetaTrader");
    r.consent_granted = true;
    EXPECT_EQ(connect(r).error().text(), "this version of Tessarine does not support that trading platform");

    // A running terminal without a confirmed restart: refused before anything is installed.
    StandInProcess running(prefix.add_executable("Program Files/Broker MQL5/run/terminal64.exe"),
        "C:\\Program Files\\Broker MQL5\\run\\terminal64.exe", prefix.root());
    auto busy = request(t);
    busy.executable_path = (t.data / "run/terminal64.exe").string();
    EXPECT_EQ(connect(busy).error().text(),
        "MetaTrader is running and must restart to attach the connector; confirm the restart to continue");
    // No row and no preset file: the refusal came before the installation, so the user can confirm
    // the restart and try again from an unchanged terminal.
    EXPECT_EQ(installations(), 0);
    EXPECT_FALSE(fs::exists(t.data / "MQL5/Presets/Mirelock.set"));

    // MetaTrader 4 without any chart: the connector is installed and the preset written first.
    auto mt4 = terminal("MQL4", "terminal.exe");
    auto legacy = request(mt4, "MT4_LOCAL");
    // A symbol of blanks alone counts as no symbol, so the set-up goes on to search the terminal's
    // charts.
    legacy.chart_symbol = "   ";
    EXPECT_EQ(connect(legacy).error().text(), "no chart symbol could be read from this MetaTrader 4 terminal, and its startup expert needs "
                                              "one; open a chart in the terminal once, then try again");
    // The single row belongs to the MetaTrader 4 terminal, as the refused calls before it added
    // none.
    EXPECT_EQ(installations(), 1);
    EXPECT_TRUE(fs::exists(mt4.data / "MQL4/Presets/Mirelock.set"));
    EXPECT_FALSE(fs::exists(mt4.data / "config/mirelock-startup.ini"));

    // Once the terminal has a chart, the symbol comes from it.
    fs::create_directories(mt4.data / "profiles/Default");
    write_file(mt4.data / "profiles/lastprofile.ini", "Default");
    write_file(mt4.data / "profiles/Default/chart01.chr", "symbol=EURUSD\r\n");
    FakeWineProgram wine;
    // The request is unchanged and its symbol still blank. The retry succeeds because of the new
    // chart file, and over the installation left by the failed attempt.
    ASSERT_OK(connect(legacy));
    EXPECT_EQ(read_file(mt4.data / "config/mirelock-startup.ini"), utf16(std::string(eleven_lines) + "Symbol=EURUSD\r\nPeriod=M1\r\n"));
}

TEST_F(AutoSetupTest, LaunchGoesThroughWineWithTheWindowsPathOfTheConfiguration)
{
    auto t = terminal();
    for (bool portable : {true, false}) {
        FakeWineProgram wine;
        auto r = request(t);
        r.portable = portable;
        ASSERT_OK_AND_ASSIGN(auto result, connect(r));
        EXPECT_TRUE(result.launched);
        EXPECT_FALSE(result.restarted);
        EXPECT_FALSE(result.manual_action);
        EXPECT_EQ(wizard_step(result.installation_id), "AUTOMATIC_LAUNCH");
        // The record holds the data folder, the prefix root and then each argument in brackets on
        // a line of its own. The executable keeps its Unix path, while the configuration is named
        // by its path on drive C. The brackets show that the blank in "Program Files" doesn't
        // split the argument.
        std::string expected = t.data.string() + "\n" + prefix.root().string() + "\n[" + t.executable.string()
            + "]\n[/config:C:\\Program Files\\Broker MQL5\\config\\mirelock-startup.ini]\n" + (portable ? "[/portable]\n" : "");
        EXPECT_EQ(wine.wait_for_record(), expected);
        EXPECT_THAT(result.to_json(), ::testing::HasSubstr(R"(,"launched":true,"restarted":false,"startupConfigPath":")"));
        EXPECT_THAT(result.to_json(), ::testing::EndsWith(R"(,"manualAction":null})"));
    }
}

TEST_F(AutoSetupTest, AWizardStepThatCannotBeRecordedAfterTheLaunchIsOnlyAWarning)
{
    {
        auto db = lease();
        // Refuses what the last step writes into a fresh row, never the installation's own insert.
        exec_sql(*db, "CREATE TRIGGER refuse_step BEFORE UPDATE OF wizard_step ON terminal_installations "
                      "WHEN NEW.wizard_step = 'AUTOMATIC_LAUNCH' OR NEW.wizard_step = OLD.wizard_step "
                      "BEGIN SELECT RAISE(ABORT, 'wizard step refused'); END");
    }
    LogCapture log;
    auto t = terminal();
    auto launched = connect(request(t));
    ASSERT_OK(launched);
    EXPECT_TRUE(launched->launched);
    // Both texts must be in the same log line, so an unrelated warning doesn't satisfy the check.
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& line) {
        return line.find("\"WARN\"") != std::string::npos && line.find("wizard step refused") != std::string::npos;
    }));

    // Without a launch nothing started uses the credential: the failure is the call's.
    TempDir empty_bin;
    const char* saved = std::getenv("PATH");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    std::string saved_path = saved ? saved : "";
    ::setenv("PATH", empty_bin.path().c_str(), 1);
    auto not_launched = connect(request(FakeTerminal::portable(prefix.c("Program Files/Second MT5"))));
    ::setenv("PATH", saved_path.c_str(), 1);
    // PATH is back in place before this line, since a failing ASSERT leaves the test at once and
    // later tests would inherit the empty PATH.
    ASSERT_FALSE(not_launched);
    EXPECT_EQ(not_launched.error().text(), "connector database operation failed: error returned from database: (code: 1811) wizard step refused");
}

// A launch that fails doesn't fail the set-up: the call succeeds, reports launched as false and
// tells the user why and what to do by hand.
TEST_F(AutoSetupTest, WithoutWineTheUserIsToldToStartTheTerminal)
{
    TempDir empty_bin;
    const char* saved = std::getenv("PATH");
    std::string saved_path = saved ? saved : "";
    ::setenv("PATH", empty_bin.path().c_str(), 1);
    LogCapture log;
    auto t = terminal();
    // The result is kept and checked further down, after PATH has been restored.
    auto result = connect(request(t));
    ::setenv("PATH", saved_path.c_str(), 1);

    ASSERT_OK(result);
    EXPECT_FALSE(result->launched);
    EXPECT_EQ(result->manual_action,
        "MetaTrader 5 could not be started automatically: wine was not found on PATH. Start it yourself, then attach the connector by hand.");
    // Nothing was started, so the wizard still waits for the user instead of recording an
    // automatic launch.
    EXPECT_EQ(wizard_step(result->installation_id), "AWAITING_TERMINAL_SETUP");
    auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("automated MetaTrader launch failed") != std::string::npos && line.find("wine was not found on PATH") != std::string::npos;
    }));

    // A terminal outside every Wine prefix cannot be started either.
    auto outside = FakeTerminal::portable(home.path() / "Loose MT5");
    FakeWineProgram wine;
    auto loose = connect(request(outside));
    ASSERT_OK(loose);
    EXPECT_FALSE(loose->launched);
    EXPECT_EQ(loose->manual_action,
        "MetaTrader 5 could not be started automatically: the terminal is not inside a Wine prefix. Start it yourself, then attach the "
        "connector by hand.");
}

}
}
