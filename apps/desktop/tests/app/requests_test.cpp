/*
 * Feeds small JSON texts to the request readers and compares what comes out as plain text. Each
 * table row is parsed, read into a record and turned into a short description, or into "refused: "
 * plus the reader's error, so accepted and rejected input share one path. The rows fix the exact
 * wording of errors and the rules for object and array forms, absent and null fields, duplicates
 * and number types. A last table covers the masking of account hints.
 */
#include "app/requests.hpp"
#include "app/sources.hpp"

#include "support/test_support.hpp"

#include <fmt/format.h>

namespace tessarine::app {
namespace {

namespace json = support::json;

// A bad literal in a table is reported here and an empty value returned, so the remaining rows
// still run. `ASSERT_TRUE` would not compile, as it needs a function returning void.
json::Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// The quotes keep an empty string (`''`) apart from an absent one (`none`) and make outer spaces
// visible.
std::string opt(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "none"; }
std::string opt(const std::optional<double>& number) { return number ? fmt::format("{}", *number) : "none"; }
std::string opt(const std::optional<bool>& flag) { return flag ? (*flag ? "true" : "false") : "none"; }

// Each reader's record in a few words, or its complaint.
template<typename Record, typename Describe>
std::string outcome(const request::Read<Record>& read, Describe describe)
{
    return read ? describe(*read) : "refused: " + read.error();
}

// `request` is raw JSON; `expected` is either the description of the record or the full refusal.
struct Case {
    std::string request;
    std::string expected;
};

// The rows of a table share one `EXPECT_EQ`, so the request text is added to the message to show
// which of them failed.
template<typename Reader, typename Describe>
void check(Reader reader, Describe describe, const std::vector<Case>& cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(outcome(reader(parsed(c.request)), describe), c.expected) << c.request;
}

TEST(RequestReading, ObjectAndArrayFormsOfTheSimpleRecords)
{
    // In object form unknown keys are skipped and the last duplicate wins: `DISCORD` then
    // `TELEGRAM` reads as `TELEGRAM`, and a valid string followed by 5 is refused for the 5. In
    // array form the length must fit exactly. The source type is passed on as written, so case is
    // not normalised at this stage.
    check(requests::read_source_request, [](const SourceRequest& r) { return r.source_type; }, {
        {R"({"sourceType":"telegram"})", "telegram"},
        {R"({"sourceType":"TELEGRAM","other":{"deep":[1]}})", "TELEGRAM"},
        {R"({"sourceType":"DISCORD","sourceType":"TELEGRAM"})", "TELEGRAM"},
        {R"({"sourceType":"","sourceType":5})", "refused: invalid type: integer `5`, expected a string"},
        {R"(["TELEGRAM"])", "TELEGRAM"},
        {R"([])", "refused: invalid length 0, expected struct SourceRequest with 1 element"},
        {R"(["TELEGRAM","DISCORD"])", "refused: invalid length 2, expected fewer elements in array"},
        {R"({})", "refused: missing field `sourceType`"},
        {R"({"sourceType":null})", "refused: invalid type: null, expected a string"},
        {R"("TELEGRAM")", "refused: invalid type: string \"TELEGRAM\", expected struct SourceRequest"},
        {R"(null)", "refused: invalid type: null, expected struct SourceRequest"},
        {R"(7)", "refused: invalid type: integer `7`, expected struct SourceRequest"},
    });
    // A number written with a fraction or exponent counts as floating point even when it is whole,
    // so `30.0` and `3e1` are refused. The largest signed 64-bit value passes and one more is an
    // invalid value, not an invalid type. Negative days pass the reader.
    check(requests::read_import_history_request, [](const ImportHistoryRequest& r) { return std::to_string(r.days); }, {
        {R"({"days":30})", "30"},
        {R"({"days":-5})", "-5"},
        {R"({"days":30.0})", "refused: invalid type: floating point `30.0`, expected i64"},
        {R"({"days":3e1})", "refused: invalid type: floating point `30.0`, expected i64"},
        {R"({"days":"30"})", "refused: invalid type: string \"30\", expected i64"},
        {R"({"days":9223372036854775807})", "9223372036854775807"},
        {R"({"days":9223372036854775808})", "refused: invalid value: integer `9223372036854775808`, expected i64"},
    });
    // The flag may be left out in either form and then means keep, but an explicit null is refused
    // and does not count as absent.
    check(requests::read_clear_local_history_request, [](const ClearLocalHistoryRequest& r) { return r.discard_unsent ? "discard" : "keep"; }, {
        {R"({})", "keep"},
        {R"([])", "keep"},
        {R"([true])", "discard"},
        {R"({"discardUnsent":true})", "discard"},
        {R"({"discardUnsent":null})", "refused: invalid type: null, expected a boolean"},
        {R"([true,false])", "refused: invalid length 2, expected fewer elements in array"},
    });
    // A wrong type is reported before a missing field: the request with only `sourceType` and
    // `manageEnabled` lacks two fields, yet the complaint is about `"yes"`.
    check(requests::read_source_channel_management_request, [](const SourceChannelManagementRequest& r) {
        return fmt::format("{} {} {} {}", r.source_type, r.channel_id, r.manage_enabled, r.manage_fallback_recent);
    }, {
        {R"(["DISCORD","42",true,false])", "DISCORD 42 true false"},
        {R"(["DISCORD","42",true])", "refused: invalid length 3, expected struct SourceChannelManagementRequest with 4 elements"},
        // Keys are visited in byte order: channelId before manageEnabled before sourceType.
        {R"({"sourceType":1,"manageEnabled":"yes","channelId":2})", "refused: invalid type: integer `2`, expected a string"},
        {R"({"sourceType":1,"manageEnabled":"yes"})", "refused: invalid type: string \"yes\", expected a boolean"},
        // The first missing field in declaration order is named.
        {R"({"manageFallbackRecent":true})", "refused: missing field `sourceType`"},
    });
    // An empty list is accepted, but a single string is not taken as a list of one.
    check(requests::read_source_channel_selection_request, [](const SourceChannelSelectionRequest& r) {
        return fmt::format("{} [{}]", r.source_type, fmt::join(r.channel_ids, ","));
    }, {
        {R"({"sourceType":"TELEGRAM","channelIds":[]})", "TELEGRAM []"},
        {R"({"sourceType":"TELEGRAM","channelIds":["1","2"]})", "TELEGRAM [1,2]"},
        {R"({"sourceType":"TELEGRAM","channelIds":["1",2]})", "refused: invalid type: integer `2`, expected a string"},
        {R"({"sourceType":"TELEGRAM","channelIds":"1"})", "refused: invalid type: string \"1\", expected a sequence"},
    });
}

TEST(RequestReading, RoutingSettingsWithNestedRecordsAndDefaults)
{
    // An absent destination list prints `none` while an empty one prints nothing, so the two stay
    // distinct. Of a mapping only the two symbols are printed, so these rows do not check its
    // volume values.
    auto describe = [](const routing::RoutingSettingsRequest& r) {
        std::string out = fmt::format("enabled={} terminal={} fixed={} age={} confirmation={} stopLoss={} fraction={} destinations=",
            r.enabled, opt(r.terminal_id), r.fixed_volume, r.max_signal_age_seconds, opt(r.confirmation), opt(r.require_stop_loss),
            opt(r.partial_close_fraction));
        if (!r.destinations)
            out += "none";
        else
            for (const auto& d : *r.destinations)
                out += fmt::format("[{} {} {} {} {}]", opt(d.destination_id), opt(d.terminal_id), d.enabled, d.volume_multiplier,
                    opt(d.fixed_volume));
        for (const auto& m : r.mappings)
            out += fmt::format(" {}>{}", m.provider_symbol, m.broker_symbol);
        return out;
    };
    // A destination without `volumeMultiplier` gets 1, as in `[none none true 1 none]`, but null
    // there is refused. The length in an array refusal is the position where reading stopped:
    // `[true,null]` reports 3 and not 2, because the third place may be left out and the fourth,
    // the fixed volume, may not. Six elements stop at the confirmation, which is optional in an
    // object but must hold its place in an array, if only with null.
    check(requests::read_routing_settings_request, describe, {
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60,"mappings":[]})",
            "enabled=true terminal=none fixed=1 age=60 confirmation=none stopLoss=none fraction=none destinations=none"},
        {R"({"enabled":false,"fixedVolume":0.1,"maxSignalAgeSeconds":60,"mappings":[{"providerSymbol":"GOLD","brokerSymbol":"XAUUSD","volumeMin":0.01,"volumeMax":5,"volumeStep":0.01}],"destinations":[{"enabled":true},["d1",null,false,2,0.5],[null,"t1",true]]})",
            "enabled=false terminal=none fixed=0.1 age=60 confirmation=none stopLoss=none fraction=none destinations=[none none true 1 none]['d1' none false 2 0.5][none 't1' true 1 none] GOLD>XAUUSD"},
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60})", "refused: missing field `mappings`"},
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60,"mappings":null})", "refused: invalid type: null, expected a sequence"},
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60.5,"mappings":[]})", "refused: invalid type: floating point `60.5`, expected i64"},
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60,"mappings":[{"providerSymbol":"A","brokerSymbol":"B","volumeMin":1,"volumeMax":1}]})",
            "refused: missing field `volumeStep`"},
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60,"mappings":[],"destinations":[{"enabled":true,"volumeMultiplier":null}]})",
            "refused: invalid type: null, expected f64"},
        {R"([true,null,null,1,60,[],"PHRASE",false,0.25])",
            "enabled=true terminal=none fixed=1 age=60 confirmation='PHRASE' stopLoss=false fraction=0.25 destinations=none"},
        {R"([true,null,null,1,60,[]])", "refused: invalid length 6, expected struct RoutingSettingsRequest with 9 elements"},
        {R"([true,null])", "refused: invalid length 3, expected struct RoutingSettingsRequest with 9 elements"},
        {R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":60,"mappings":[],"destinations":[[null,null]]})",
            "refused: invalid length 2, expected struct RoutingDestinationRequest with 5 elements"},
    });
}

TEST(RequestReading, TerminalRecordsKeepTheirPositionsAndTrailingPlatform)
{
    // `platform` alone may be dropped from the end of the array, so four elements are enough
    // although the refusal of three asks for five.
    check(requests::read_terminal_action_request, [](const TerminalActionRequest& r) {
        return fmt::format("{} {} {} {} {}", r.executable_path, r.data_path, r.display_name, r.portable, opt(r.platform));
    }, {
        {R"(["/t/terminal64.exe","/t","Demo",true])", "/t/terminal64.exe /t Demo true none"},
        {R"(["/t/terminal64.exe","/t","Demo",true,"mt5_local"])", "/t/terminal64.exe /t Demo true 'mt5_local'"},
        {R"({"executablePath":"e","dataPath":"d","displayName":"n","portable":false,"platform":null})", "e d n false none"},
        {R"(["e","d","n"])", "refused: invalid length 3, expected struct TerminalActionRequest with 5 elements"},
        {R"(["e","d","n",true,null,1])", "refused: invalid length 6, expected fewer elements in array"},
    });
    // Both fields may be missing from an object, yet an array needs both places filled. `["/x"]`
    // is refused where `[null,"MT4_LOCAL"]` is read.
    check(requests::read_discover_request, [](const DiscoverRequest& r) { return opt(r.custom_path) + " " + opt(r.platform); }, {
        {R"({})", "none none"},
        {R"({"customPath":null,"platform":null})", "none none"},
        {R"([null,"MT4_LOCAL"])", "none 'MT4_LOCAL'"},
        {R"(["/x"])", "refused: invalid length 1, expected struct DiscoverRequest with 2 elements"},
    });
    // An empty id is a valid string to the reader; only null, a wrong type or absence is refused.
    check(requests::read_installation_id_request, [](const InstallationIdRequest& r) { return "'" + r.installation_id + "'"; }, {
        {R"({"installationId":""})", "''"},
        {R"({"installationId":"a","installationId":"b"})", "'b'"},
        {R"({"installationId":null})", "refused: invalid type: null, expected a string"},
        {R"({})", "refused: missing field `installationId`"},
    });
    // The first four places are the executable path, data path, display name and portable flag;
    // the consent, close, chart symbol and platform follow. Seven elements pass because the
    // platform may be dropped, but six do not, as the chart symbol needs its place even when null.
    // Spaces around the symbol are kept.
    check(requests::read_auto_connect_request, [](const AutoConnectRequest& r) {
        return fmt::format("{} {} {} {}", r.consent_granted, r.close_running_terminal, opt(r.chart_symbol), opt(r.platform));
    }, {
        {R"(["e","d","n",false,true,false,null])", "true false none none"},
        {R"(["e","d","n",false,true,false," EURUSD ","MT4_LOCAL"])", "true false ' EURUSD ' 'MT4_LOCAL'"},
        {R"(["e","d","n",false,true,false])", "refused: invalid length 6, expected struct AutoConnectRequest with 8 elements"},
        {R"({"executablePath":"e","dataPath":"d","displayName":"n","portable":false,"consentGranted":"true","closeRunningTerminal":true})",
            "refused: invalid type: string \"true\", expected a boolean"},
        {R"({"executablePath":"e","dataPath":"d","displayName":"n","portable":false,"consentGranted":false})",
            "refused: missing field `closeRunningTerminal`"},
    });
    // `displayName` is no field of this request, so it is skipped like other unknown keys.
    check(requests::read_open_terminal_request, [](const OpenTerminalRequest& r) { return r.data_path + " " + (r.open_data_folder ? "folder" : "program"); }, {
        {R"({"executablePath":"e","dataPath":"d","openDataFolder":true,"displayName":"ignored"})", "d folder"},
    });
}

TEST(RequestReading, SignInInputIsTaggedByKindAndNeverQuotesItsValue)
{
    auto describe = [](const SourceAuthorizationRequest& r) {
        return fmt::format("{} {} '{}'", r.source_type, sources::to_text(r.input.kind), r.input.value);
    };
    // `kind` may come after `value`, must match in case, and decides what else is read. An object
    // with `QR_CODE` ignores a value of 7, while an array refuses the extra element. Duplicates of
    // either field are refused here, where the simple records take the last one. Array lengths are
    // counted after the tag, so `["CODE"]` has length 0 and `["TOKEN","a","b"]` length 2. A value
    // of the wrong type is refused by field name, without showing the number.
    check(read_source_authorization_request, describe, {
        {R"({"sourceType":"TELEGRAM","input":{"kind":"CODE","value":"12345"}})", "TELEGRAM CODE '12345'"},
        {R"({"sourceType":"TELEGRAM","input":{"value":"+4915","kind":"PHONE_NUMBER"}})", "TELEGRAM PHONE_NUMBER '+4915'"},
        {R"({"sourceType":"TELEGRAM","input":{"kind":"QR_CODE","value":7}})", "TELEGRAM QR_CODE ''"},
        {R"({"sourceType":"DISCORD","input":["TOKEN","abc"]})", "DISCORD TOKEN 'abc'"},
        {R"(["DISCORD",["QR_CODE"]])", "DISCORD QR_CODE ''"},
        {R"({"sourceType":"TELEGRAM","input":{"value":"x"}})", "refused: missing field `kind`"},
        {R"({"sourceType":"TELEGRAM","input":{"kind":"CODE","kind":"CODE","value":"1"}})", "refused: duplicate field `kind`"},
        {R"({"sourceType":"TELEGRAM","input":{"kind":"CODE"}})", "refused: missing field `value`"},
        {R"({"sourceType":"TELEGRAM","input":{"kind":"CODE","value":"1","value":"2"}})", "refused: duplicate field `value`"},
        {R"({"sourceType":"TELEGRAM","input":{"kind":"PASSWORD","value":987654}})", "refused: invalid type for field `value`, expected a string"},
        {R"({"sourceType":"TELEGRAM","input":{"kind":"code","value":"1"}})",
            "refused: unknown variant `code`, expected one of `PHONE_NUMBER`, `QR_CODE`, `CODE`, `PASSWORD`, `TOKEN`"},
        {R"({"sourceType":"TELEGRAM","input":[]})", "refused: missing field `kind`"},
        {R"({"sourceType":"TELEGRAM","input":["CODE"]})",
            "refused: invalid length 0, expected struct variant SourceAuthorizationInput::Code with 1 element"},
        {R"({"sourceType":"TELEGRAM","input":["TOKEN","a","b"]})",
            "refused: invalid length 2, expected struct variant SourceAuthorizationInput::Token with 1 element"},
        {R"({"sourceType":"TELEGRAM","input":["QR_CODE","x"]})",
            "refused: invalid length 1, expected struct variant SourceAuthorizationInput::QrCode with 0 elements"},
        {R"({"sourceType":"TELEGRAM","input":"CODE"})",
            "refused: invalid type: string \"CODE\", expected internally tagged enum SourceAuthorizationInput"},
    });
    // The pairing code is as secret as a sign-in code.
    auto pairing = requests::read_complete_pairing_request(parsed(R"({"pairingCode":123456,"displayName":"Desk"})"));
    // `error()` may be read only from a failed result, so the test stops here if the request was
    // accepted.
    ASSERT_FALSE(pairing);
    EXPECT_EQ(pairing.error(), "invalid type for field `pairingCode`: integer, expected a string");
}

// Tokens are trimmed, the no-break space included, and keep their last four characters, or all of
// them if there are fewer. Characters are counted as code points and not bytes: the four kept from
// the `key-` row take eleven bytes in UTF-8. A blank token gives `***`.
TEST(AccountHint, MasksTokensAndPhoneNumbers)
{
    using Kind = sources::SourceAuthorizationInput::Kind;
    // For phone numbers only digits count. `+49 151-2345 678` becomes 491512345678 and then
    // `+49***78`. Four digits are the least that give such a hint; `+1 2-3` has three and gives
    // `***`.
    struct HintCase {
        Kind kind;
        std::string value;
        // `std::nullopt` means that this kind has no hint, whereas `***` is a hint that reveals
        // nothing of the value.
        std::optional<std::string> hint;
    } cases[] = {
        {Kind::Token, "abcdefgh", "\u2022\u2022\u2022efgh"},
        {Kind::Token, "ab", "\u2022\u2022\u2022ab"},
        {Kind::Token, "  \t ", "***"},
        {Kind::Token, "", "***"},
        {Kind::Token, "\u00a0 token-wxyz \n", "\u2022\u2022\u2022wxyz"},
        {Kind::Token, "key-\u00e9\u00e8\u4e2d\U0001F600", "\u2022\u2022\u2022\u00e9\u00e8\u4e2d\U0001F600"},
        {Kind::PhoneNumber, "+49 151-2345 678", "+49***78"},
        {Kind::PhoneNumber, "1234", "+12***34"},
        {Kind::PhoneNumber, "+1 2-3", "***"},
        {Kind::PhoneNumber, "no digits", "***"},
        {Kind::Code, "12345", std::nullopt},
        {Kind::Password, "secret", std::nullopt},
        {Kind::QrCode, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_account_hint({c.kind, c.value}), c.hint) << c.value;
}

}
}
