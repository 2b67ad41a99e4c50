// The connector's MQL sources use exactly the routes, files and inputs that the agent serves and
// writes, and only outcomes the bridge accepts.
#include "connectors/local/bridge/bridge_fixture.hpp"

#include "connectors/local/platform.hpp"
#include "connectors/local/provisioning/provisioning.hpp"

#include <regex>
#include <set>

namespace tessarine::testing::connector_source_test {
namespace {

using namespace connectors::local;
namespace platform = connectors::local::platform;

std::string source_of(const platform::PlatformDescriptor& d)
{
    return read_file(source_dir() / "apps/desktop/resources" / std::string(d.package_folder()) / std::string(d.connector_file_name()));
}

std::set<std::string> matches(const std::string& text, const std::string& pattern)
{
    std::set<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

// The Files-relative MQL form of one of the descriptor's paths: "Mirelock\\rpc" for "MQL5/Files/Mirelock/rpc".
std::string mql_files_path(const platform::PlatformDescriptor& d, std::string path)
{
    path = path.substr(d.mql_folder().size() + std::string("/Files/").size());
    std::string out;
    for (char c : path)
        out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// The text of the function whose definition starts with `head`, up to its closing brace at the
// start of a line; empty when there is none.
std::string function_text(const std::string& source, const std::string& head)
{
    auto at = source.find("\n" + head);
    if (at == std::string::npos)
        return {};
    auto end = source.find("\n}\n", at);
    return source.substr(at + 1, end == std::string::npos ? std::string::npos : end + 2 - at);
}

// The functions whose text holds `needle`.
std::set<std::string> functions_holding(const std::string& source, const std::string& needle)
{
    std::set<std::string> out;
    std::regex definition(R"(\n(?:string|bool|int|uint|long|ulong|double|void|datetime) ([A-Za-z]+)\()");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), definition); it != std::sregex_iterator(); ++it) {
        auto name = (*it)[1].str();
        auto text = function_text(source, source.substr(it->position() + 1, it->length() - 1));
        if (text.find(needle) != std::string::npos)
            out.insert(name);
    }
    return out;
}

TEST(ConnectorSources, RoutesAreThoseTheBridgeServes)
{
    BridgeHarness harness(std::nullopt);
    for (const auto* d : platform::all_platforms()) {
        auto source = source_of(*d);
        auto routes = matches(source, R"re("(/v1/[^"]*)")re");
        EXPECT_EQ(routes,
            (std::set<std::string> {"/v1/ea/account-snapshot", "/v1/ea/commands/", "/v1/ea/commands/next", "/v1/ea/disconnect",
                "/v1/ea/heartbeat", "/v1/ea/position-closed", "/v1/ea/position-event", "/v1/ea/register"}))
            << d->connector_file_name();
        auto id = support::new_uuid_text();
        for (const auto& route : routes) {
            std::vector<std::pair<std::string, std::string>> calls;
            if (route == "/v1/ea/commands/next")
                calls.emplace_back("GET", route + "?requestId=" + id);
            else if (route == "/v1/ea/commands/")
                calls = {{"POST", route + id + "/ack"}, {"POST", route + id + "/result"}};
            else
                calls.emplace_back("POST", route);
            for (const auto& [method, target] : calls) {
                auto answer = method == "GET" ? harness.get(target, "no-session") : harness.post(target, "{}", "no-session");
                // Registration reads its body first; every other route asks for the session first.
                EXPECT_EQ(answer.status, route == "/v1/ea/register" ? 400 : 401) << method << " " << target << ": " << answer.body;
            }
        }
        // The command routes are built from that prefix and these two tails only.
        EXPECT_EQ(matches(source, R"re(ROUTE_COMMANDS \+ [a-z_]+ \+ "([^"]*)")re"), (std::set<std::string> {"/ack", "/result"}));
    }
}

TEST(ConnectorSources, FilesInputsAndOutcomesMatchTheAgent)
{
    const std::set<std::string> statuses {"FILLED", "PARTIALLY_FILLED", "CANCELLED", "FAILED", "UNKNOWN_RECONCILIATION_REQUIRED"};
    const std::set<std::string> categories {"UNKNOWN", "RETRYABLE", "NON_RETRYABLE", "REQUIRES_USER_ACTION"};
    for (const auto* d : platform::all_platforms()) {
        SCOPED_TRACE(std::string(d->connector_file_name()));
        auto source = source_of(*d);
        EXPECT_THAT(source, ::testing::HasSubstr("#define PROVISIONING_FILE \"" + mql_files_path(*d, d->provisioning_file_path()) + "\""));
        // The session kept across restarts lies where the removal of the connector deletes it.
        EXPECT_THAT(source, ::testing::HasSubstr("#define SESSION_FILE \"" + mql_files_path(*d, d->session_file_path()) + "\""));
        auto transport = mql_files_path(*d, d->transport_folder_path());
        EXPECT_THAT(source, ::testing::HasSubstr("#define REQUEST_FOLDER \"" + transport + "\\\\req\\\\\""));
        EXPECT_THAT(source, ::testing::HasSubstr("#define ANSWER_FOLDER \"" + transport + "\\\\res\\\\\""));
        EXPECT_THAT(source, ::testing::HasSubstr("\".req\""));
        EXPECT_THAT(source, ::testing::HasSubstr("\".res\""));
        EXPECT_THAT(source, ::testing::HasSubstr("#define CONNECTOR_VERSION \"" + std::string(d->connector_version()) + "\""));

        // Every key of the inputs preset is an input of the connector, and there are no others.
        auto preset_keys = matches(provisioning::connector_inputs_text(17850), R"(\n([A-Za-z]+)=)");
        EXPECT_EQ(matches(source, R"(\ninput string ([A-Za-z]+) =)"), preset_keys);
        EXPECT_EQ(preset_keys, (std::set<std::string> {"AgentBaseUrl", "TransportMode"}));

        auto used_statuses = matches(source, R"re(\\"status\\":\\"([A-Z_]+)\\")re");
        EXPECT_FALSE(used_statuses.empty());
        for (const auto& s : used_statuses)
            EXPECT_TRUE(statuses.contains(s)) << s;
        auto used_categories = matches(source, R"re((?:Failed\(|errorCategory\\":\\")"?([A-Z_]+))re");
        EXPECT_FALSE(used_categories.empty());
        for (const auto& c : used_categories)
            EXPECT_TRUE(categories.contains(c)) << c;
        // The registration carries every member the bridge reads.
        for (const char* member : {"commandId", "terminalId", "displayName", "accountLogin", "broker", "installationId", "eaVersion",
                 "accountMode", "marginMode"})
            EXPECT_THAT(source, ::testing::HasSubstr(std::string("\\\"") + member + "\\\":")) << member;
    }
}

// A filled market entry is reported with the ticket of the position it opened, looked up until the
// terminal lists it (five seconds at most), and otherwise as needing the trader's check: never as
// FILLED without a ticket, which no later instruction could act on.
TEST(ConnectorSources, AFilledMarketEntryNamesItsPositionOrAsksTheTraderToCheck)
{
    for (const auto* d : platform::all_platforms()) {
        SCOPED_TRACE(std::string(d->connector_file_name()));
        auto source = source_of(*d);
        EXPECT_THAT(source, ::testing::HasSubstr("\n#define POSITION_LOOKUP_MS 5000\n"));
        auto lookup = function_text(source, "ulong FilledEntryPosition(") + function_text(source, "int FilledEntryPosition(");
        ASSERT_FALSE(lookup.empty());
        for (const char* step : {"uint started = GetTickCount();", "while(true)", "if(GetTickCount() - started >= POSITION_LOOKUP_MS)",
                 "return 0;", "Sleep(POSITION_LOOKUP_PAUSE_MS);"})
            EXPECT_THAT(lookup, ::testing::HasSubstr(step));

        auto entry = function_text(source, "string OpenPosition(");
        EXPECT_THAT(entry, ::testing::HasSubstr("return EntryOutcome("));
        auto outcome = function_text(source, "string EntryOutcome(");
        auto looked_up = outcome.find(" = FilledEntryPosition(");
        auto not_found = outcome.find("if(position == 0)");
        auto check = outcome.find(R"(\"status\":\"UNKNOWN_RECONCILIATION_REQUIRED\",\"errorCategory\":\"REQUIRES_USER_ACTION\",)"
                                  R"(\"retryPermitted\":false,")");
        auto reason = outcome.find(R"(+ "\"reason\":" + Quoted(")");
        auto ticket = outcome.find(R"(",\"positionTicket\":" + IntegerToString()");
        ASSERT_NE(looked_up, std::string::npos);
        ASSERT_NE(ticket, std::string::npos);
        EXPECT_LT(looked_up, not_found);
        ASSERT_NE(check, std::string::npos);
        ASSERT_LT(not_found, check);
        EXPECT_EQ(outcome.substr(not_found, check - not_found).find(';'), std::string::npos)
            << "the not-found branch returns the check at once";
        EXPECT_LT(check, reason);
        EXPECT_LT(reason, ticket);
        // The check names the order that filled, so that the agent waits for its position.
        EXPECT_LT(outcome.find("+ OrderMember(", check), outcome.find("return", check));
        EXPECT_THAT(function_text(source, "string OrderMember("), ::testing::HasSubstr(R"(",\"orderTicket\":" + IntegerToString()"));

        // Only the entry's outcome and the commands that act on a ticket they were given report one.
        EXPECT_EQ(functions_holding(source, "positionTicket"), (std::set<std::string> {"ClosePosition", "EntryOutcome", "PartialClose"}));
    }
}

}
}
