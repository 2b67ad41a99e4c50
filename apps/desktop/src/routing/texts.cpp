/*
 * Turns internal refusal reasons, command kinds and management instructions into the words shown
 * to the user. Reasons and kinds are looked up by exact text in two constant tables, and a text
 * with no row is tidied up and shown as it came, so a lookup always yields an answer. Instructions
 * are variants, so their labels come from a visitor with one handler for each alternative. Numbers
 * inside those labels go through one formatter, which keeps prices and percentages in the same
 * style. Nothing is kept between calls, so the functions can be used in any order.
 */
#include "routing/texts.hpp"

#include "protocol/manage_intent.hpp"
#include "signals/late_posts.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <variant>

namespace tessarine::routing {

namespace {

// One row of the refusal table. The views own nothing, so they must point at text that lives as
// long as the program, as string literals do. All four fields have the same type, so two texts
// swapped in a row still compile and simply show up in the wrong place.
struct KnownRefusal {
    // The lookup key, compared byte for byte. If the wording changes where the reason is produced,
    // it must change here too, or the user gets the generic answer instead.
    std::string_view reason;
    std::string_view message;
    std::string_view label;
    std::string_view route;
};

// Shared by two rows below, since two different reasons mean the same thing to the user.
constexpr std::string_view terminal_offline_message = "The MetaTrader terminal used for routing is not connected.";

// The array takes its size from the rows, so adding one needs no count to be updated. The scan
// stops at the first match, so a second row with the same reason would never be reached. Long
// texts are split into adjacent literals that the compiler joins without a separator, which is why
// the pieces carry their own space at the end. Two rows take their reason from constants in
// signals, so those keys follow any change of wording there.
constexpr std::array known_refusals {
    KnownRefusal { "signal has no stop loss",
        "The signal named no stop loss, and this device refuses unprotected entries.", "Adjust routing", "/routing" },
    KnownRefusal { "signal exceeded the configured freshness window",
        "The signal arrived too late to trade under your freshness window.", "Adjust routing", "/routing" },
    KnownRefusal { "fixed volume is below the mapped broker minimum",
        "Your fixed volume is below this broker's minimum for that symbol.", "Adjust volume", "/routing" },
    KnownRefusal { "routing terminal is offline", terminal_offline_message, "Reconnect terminal", "/terminals" },
    KnownRefusal { "the selected terminal is not currently connected", terminal_offline_message, "Reconnect terminal",
        "/terminals" },
    KnownRefusal { "terminal account identity is missing", "The routing terminal has not reported its account yet.",
        "Check terminal", "/terminals" },
    KnownRefusal { "this channel is not allowed to manage trades",
        "This channel may open trades but not act on them. Turn on trade management for it to honour close, partial "
        "and break-even instructions.",
        "Allow this channel", "/telegram" },
    KnownRefusal { "no open trade from this channel matches this message",
        "The instruction did not reply to a signal and named no instrument, so there was nothing to act on. Ask the "
        "provider to reply to the entry, or allow this channel to fall back to its most recent trade.",
        "Channel settings", "/telegram" },
    KnownRefusal { "this instruction cannot be applied to the matched trades",
        "The matched trade cannot take this instruction yet \u2014 usually the entry has not been filled, so it has no "
        "ticket to act on.",
        "Review signals", "/signals" },
    KnownRefusal { "the part to close is smaller than the lot step",
        "That share of the position comes to less than the smallest volume the broker trades for the symbol, so "
        "nothing was sent. Close the whole position, or close part of it by hand in MetaTrader.",
        "Review signals", "/signals" },
    KnownRefusal { "the trade is already being closed",
        "A close of the whole position is already on its way to MetaTrader, so there is no part left to close.",
        "View activity", "/activity" },
    KnownRefusal { "the order is already being cancelled",
        "A cancel of this pending order is already on its way to MetaTrader, so no second one was sent.",
        "View activity", "/activity" },
    KnownRefusal { "another part of this trade is already to be closed once the entry fills",
        "An earlier instruction already closes part of this trade as soon as the entry fills, and a further part "
        "cannot be worked out before then, so nothing more was queued. Close more by hand in MetaTrader once the "
        "position is open.",
        "View activity", "/activity" },
    KnownRefusal { "the whole trade is already to be closed once the entry fills",
        "An earlier instruction already closes the whole trade as soon as the entry fills, so this one queued "
        "nothing of its own.",
        "View activity", "/activity" },
    KnownRefusal { "a later instruction closes the whole trade once the entry fills",
        "A later instruction closes the whole trade as soon as the entry fills, so this one is not sent on its own.",
        "View activity", "/activity" },
    KnownRefusal { "the order is to be cancelled once it is placed",
        "A \"cancel\" of this order withdraws it as soon as MetaTrader places it, so no part of it is closed. "
        "Should the order fill before it is cancelled, close that part by hand in MetaTrader.",
        "View activity", "/activity" },
    KnownRefusal { "the entry's outcome is unknown, so nothing was closed: check the terminal and close the position "
                   "there if it opened",
        "MetaTrader could not say whether the entry opened, so this instruction closed nothing. Look for the position "
        "in MetaTrader and close it there if it is open.",
        "View activity", "/activity" },
    KnownRefusal { "the close this instruction gave way to did not go through or its outcome is unknown, so the trade "
                   "may still be open: check the terminal and act on it there",
        "This instruction sent nothing of its own because another one was to close the trade once the entry filled, "
        "but that close did not go through, or MetaTrader could not say whether it did. The trade may still be open: "
        "check the position in MetaTrader and act on it there.",
        "View activity", "/activity" },
    KnownRefusal { "the entry was cancelled before it reached the terminal",
        "The entry had not been sent to MetaTrader yet, so it was cancelled and will never be placed.", "View activity",
        "/activity" },
    KnownRefusal { "the close is sent once the entry fills",
        "The entry was already with MetaTrader. The close goes out as soon as the terminal reports the fill.",
        "View activity", "/activity" },
    KnownRefusal { "the entry has not filled yet, so its stop and target were not changed",
        "The entry had not filled on this destination, so there was no position whose stop or target could be moved. "
        "Set them by hand in MetaTrader once the position opens.",
        "View activity", "/activity" },
    KnownRefusal { "the pending order has not filled yet, so no part of it was closed",
        "The order was still waiting in MetaTrader on this destination, and a pending order cannot be closed in part, "
        "so nothing was closed there. Close part of the position by hand once it opens, or cancel the order.",
        "View activity", "/activity" },
    KnownRefusal { "the entry did not open, so there was nothing to close",
        "The entry this instruction was to close failed or was cancelled in MetaTrader, so no position was opened.",
        "View activity", "/activity" },
    KnownRefusal { "the position had already closed, so there was nothing to close",
        "The order filled and its position closed in MetaTrader before this instruction could reach it, so nothing "
        "was sent.",
        "View activity", "/activity" },
    KnownRefusal { "the order filled before it could be cancelled, so its position was left open",
        "The pending order filled in MetaTrader before the cancel could reach it. A cancel does not close positions, "
        "so the position is still open: close it by hand in MetaTrader if it should not stay.",
        "View activity", "/activity" },
    KnownRefusal { signals::overtaken_entry_refusal,
        "This entry reached the agent after later trade instructions of its channel, which may already have acted "
        "on it, so it was not traded. Open it by hand in MetaTrader if it still applies.",
        "Review signals", "/signals" },
    KnownRefusal { signals::overtaken_instruction_refusal,
        "This instruction reached the agent after later trade instructions of its channel, which may already have "
        "acted on the same trades, so it was not carried out. Act on it by hand in MetaTrader if it still applies.",
        "Review signals", "/signals" },
    KnownRefusal { "the entry was only partly filled, so the part to close is unknown",
        "MetaTrader filled only part of the entry without saying how much, so the share to close could not be worked "
        "out. Close that part by hand in MetaTrader.",
        "View activity", "/activity" },
};

struct KindLabel {
    std::string_view kind;
    std::string_view label;
};

// Kinds whose label should differ from their own text with the underscores replaced. PARTIAL_CLOSE
// gives "Partial close" here, but would come out as "PARTIAL CLOSE" without its row.
constexpr std::array kind_labels {
    KindLabel { "OPEN_POSITION", "Position" },
    KindLabel { "PLACE_PENDING_ORDER", "Pending order" },
    KindLabel { "MODIFY_POSITION", "Modify" },
    KindLabel { "CLOSE_POSITION", "Close" },
    KindLabel { "PARTIAL_CLOSE", "Partial close" },
    KindLabel { "CANCEL_PENDING_ORDER", "Order cancel" },
    KindLabel { "MOVE_STOP_TO_BREAK_EVEN", "Break-even stop" },
    KindLabel { "CLOSE_ALL", "Close all" },
};

}

// Scans the table from the top and copies the matching row into strings the caller owns. For
// "routing terminal is offline" the result is the shared offline message with the route
// "/terminals" and the caption "Reconnect terminal".
RefusalExplanation explain_refusal(std::string_view reason)
{
    for (const auto& known : known_refusals) {
        // The result is filled by position, and its order is message, route, label, while a table
        // row has the label before the route. Keep the two apart when editing either struct.
        if (known.reason == reason)
            return { std::string(known.message), std::string(known.route), std::string(known.label) };
    }
    // A reason without a row is still shown, in its own words with the first character
    // upper-cased, and leads to the general routing page.
    return { capitalize_first(reason), "/routing", "Review routing" };
}

namespace {

// Joins several lambdas into one object that std::visit can call. The using line brings their call
// operators into one overload set; without it, the call would be ambiguous between the base
// classes. A variant alternative that no handler accepts is a compile error, so a new kind of
// instruction cannot go unlabelled unnoticed.
template<typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// Only a fraction can be put as a number. The default portion carries no size that is shown here,
// so its label just says that the close is partial.
std::string close_label(const protocol::ClosePortion& portion)
{
    return std::visit(Overloaded {
                          [](const protocol::ClosePortion::Full&) { return std::string("Close"); },
                          // std::round takes halves away from zero.
                          [](const protocol::ClosePortion::Fraction& f) {
                              // Rounding comes before formatting because the formatter prints
                              // every digit needed to read the value back: 0.29 * 100 is
                              // 28.999999999999996 in binary floating point, and becomes "Close
                              // 29%". A fraction below half a percent, such as 0.004, reads "Close
                              // 0%".
                              return "Close " + format_plain_number(std::round(f.value * 100)) + "%";
                          },
                          [](const protocol::ClosePortion::Default&) { return std::string("Partial close"); },
                      },
        portion.value);
}

}

// The handlers must share one return type, as std::visit requires, which is why the plain literals
// are wrapped in std::string.
std::string manage_intent_label(const protocol::ManageIntent& intent)
{
    using Intent = protocol::ManageIntent;
    return std::visit(Overloaded {
                          [](const Intent::Close& close) { return close_label(close.portion); },
                          [](const Intent::BreakEven&) { return std::string("Move stop to break-even"); },
                          [](const Intent::SetStop& stop) { return "Stop to " + format_plain_number(stop.price); },
                          [](const Intent::SetTarget& target) {
                              // The index is printed as stored, with no offset: index 1 and price
                              // 1950 give "TP1 to 1950". The cast gives std::to_string one
                              // definite integer type to work on.
                              return "TP" + std::to_string(unsigned(target.index)) + " to "
                                  + format_plain_number(target.price);
                          },
                          [](const Intent::CancelPending&) { return std::string("Cancel pending order"); },
                          [](const Intent::CloseAll&) { return std::string("Close all"); },
                      },
        intent.value);
}

// Opens and closes its own object, so a caller should not begin one for these members. The key
// names are part of the JSON form and do not follow the field names, as with action_route and
// "actionRoute".
void write_refusal_explanation(support::json::Writer& writer, const RefusalExplanation& explanation)
{
    writer.begin_object()
        .member_string("message", explanation.message)
        .member_string("actionRoute", explanation.action_route)
        .member_string("actionLabel", explanation.action_label)
        .end_object();
}

// The match is case-sensitive, so "close_all" misses its row and becomes "close all".
std::string action_kind_label(std::string_view kind)
{
    for (const auto& known : kind_labels) {
        if (known.kind == kind)
            return std::string(known.label);
    }
    // The view cannot be written to, so the underscores are replaced in a copy. The letters keep
    // their case, and an empty kind gives an empty label.
    std::string label(kind);
    for (char& c : label) {
        if (c == '_')
            c = ' ';
    }
    return label;
}

// Works on the first character, not the first byte, since a character outside ASCII takes several
// bytes in UTF-8.
std::string capitalize_first(std::string_view text)
{
    return support::utf8::upper_first(text);
}

std::string format_plain_number(double value)
{
    // NaN has to be tested before the sign: it compares false with everything, so "value > 0"
    // alone would label it "-inf".
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    // The fixed format without a precision gives the shortest text that reads back exactly.
    std::array<char, 400> buffer {};
    // The fixed format matters for small values: 0.00001 stays "0.00001", where the shortest
    // general form would be "1e-05". It also makes long texts possible, with 309 digits for the
    // largest double and 326 characters for 5e-324, and the buffer holds both with room for a
    // sign. Negative zero comes out as "-0".
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    // The one error to_chars reports is a buffer that is too small, and it is answered with an
    // empty text, not an exception.
    if (error != std::errc {})
        return {};
    // to_chars writes no terminating null, so the length comes from the end pointer.
    return std::string(buffer.data(), end);
}

}
