/*
 * Drives the source commands with JSON requests against the fixture's Telegram and Discord
 * sources, whose channel lists, errors and states the tests set directly. Results are checked in
 * up to three places: the reply text, the calls the source recorded and the rows in SQLite. A
 * selection is checked against the source's channel list, handed to the source and then saved; if
 * the save fails, the source gets the stored selection back. Management flags live on the saved
 * rows, so a channel has to be selected before its flags can be set.
 */
#include "app/commands_fixture.hpp"
#include "app/source_channels.hpp"

#include <fmt/format.h>

namespace tessarine::testing {
namespace {

using sources::AuthorizationKind;
using sources::SourceChannel;
using sources::SourceChannelType;
using sources::SourceError;
using sources::SourceType;

SourceChannel telegram_channel(std::string id, std::string title, SourceChannelType type = SourceChannelType::Channel,
    std::optional<std::string> username = std::nullopt)
{
    // The values are positional. The third is the username and the fourth the parent title, and
    // both accept a string or nullopt, so swapping them would still compile.
    return SourceChannel {std::move(id), std::move(title), std::move(username), std::nullopt, SourceType::Telegram, type};
}

// The server is stored as the parent title, which the management list sorts by before the title.
SourceChannel discord_channel(std::string id, std::string title, std::string server)
{
    return SourceChannel {std::move(id), std::move(title), std::nullopt, std::move(server), SourceType::Discord, SourceChannelType::GuildText};
}

class SourceCommandsTest : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        // Expected rows and answers below repeat these ids and titles. The three channels have
        // three different types, and only Alpha has a username, so the stored columns can be told
        // apart.
        telegram->channels = {telegram_channel("-1001", "Alpha", SourceChannelType::Channel, "alpha_fx"),
            telegram_channel("-1002", "Beta", SourceChannelType::Supergroup), telegram_channel("-1003", "Gamma", SourceChannelType::Group)};
        // Zeta Traders is listed first on purpose of the order: an answer sorted by server cannot
        // be mistaken for the listing order.
        discord->channels = {discord_channel("301", "signals", "Zeta Traders"), discord_channel("302", "Alerts", "Acme"),
            discord_channel("303", "chat", "Acme")};
    }
    // The ids are pasted in as JSON text, so the caller writes the brackets and quotes.
    std::string select(std::string_view type, std::string ids)
    {
        return run("set_source_channels", fmt::format(R"({{"sourceType":"{}","channelIds":{}}})", type, ids));
    }
    std::string manage(std::string_view type, std::string_view id, bool enabled, bool fallback)
    {
        return run("set_source_channel_management",
            fmt::format(R"({{"sourceType":"{}","channelId":"{}","manageEnabled":{},"manageFallbackRecent":{}}})", type, id, enabled, fallback));
    }
    // The account's rows as stored: id, flags, in the order the last save wrote them.
    std::string rows(std::string_view account = "telegram:default")
    {
        // Declared before the statement so that it is destroyed after it; the connection stays
        // leased while the rows are read.
        auto db = lease();
        // Ordering by rowid exposes the order of insertion. A row reads like "[-1003 TELEGRAM
        // Gamma - GROUP - 00]": a dash stands for a NULL username or parent title, and the last
        // two digits are manage_enabled and manage_fallback_recent.
        auto stmt = db->prepare("SELECT channel_id, source_type, title, coalesce(username, '-'), channel_type, coalesce(parent_title, '-'), "
                                "manage_enabled, manage_fallback_recent FROM source_monitored_channels WHERE account_id = ? ORDER BY rowid");
        EXPECT_TRUE(stmt && stmt->bind_all(account));
        std::string out;
        // If prepare failed the loop is skipped and the result is empty, but the expectation above
        // has already failed the test by then.
        while (stmt && *stmt->step())
            out += fmt::format("[{} {} {} {} {} {} {}{}]", stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4),
                stmt->text(5), stmt->int64(6), stmt->int64(7));
        return out;
    }
    static std::string channel_json(const SourceChannel& channel) { return channel.to_json(); }
    // Built from the channels as they are at the time of the call, so the expected text follows a
    // rename or removal made earlier in the test. The size check leaves out the comma before the
    // first element.
    std::string telegram_list()
    {
        std::string out = "[";
        for (const auto& c : telegram->channels)
            out += (out.size() > 1 ? "," : "") + c.to_json();
        return out + "]";
    }
};

TEST_F(SourceCommandsTest, UnknownTypesAreRefusedBeforeAnythingIsCalled)
{
    // The type is echoed in the refusal with only its ASCII letters upper-cased: the accented
    // letters stay as they are, and the leading space is neither trimmed nor forgiven.
    struct Case {
        std::string type;
        std::string shown_as;
    } cases[] = {{"slack", "SLACK"}, {"", ""}, {" telegram", " TELEGRAM"}, {"télégram", "TéLéGRAM"}};
    for (const auto& c : cases) {
        auto text = failure(fmt::format("no source of type {} is available in this build", c.shown_as));
        auto request = fmt::format(R"({{"sourceType":"{}"}})", c.type);
        // These commands need nothing but the type. The three that take more are called separately
        // below with their other fields filled in, so that the type is what gets refused.
        for (std::string command : {"get_source_runtime_status", "get_source_authorization_state", "logout_source", "get_source_channels",
                 "get_source_channel_management"})
            EXPECT_EQ(run(command, request), text) << command << " " << c.type;
        EXPECT_EQ(select(c.type, R"(["-1001"])"), text);
        EXPECT_EQ(manage(c.type, "-1001", true, true), text);
        EXPECT_EQ(run("submit_source_authorization", fmt::format(R"({{"sourceType":"{}","input":{{"kind":"QR_CODE"}}}})", c.type)), text);
    }
    EXPECT_EQ(run("get_source_runtime_status", R"({"sourceType":""})"), failure("no source of type  is available in this build"));
    // The refusal comes before the source is reached: no sign-in step, sign-out or monitor call
    // was recorded.
    EXPECT_TRUE(telegram->submitted.empty());
    EXPECT_EQ(telegram->logouts + discord->logouts, 0);
    EXPECT_TRUE(telegram->monitor_calls.empty());
    EXPECT_EQ(rows(), "");
}

TEST_F(SourceCommandsTest, SelectionsKeepRequestOrderAndCarryTheFlagsOfChannelsThatStay)
{
    // The type is matched without regard to case; this test uses three spellings for the same
    // source.
    EXPECT_EQ(run("get_source_channels", R"({"sourceType":"Telegram"})"), answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":[]})"));
    // The request order differs from the listing order on purpose of telling them apart: channels
    // keep the source's order, while selectedChannelIds keeps the request's.
    EXPECT_EQ(select("TELEGRAM", R"(["-1003","-1001","-1002"])"),
        answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":["-1003","-1001","-1002"]})"));
    EXPECT_EQ(telegram->monitored, (std::vector<std::string> {"-1003", "-1001", "-1002"}));
    EXPECT_EQ(rows(), "[-1003 TELEGRAM Gamma - GROUP - 00][-1001 TELEGRAM Alpha alpha_fx CHANNEL - 00][-1002 TELEGRAM Beta - SUPERGROUP - 00]");
    EXPECT_EQ(run("get_source_channels", R"({"sourceType":"telegram"})"),
        answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":["-1003","-1001","-1002"]})"));

    EXPECT_NE(manage("telegram", "-1001", true, true).find(R"({"channelId":"-1001","title":"Alpha","parentTitle":null,"manageEnabled":true,"manageFallbackRecent":true})"),
        std::string::npos);
    // A saved title changes with the next save; the flags of a channel that stays go with it.
    telegram->channels[0].title = "Alpha renamed";
    // Channel -1001 stays, so its row keeps the flags 11 set above while taking the new title.
    // Channel -1003 is left out and loses its row.
    EXPECT_EQ(select("telegram", R"(["-1001","-1002"])"), answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":["-1001","-1002"]})"));
    EXPECT_EQ(rows(), "[-1001 TELEGRAM Alpha renamed alpha_fx CHANNEL - 11][-1002 TELEGRAM Beta - SUPERGROUP - 00]");
    // Dropped, then chosen again: consent starts off.
    EXPECT_TRUE(select("telegram", R"(["-1002"])").starts_with("answer "));
    // The save before this one removed the row of -1001, and its flags went with it, so the
    // channel returns with 00 instead of 11.
    EXPECT_TRUE(select("telegram", R"(["-1001","-1002"])").starts_with("answer "));
    EXPECT_EQ(rows(), "[-1001 TELEGRAM Alpha renamed alpha_fx CHANNEL - 00][-1002 TELEGRAM Beta - SUPERGROUP - 00]");

    // An empty selection follows nothing; other accounts' rows stay.
    EXPECT_TRUE(select("discord", R"(["302"])").starts_with("answer "));
    EXPECT_EQ(select("telegram", "[]"), answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":[]})"));
    EXPECT_EQ(telegram->monitored, std::vector<std::string> {});
    EXPECT_EQ(rows(), "");
    // This row was saved before the Telegram selection was emptied, so its survival shows that a
    // save clears rows by account.
    EXPECT_EQ(rows("discord:default"), "[302 DISCORD Alerts - GUILD_TEXT Acme 00]");
}

// A channel's selected_at is when it was last taken up, which a catch-up hands over nothing posted
// before: a save keeps it for the channels that stay chosen and sets it for those newly chosen,
// whichever source the rows are of.
TEST_F(SourceCommandsTest, ASaveKeepsTheTimeEachChannelThatStaysChosenWasTakenUp)
{
    // Starting an hour back keeps these times apart from the real one. Even after both advances
    // the clock is forty minutes behind, so a save that took the system time would match none of
    // the expected stamps.
    support::ManualClock clock(support::utc_now() - std::chrono::hours(1));
    auto first = support::format_sql_time(clock.now());
    // Calls the save directly, because this is where a clock can be passed in. The source itself
    // is not told about these selections.
    auto save = [&](std::string_view account, const std::vector<SourceChannel>& channels, const std::vector<std::string>& ids) {
        // The map holds pointers into the caller's vector, which must stay unchanged until
        // store_selection returns.
        std::map<std::string, const SourceChannel*, std::less<>> listed;
        for (const auto& channel : channels)
            listed.emplace(channel.external_id, &channel);
        ASSERT_OK(app::source_channels::store_selection(*lease(), account, ids, listed, clock));
    };
    auto times = [&](std::string_view account) {
        // The inner select puts the rows in insertion order before they are joined. The account is
        // pasted into the SQL, so it has to be a plain id without quotes.
        return text(fmt::format("SELECT group_concat(channel_id || '@' || selected_at, ' ') FROM "
                                "(SELECT * FROM source_monitored_channels WHERE account_id = '{}' ORDER BY rowid)", account));
    };
    save("telegram:default", telegram->channels, {"-1001", "-1002"});
    save("discord:default", discord->channels, {"301"});
    clock.advance(std::chrono::minutes(10));
    auto second = support::format_sql_time(clock.now());
    save("telegram:default", telegram->channels, {"-1002", "-1003"});
    save("discord:default", discord->channels, {"302", "301"});
    // Channel -1002 was in both saves and keeps the first time; -1003 is new and gets the second.
    EXPECT_EQ(times("telegram:default"), fmt::format("-1002@{} -1003@{}", first, second));
    // The newly chosen 302 was put ahead of 301, so the row order follows the ids while the times
    // do not: 301 still has the first one.
    EXPECT_EQ(times("discord:default"), fmt::format("302@{} 301@{}", second, first));
    // Dropped and chosen again: taken up anew. The saved order is the order of the ids.
    clock.advance(std::chrono::minutes(10));
    save("telegram:default", telegram->channels, {"-1001", "-1002", "-1003"});
    // Three saves leave three different times: -1001 was missing from the second save and is
    // stamped anew, -1002 dates from the first and -1003 from the second.
    EXPECT_EQ(times("telegram:default"), fmt::format("-1001@{} -1002@{} -1003@{}", support::format_sql_time(clock.now()), first, second));
    // Since the saves bypassed set_source_channels, the selected ids answered here can only come
    // from the table.
    EXPECT_EQ(run("get_source_channels", R"({"sourceType":"telegram"})"),
        answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":["-1001","-1002","-1003"]})"));
}

TEST_F(SourceCommandsTest, RefusedSelectionsChangeNeitherTheSourceNorTheTable)
{
    ASSERT_TRUE(select("telegram", R"(["-1001"])").starts_with("answer "));
    // Sets one flag, so that a refused selection which rewrote the row would also show as a lost
    // flag.
    ASSERT_TRUE(manage("telegram", "-1001", true, false).starts_with("answer "));
    const auto stored = rows();
    const auto calls = telegram->monitor_calls.size();

    // Channel -1002 is listed and would be accepted alone; one unknown id refuses the whole
    // selection.
    EXPECT_EQ(select("telegram", R"(["-1002","-9999"])"), failure("one or more selected Telegram channels are unavailable"));
    EXPECT_EQ(select("discord", R"(["999"])"), failure("one or more selected Discord channels are unavailable"));
    telegram->monitor_error = SourceError::invalid_authorization_input("channel id is invalid");
    EXPECT_EQ(select("telegram", R"(["-1002"])"), failure("invalid authorization input: channel id is invalid"));
    telegram->monitor_error.reset();
    telegram->list_error = SourceError::invalid_authorization_state("WaitingForPhoneNumber");
    const auto not_signed_in = failure("operation is not allowed while authorization state is WaitingForPhoneNumber");
    // Even an empty selection is refused, because the channel list is asked for first and that
    // already fails.
    EXPECT_EQ(select("telegram", "[]"), not_signed_in);
    EXPECT_EQ(run("get_source_channels", R"({"sourceType":"telegram"})"), not_signed_in);
    EXPECT_EQ(rows(), stored);
    // The one extra call belongs to the selection refused by monitor_error. Unknown ids and a
    // failed listing stop the command before the source is asked to monitor anything.
    EXPECT_EQ(telegram->monitor_calls.size(), calls + 1);
    EXPECT_EQ(telegram->monitored, std::vector<std::string> {"-1001"});

    // A listed channel that went away: its stored id is still answered, but it cannot be saved.
    telegram->list_error.reset();
    // Removes Alpha, the first in the list and the channel that is currently selected.
    telegram->channels.erase(telegram->channels.begin());
    EXPECT_EQ(run("get_source_channels", R"({"sourceType":"telegram"})"), answer(R"({"channels":)" + telegram_list() + R"(,"selectedChannelIds":["-1001"]})"));
    EXPECT_EQ(select("telegram", R"(["-1001"])"), failure("one or more selected Telegram channels are unavailable"));
    // An absent list is an error and is not read as an empty selection, which would drop every
    // followed channel.
    EXPECT_EQ(run("set_source_channels", R"({"sourceType":"telegram"})"),
        failure("invalid args `request` for command `set_source_channels`: missing field `channelIds`"));
}

TEST_F(SourceCommandsTest, AFailedSaveHandsTheStoredSelectionBackToTheSource)
{
    ASSERT_TRUE(select("telegram", R"(["-1001","-1002"])").starts_with("answer "));
    // Gives one row the flags 11, so that comparing rows also shows whether a failed save brings
    // the flags back.
    ASSERT_TRUE(manage("telegram", "-1002", true, true).starts_with("answer "));
    const auto stored = rows();
    // A repeated id breaks the primary key at its second row.
    auto reply = select("telegram", R"(["-1003","-1003"])");
    // 1555 is SQLite's extended code for a primary key violation. The repeated id passes the
    // availability check, since each copy is a listed channel, and fails only when its second row
    // is inserted.
    EXPECT_TRUE(reply.starts_with("failure error returned from database: (code: 1555) UNIQUE constraint failed")) << reply;
    // The old rows with their flags are back and the first -1003 row is gone, so the save takes
    // effect as a whole or not at all.
    EXPECT_EQ(rows(), stored);
    // The last call the source saw carries the stored ids in their stored order, not the ids of
    // the failed request.
    EXPECT_EQ(telegram->monitor_calls.back(), (std::vector<std::string> {"-1001", "-1002"}));
    EXPECT_EQ(telegram->monitored, (std::vector<std::string> {"-1001", "-1002"}));

    // The same with a statement made to fail.
    exec_sql(*lease(), "CREATE TRIGGER refuse BEFORE DELETE ON source_monitored_channels BEGIN SELECT RAISE(ABORT, 'held'); END");
    EXPECT_EQ(select("telegram", R"(["-1003"])"), failure("error returned from database: (code: 1811) held"));
    EXPECT_EQ(rows(), stored);
    EXPECT_EQ(telegram->monitored, (std::vector<std::string> {"-1001", "-1002"}));
}

TEST_F(SourceCommandsTest, ManagementFlagsAreStoredTogetherAndListedByServerThenTitle)
{
    EXPECT_EQ(run("get_source_channel_management", R"({"sourceType":"discord"})"), answer("[]"));
    ASSERT_TRUE(select("discord", R"(["301","303","302"])").starts_with("answer "));
    // From here on the source cannot list its channels, so the management commands have to work
    // from the stored rows alone.
    discord->list_error = SourceError::not_configured("no Discord token has been supplied yet");
    // Works signed out; fallback is stored off while management is off.
    const std::string listed_off = R"([{"channelId":"302","title":"Alerts","parentTitle":"Acme","manageEnabled":false,"manageFallbackRecent":false},)"
                                   R"({"channelId":"303","title":"chat","parentTitle":"Acme","manageEnabled":false,"manageFallbackRecent":false},)"
                                   R"({"channelId":"301","title":"signals","parentTitle":"Zeta Traders","manageEnabled":false,"manageFallbackRecent":false}])";
    // Fallback is requested as true here, yet both flags come back false because management is
    // off. Acme's two channels come first, Alerts before chat, and Zeta Traders last.
    EXPECT_EQ(manage("discord", "303", false, true), answer(listed_off));
    // Only the answer is sorted; the rows keep the order of the selection, 301, 303, 302.
    EXPECT_EQ(rows("discord:default"), "[301 DISCORD signals - GUILD_TEXT Zeta Traders 00][303 DISCORD chat - GUILD_TEXT Acme 00][302 DISCORD Alerts - GUILD_TEXT Acme 00]");
    auto on = manage("discord", "303", true, true);
    // Sending the same flags again gives the same answer, so they are set and not toggled.
    EXPECT_EQ(on, manage("discord", "303", true, true));
    EXPECT_NE(on.find(R"({"channelId":"303","title":"chat","parentTitle":"Acme","manageEnabled":true,"manageFallbackRecent":true})"), std::string::npos);
    // Turning management off also clears the fallback flag that was on a moment ago.
    EXPECT_EQ(manage("discord", "303", false, true), answer(listed_off));
    EXPECT_EQ(manage("discord", "999", true, false), failure("that Discord channel is not being monitored"));
    // Channel 301 is selected, but for Discord. Ids are looked up within the account of the given
    // source.
    EXPECT_EQ(manage("telegram", "301", true, false), failure("that Telegram channel is not being monitored"));

    // Telegram has no servers: titles alone, upper case before lower case.
    ASSERT_TRUE(select("telegram", "[]").starts_with("answer "));
    // Selected in the order alpha, Zulu, Mike and answered as Mike, Zulu, alpha. A sort that
    // ignored case would put alpha first.
    telegram->channels = {telegram_channel("-1", "alpha"), telegram_channel("-2", "Zulu"), telegram_channel("-3", "Mike")};
    ASSERT_TRUE(select("telegram", R"(["-1","-2","-3"])").starts_with("answer "));
    EXPECT_EQ(run("get_source_channel_management", R"({"sourceType":"telegram"})"),
        answer(R"([{"channelId":"-3","title":"Mike","parentTitle":null,"manageEnabled":false,"manageFallbackRecent":false},)"
               R"({"channelId":"-2","title":"Zulu","parentTitle":null,"manageEnabled":false,"manageFallbackRecent":false},)"
               R"({"channelId":"-1","title":"alpha","parentTitle":null,"manageEnabled":false,"manageFallbackRecent":false}])"));
}

TEST_F(SourceCommandsTest, SignInStepsStoreTheMaskedHintOnlyOnceTheSourceTookThem)
{
    auto hint = [&](std::string_view account) {
        return text(fmt::format("SELECT coalesce(account_hint, 'NULL') FROM source_accounts WHERE id = '{}'", account));
    };
    // The JSON writer escapes the value, which the token made of blanks and a tab needs in order
    // to stay valid JSON.
    auto submit = [&](std::string_view type, std::string_view kind, std::string value) {
        std::string input;
        support::json::Writer writer(input);
        writer.begin_object().member_string("kind", kind);
        // A QR code step has no value to send, so the member is left out.
        if (kind != "QR_CODE")
            writer.member_string("value", value);
        writer.end_object();
        return run("submit_source_authorization", fmt::format(R"({{"sourceType":"{}","input":{}}})", type, input));
    };
    // The reply carries the state the source reports after a step, so every Telegram step below
    // answers WAITING_FOR_CODE. Discord is left as it was and answers UNINITIALIZED.
    telegram->state_after_submit = AuthorizationKind::WaitingForCode;
    // The cases run in order on the same two account rows, so code, password and QR steps must
    // leave the earlier phone hint alone. "+44 (7700) 900-123" is masked to "+44***23", the first
    // two and last two digits, while the three digits of "1-2-3" are hidden entirely. A token is
    // trimmed and shows at most its last four characters, counted as characters and not bytes, so
    // the accented and Japanese ones stay whole. A blank token gives "***".
    struct Case {
        std::string type;
        std::string kind;
        std::string value;
        std::string stored; // the hint after the step
    } cases[] = {
        {"telegram", "PHONE_NUMBER", "+44 (7700) 900-123", "+44***23"},
        {"telegram", "CODE", "12345", "+44***23"},
        {"telegram", "PASSWORD", "pw", "+44***23"},
        {"telegram", "QR_CODE", "", "+44***23"},
        {"telegram", "PHONE_NUMBER", "1-2-3", "***"},
        {"discord", "TOKEN", "abc", "\u2022\u2022\u2022abc"},
        {"discord", "TOKEN", " \t ", "***"},
        {"discord", "TOKEN", "token-ends-in-h\u00e9\u00e9\u65e5\u672c ", "\u2022\u2022\u2022\u00e9\u00e9\u65e5\u672c"},
    };
    for (const auto& c : cases) {
        auto reply = submit(c.type, c.kind, c.value);
        EXPECT_EQ(reply, answer(c.type == "telegram" ? R"({"state":"WAITING_FOR_CODE"})" : R"({"state":"UNINITIALIZED"})")) << c.kind;
        EXPECT_EQ(hint(c.type + ":default"), c.stored) << c.kind << " " << c.value;
    }
    ASSERT_EQ(telegram->submitted.size(), 5u);
    // Masking applies to the stored hint; the source still receives the number exactly as typed.
    EXPECT_EQ(telegram->submitted[0].value, "+44 (7700) 900-123");

    // A refused step writes nothing, a phone number included.
    telegram->submit_error = SourceError::invalid_authorization_input("phone number must use international format, for example +8801…");
    EXPECT_EQ(submit("telegram", "PHONE_NUMBER", "+1 555 0100 99"),
        failure("invalid authorization input: phone number must use international format, for example +8801…"));
    // Still the hint left by "1-2-3". The refused number is long enough to be masked differently,
    // so a write made before the source answered would show.
    EXPECT_EQ(hint("telegram:default"), "***");

    // Sign-out empties hint and name; a refused sign-out writes nothing.
    exec_sql(*lease(), "UPDATE source_accounts SET display_name = 'Trader', updated_at = 'old', authorization_status = 'READY'");
    discord->logout_error = SourceError::credential_storage("the token file is locked");
    EXPECT_EQ(run("logout_source", R"({"sourceType":"discord"})"), failure("credential storage failed: the token file is locked"));
    EXPECT_EQ(text("SELECT display_name || ' ' || updated_at FROM source_accounts WHERE id = 'discord:default'"), "Trader old");
    discord->logout_error.reset();
    discord->state_after_logout = AuthorizationKind::WaitingForToken;
    EXPECT_EQ(run("logout_source", R"({"sourceType":"Discord"})"), answer(R"({"state":"WAITING_FOR_TOKEN"})"));
    // Sign-out leaves authorization_status alone: the row still says READY, while the command
    // answers the source's own state, WAITING_FOR_TOKEN.
    EXPECT_EQ(text("SELECT coalesce(account_hint, 'NULL') || ' ' || coalesce(display_name, 'NULL') || ' ' || authorization_status || ' ' || "
                   "(updated_at > '2026') FROM source_accounts WHERE id = 'discord:default'"),
        "NULL NULL READY 1");
    EXPECT_EQ(run("get_source_authorization_state", R"({"sourceType":"DISCORD"})"), answer(R"({"state":"WAITING_FOR_TOKEN"})"));
    // Only the first 70 characters are compared. They reach into the command name, so the wording
    // about the unknown kind is left open.
    EXPECT_EQ(run("submit_source_authorization", R"({"sourceType":"telegram","input":{"kind":"SMS","value":"1"}})").substr(0, 70),
        failure("invalid args `request` for command `submit_source_authorization`: ").substr(0, 70));
}

TEST_F(SourceCommandsTest, TheListHasOneSummaryPerSourceInRegistrationOrder)
{
    discord->advisory_text = "Signing in with your own Discord account uses an unofficial client session.";
    discord->auth_mode_text = "USER";
    discord->transport_ready = true;
    discord->set_diagnostic("gateway closed");
    // A failed state carries a code and a message, which appear in the answer next to the state;
    // Discord's authorization object has the state alone.
    telegram->publish(sources::SourceAuthorizationState::failed("401", "UNAUTHORIZED"));
    ASSERT_TRUE(select("telegram", R"(["-1001","-1002"])").starts_with("answer "));
    // With its account row deleted, Discord must still be listed, with null hint and name and a
    // count of 0. The list follows the registered sources, and the table only adds details.
    exec_sql(*lease(), "UPDATE source_accounts SET account_hint = '+44***23', display_name = 'Trader' WHERE id = 'telegram:default'; "
                       "DELETE FROM source_accounts WHERE id = 'discord:default'");
    EXPECT_EQ(run("list_sources"),
        answer(R"([{"sourceType":"TELEGRAM","label":"Telegram","runtime":{"sourceType":"TELEGRAM","enabled":true,"initialized":false,)"
               R"("transportReady":false,"receiveLoopRunning":false,"diagnostic":null,"sessionEnded":false},"authorization":{"state":"FAILED","code":"401","message":"UNAUTHORIZED"},)"
               R"("accountHint":"+44***23","displayName":"Trader","monitoredChannelCount":2,"advisory":null,"authMode":null},)"
               R"({"sourceType":"DISCORD","label":"Discord","runtime":{"sourceType":"DISCORD","enabled":true,"initialized":false,)"
               R"("transportReady":true,"receiveLoopRunning":false,"diagnostic":"gateway closed","sessionEnded":false},"authorization":{"state":"UNINITIALIZED"},)"
               R"("accountHint":null,"displayName":null,"monitoredChannelCount":0,)"
               R"("advisory":"Signing in with your own Discord account uses an unofficial client session.","authMode":"USER"}])"));
    // The single status command answers the same object that the list nests under runtime.
    EXPECT_EQ(run("get_source_runtime_status", R"({"sourceType":"discord"})"),
        answer(R"({"sourceType":"DISCORD","enabled":true,"initialized":false,"transportReady":true,"receiveLoopRunning":false,"diagnostic":"gateway closed","sessionEnded":false})"));

    // No partial list.
    exec_sql(*lease(), "ALTER TABLE source_monitored_channels RENAME TO gone");
    auto reply = run("list_sources");
    EXPECT_TRUE(reply.starts_with("failure error returned from database:")) << reply;
}

}
}
