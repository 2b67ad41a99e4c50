/*
 * Pins the wording that routing gives for refusals, action kinds and trade instructions, together
 * with the capitalizing and number formatting helpers. The tables feed an input to one function
 * and compare the complete result, so a changed word, route or label fails a row. Rows with
 * unknown, empty or differently cased input fix what happens when no prepared text applies. The
 * tests share no state and can run in any order.
 */
#include "routing/texts.hpp"

#include "support/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessarine::routing::texts_test {
namespace {

// A reason must match exactly to get its prepared text. Otherwise its first character is
// capitalized and it is paired with the general routing action, so rewording a reason where it is
// raised, without updating the lookup, loses the specific advice without an error.
TEST(ExplainRefusal, KnownReasonsAndFallback)
{
    struct Case {
        std::string reason;
        // Compared as a whole, so a right message with a wrong route or button label still fails.
        RefusalExplanation expected;
    };
    // Shared by two reasons, "routing terminal is offline" and "the selected terminal is not
    // currently connected", which must give the same explanation.
    const std::string offline = "The MetaTrader terminal used for routing is not connected.";
    // The route follows from where the user can act: an offline terminal leads to /terminals, a
    // channel permission to /telegram. The empty reason is also a valid input and gives an empty
    // message with the fallback action.
    const Case cases[] = {
        { "signal has no stop loss",
            { "The signal named no stop loss, and this device refuses unprotected entries.", "/routing", "Adjust routing" } },
        { "signal exceeded the configured freshness window",
            { "The signal arrived too late to trade under your freshness window.", "/routing", "Adjust routing" } },
        { "fixed volume is below the mapped broker minimum",
            { "Your fixed volume is below this broker's minimum for that symbol.", "/routing", "Adjust volume" } },
        { "routing terminal is offline", { offline, "/terminals", "Reconnect terminal" } },
        { "the selected terminal is not currently connected", { offline, "/terminals", "Reconnect terminal" } },
        { "terminal account identity is missing",
            { "The routing terminal has not reported its account yet.", "/terminals", "Check terminal" } },
        { "this channel is not allowed to manage trades",
            { "This channel may open trades but not act on them. Turn on trade management for it to honour close, "
              "partial and break-even instructions.",
                "/telegram", "Allow this channel" } },
        { "no open trade from this channel matches this message",
            { "The instruction did not reply to a signal and named no instrument, so there was nothing to act on. Ask "
              "the provider to reply to the entry, or allow this channel to fall back to its most recent trade.",
                "/telegram", "Channel settings" } },
        { "this instruction cannot be applied to the matched trades",
            { "The matched trade cannot take this instruction yet \u2014 usually the entry has not been filled, so it "
              "has no ticket to act on.",
                "/signals", "Review signals" } },
        // A share too small to trade is not mistaken for an unfilled entry.
        { "the part to close is smaller than the lot step",
            { "That share of the position comes to less than the smallest volume the broker trades for the symbol, so "
              "nothing was sent. Close the whole position, or close part of it by hand in MetaTrader.",
                "/signals", "Review signals" } },
        { "the trade is already being closed",
            { "A close of the whole position is already on its way to MetaTrader, so there is no part left to close.",
                "/activity", "View activity" } },
        { "another part of this trade is already to be closed once the entry fills",
            { "An earlier instruction already closes part of this trade as soon as the entry fills, and a further "
              "part cannot be worked out before then, so nothing more was queued. Close more by hand in MetaTrader "
              "once the position is open.",
                "/activity", "View activity" } },
        { "the entry has not filled yet, so its stop and target were not changed",
            { "The entry had not filled on this destination, so there was no position whose stop or target could be "
              "moved. Set them by hand in MetaTrader once the position opens.",
                "/activity", "View activity" } },
        { "the pending order has not filled yet, so no part of it was closed",
            { "The order was still waiting in MetaTrader on this destination, and a pending order cannot be closed in "
              "part, so nothing was closed there. Close part of the position by hand once it opens, or cancel the order.",
                "/activity", "View activity" } },
        // A warning to act in the terminal says what to look for there, not where routing is set.
        { "the entry's outcome is unknown, so nothing was closed: check the terminal and close the position there if "
          "it opened",
            { "MetaTrader could not say whether the entry opened, so this instruction closed nothing. Look for the "
              "position in MetaTrader and close it there if it is open.",
                "/activity", "View activity" } },
        // A post fetched after its channel's later instructions tells why it was not acted on.
        { "a later trade instruction of this channel arrived before this entry",
            { "This entry reached the agent after later trade instructions of its channel, which may already have "
              "acted on it, so it was not traded. Open it by hand in MetaTrader if it still applies.",
                "/signals", "Review signals" } },
        { "a later trade instruction of this channel arrived before this instruction",
            { "This instruction reached the agent after later trade instructions of its channel, which may already "
              "have acted on the same trades, so it was not carried out. Act on it by hand in MetaTrader if it still "
              "applies.",
                "/signals", "Review signals" } },
        // Unknown reasons, and known ones in another letter case, fall through to the reason itself.
        { "no destination could take this signal",
            { "No destination could take this signal", "/routing", "Review routing" } },
        { "signal has no Stop loss", { "Signal has no Stop loss", "/routing", "Review routing" } },
        { "Signal has no stop loss", { "Signal has no stop loss", "/routing", "Review routing" } },
        { "", { "", "/routing", "Review routing" } },
        { "\u00dfome reason", { "SSome reason", "/routing", "Review routing" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(explain_refusal(c.reason), c.expected) << c.reason;
}

// Compares the raw text instead of parsed JSON, because parsing would hide a change in key order
// or spacing.
TEST(ExplainRefusal, JsonFormKeepsItsKeyOrder)
{
    std::string out;
    // The writer fills out, which is read below while the writer still exists. The whole object
    // must therefore be in the string once write_refusal_explanation returns.
    support::json::Writer writer(out);
    write_refusal_explanation(writer, explain_refusal("routing terminal is offline"));
    EXPECT_EQ(out,
        "{\"message\":\"The MetaTrader terminal used for routing is not connected.\",\"actionRoute\":\"/terminals\","
        "\"actionLabel\":\"Reconnect terminal\"}");
}

// Kinds without a label of their own keep their letters and have underscores turned into spaces,
// so SOME_NEW_KIND reads "SOME NEW KIND".
TEST(ActionKindLabel, EveryKindAndUnknownTexts)
{
    // Matching is case-sensitive: CLOSE_ALL gets the label "Close all", while close_all takes the
    // fallback and stays in lower case. Some labels, such as "Order cancel", cannot be derived
    // from the kind, so they need their own entry.
    const std::pair<std::string, std::string> cases[] = {
        { "OPEN_POSITION", "Position" },
        { "PLACE_PENDING_ORDER", "Pending order" },
        { "MODIFY_POSITION", "Modify" },
        { "CLOSE_POSITION", "Close" },
        { "PARTIAL_CLOSE", "Partial close" },
        { "CANCEL_PENDING_ORDER", "Order cancel" },
        { "MOVE_STOP_TO_BREAK_EVEN", "Break-even stop" },
        { "CLOSE_ALL", "Close all" },
        { "close_all", "close all" },
        { "SOME_NEW_KIND", "SOME NEW KIND" },
        { "", "" },
    };
    for (const auto& [kind, label] : cases)
        EXPECT_EQ(action_kind_label(kind), label) << kind;
}

TEST(CapitalizeFirst, FullUpperCaseOfTheFirstCharacterOnly)
{
    EXPECT_EQ(capitalize_first(""), "");
    // This letter takes two bytes in UTF-8, so changing only the first byte would damage the text.
    EXPECT_EQ(capitalize_first("\u00e9lan"), "\u00c9lan");
    EXPECT_EQ(capitalize_first("\u00dfx \u00df"), "SSx \u00df");
    // The rest of the text is not lowered, so the capital in "Upper" survives.
    EXPECT_EQ(capitalize_first("already Upper"), "Already Upper");
    EXPECT_EQ(capitalize_first("1st"), "1st");
}

TEST(FormatPlainNumber, ShortestWithoutExponentOrTrailingZero)
{
    EXPECT_EQ(format_plain_number(1950.0), "1950");
    EXPECT_EQ(format_plain_number(0.1), "0.1");
    EXPECT_EQ(format_plain_number(1.0925), "1.0925");
    // Zeros are dropped only after a decimal point; trimming them from whole numbers would turn 50
    // into 5.
    EXPECT_EQ(format_plain_number(50), "50");
    // Too large for a 64-bit integer, which ends near 9.2e18, so whole numbers cannot be printed
    // by converting them to one.
    EXPECT_EQ(format_plain_number(1e21), "1000000000000000000000");
    // Fixed output with six decimals, as std::to_string gives, would lose this value and print
    // 0.000000.
    EXPECT_EQ(format_plain_number(0.0000001), "0.0000001");
    EXPECT_EQ(format_plain_number(-2.5), "-2.5");
}

}
}

#include "protocol/manage_intent.hpp"

namespace tessarine::routing::texts_test {
namespace {

// Only some details of an instruction reach its label: the 15 given to BreakEven does not appear,
// while SetTarget shows its index as given, even 0.
TEST(ManageIntentLabel, EveryInstruction)
{
    using protocol::ClosePortion;
    using Intent = protocol::ManageIntent;
    // Percentages are rounded to whole numbers with halves going up. 0.125 is exact in binary and
    // gives 12.5, so "13%" rules out rounding halves to even, which would give 12. A fraction of
    // 1.0 keeps its "100%" and is not merged with full(), and the default share has no figure to
    // show, so it reads "Partial close".
    const std::pair<Intent, std::string> cases[] = {
        { Intent { Intent::Close { ClosePortion::full() } }, "Close" },
        { Intent { Intent::Close { ClosePortion::fraction(0.5) } }, "Close 50%" },
        { Intent { Intent::Close { ClosePortion::fraction(0.125) } }, "Close 13%" },
        { Intent { Intent::Close { ClosePortion::fraction(0.333) } }, "Close 33%" },
        { Intent { Intent::Close { ClosePortion::fraction(1.0) } }, "Close 100%" },
        { Intent { Intent::Close { ClosePortion::default_share() } }, "Partial close" },
        { Intent { Intent::BreakEven { 15 } }, "Move stop to break-even" },
        { Intent { Intent::SetStop { 1950.0 } }, "Stop to 1950" },
        { Intent { Intent::SetStop { 0.1 } }, "Stop to 0.1" },
        { Intent { Intent::SetTarget { 2, 1.0925 } }, "TP2 to 1.0925" },
        { Intent { Intent::SetTarget { 0, 2.5 } }, "TP0 to 2.5" },
        { Intent { Intent::CancelPending {} }, "Cancel pending order" },
        { Intent { Intent::CloseAll {} }, "Close all" },
    };
    // The expected label doubles as the failure note, which works because no two rows share one.
    for (const auto& [intent, label] : cases)
        EXPECT_EQ(manage_intent_label(intent), label) << label;
}

}
}
