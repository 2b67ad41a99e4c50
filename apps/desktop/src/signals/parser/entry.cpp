/*
 * Reads a normalised post as an order to open a trade and gives either a filled ParsedEntrySignal
 * or the Ignored or Rejected outcome that says why there is none. read_entry takes side, order
 * type, symbol, labelled levels, take-profit list, "@" price and validation in that order, and the
 * first step that objects ends the reading. The level steps build on each other: the list and the
 * "@" price fill a field only when the labels left it empty. Tokens and digits are views into the
 * post's text, and their addresses matter, so that text must stay in place while it is read.
 * reads_as_complete_entry shares the side and symbol steps but judges no prices.
 */
#include "signals/parser/mends.hpp"
#include "signals/parser/patterns.hpp"
#include "signals/parser/reading.hpp"

#include "support/utf8.hpp"

#include <cmath>
#include <limits>

namespace tessarine::signals::parser::detail {

namespace {

struct Side {
    std::string_view side;
    size_t token = 0; // the first side word
};

// Every side word must name the same side. Nothing when the post has none.
std::variant<std::monostate, Side, Rejected> side_of(const std::vector<std::string_view>& tokens)
{
    std::optional<Side> found;
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto word_side = side_from_word(tokens[i]);
        if (!word_side)
            continue;
        // The first side word fixes the token index from which the symbol search starts. A later
        // word for the same side changes nothing, so "BUY GOLD BUY NOW" stays a BUY at token 0.
        if (!found)
            found = Side { *word_side, i };
        else if (found->side != *word_side)
            return Rejected { "message contains multiple trade sides" };
    }
    if (!found)
        return std::monostate {};
    return *found;
}

// The first candidate after the side word, else the nearest one before it.
std::optional<std::string_view> symbol_token(const std::vector<std::string_view>& tokens, size_t side_token, const Post& post)
{
    // Decided once over all tokens, so both loops below work under the same restriction. In
    // "XAUUSD BUY SL 2335 TP 2360" the side is token 1; the loop forward finds no instrument, and
    // the loop backward then reaches XAUUSD at token 0.
    bool instruments_only = symbol_considers_instruments_only(tokens, post);
    auto qualifies = [&](std::string_view token) {
        return is_symbol_candidate(token) && (!instruments_only || is_instrument_token(token, post));
    };
    for (size_t i = side_token + 1; i < tokens.size(); ++i) {
        if (qualifies(tokens[i]))
            return tokens[i];
    }
    // `i` runs one above the index it tests, so the unsigned counter stops at 0 without wrapping.
    // With the side word first in the post the loop does not run at all.
    for (size_t i = side_token; i > 0; --i) {
        if (qualifies(tokens[i - 1]))
            return tokens[i - 1];
    }
    return std::nullopt;
}

// The label without its spaces and slashes: "STOP LOSS" is "STOPLOSS", "T/P" is "TP". Other white
// space stays in it, so a label broken over two lines is none the parser knows.
std::string label_of(const Match& m)
{
    // Group 1 is read without a test because the labelled-level pattern cannot match without a
    // label. An index set apart closes up here too: "TP 1" gives "TP1".
    std::string label;
    for (char c : *m.group(1)) {
        if (c != ' ' && c != '/')
            label.push_back(c);
    }
    return label;
}

bool is_stop_loss_label(std::string_view label) { return label == "SL" || label == "STOPLOSS"; }

bool is_entry_label(std::string_view label)
{
    return label == "OPEN" || label == "ENTRY" || label == "PRICE" || label == "ENTRIES";
}

// Tested by prefix, because the label may end in its index: "TP2", "TAKEPROFIT2" and "TARGET3" all
// count as take profits.
bool is_take_profit_label(std::string_view label)
{
    return label.starts_with("TP") || (label.size() >= 10 && label.starts_with("TAKEPROFIT"))
        || (label.size() >= 6 && label.starts_with("TARGET"));
}

ParseOutcome not_a_signal(std::string_view text)
{
    // A post can be both promotion and recap; promotion is asked first, so a recap with a link is
    // reported as a promotion. Either way the post is ignored, and just the reason differs.
    if (promotion_pattern().present(text))
        return Ignored { "promotion or link" };
    if (result_pattern().present(text))
        return Ignored { "result or recap post" };
    return Ignored { "no trading instruction" };
}

// The order type: a pending order written out ("BUY LIMIT", "SELLSTOP"), else "LIMIT ORDER" for the
// post's side, else a market order.
std::variant<SignalOrderType, Rejected> order_type_of(std::string_view text, std::string_view side)
{
    if (auto m = pending_order_pattern().first(text)) {
        // The pattern finds its side word on its own, apart from side_of, and the type below is
        // built from that word. Without this check the signal could carry one side and an order
        // type of the other.
        if (auto refused = order_type_side_disagrees(*m->group(1), side))
            return *refused;
        // These comparisons need upper case, and the pending-order pattern has no (?i) either;
        // both rely on normalise having raised the text.
        bool buy = *m->group(1) == "BUY";
        bool limit = *m->group(2) == "LIMIT";
        return limit ? (buy ? SignalOrderType::BuyLimit : SignalOrderType::SellLimit)
                     : (buy ? SignalOrderType::BuyStop : SignalOrderType::SellStop);
    }
    if (text.find("LIMIT ORDER") != std::string_view::npos)
        return side == "BUY" ? SignalOrderType::BuyLimit : SignalOrderType::SellLimit;
    return SignalOrderType::Market;
}

// The labelled levels, from left to right; the first faulty one decides. The values of the
// stop-loss and take-profit labels are kept in `level_values`.
std::optional<Rejected> read_levels(std::string_view text, ParsedEntrySignal& signal, std::vector<std::string_view>& level_values)
{
    // In the callbacks, returning true goes on to the next match and false ends the walk. Levels
    // stored before a refusal stay in `signal`, so the caller must drop the signal when a refusal
    // comes back.
    std::optional<Rejected> rejection;
    labelled_level_pattern().each(text, [&](const Match& m) {
        std::string label = label_of(m);
        std::string_view digits = *m.group(2);
        // Grouping has to be ruled out before converting: of "64,500" the pattern captures just
        // "64", which would convert without complaint to a price of 64.
        auto value = price_has_thousands_grouping(text, digits) ? std::nullopt : to_number(digits);
        if (!value) {
            rejection = Rejected { "price is invalid" };
            return false;
        }
        if (!is_positive(*value)) {
            rejection = Rejected { "prices must be positive finite numbers" };
            return false;
        }
        // Group 3 is the unit after the number. "SL 30 PIPS" gives digits "30" and unit "PIPS",
        // and without this test the distance 30 would be stored as a price.
        if (m.group(3)) {
            rejection = Rejected { "levels quoted in pips or points are not supported yet" };
            return false;
        }
        if (is_stop_loss_label(label)) {
            // A second stop loss is refused even when it repeats the first value, as the test asks
            // whether one is set and not whether they differ. Entries are treated alike below.
            if (signal.stop_loss) {
                rejection = Rejected { "multiple stop loss values are ambiguous" };
                return false;
            }
            signal.stop_loss = value;
            level_values.push_back(digits);
        } else if (is_entry_label(label)) {
            if (signal.entry_price) {
                rejection = Rejected { "multiple entry values are ambiguous" };
                return false;
            }
            signal.entry_price = value;
        } else if (is_take_profit_label(label)) {
            // Several targets are normal, so the first is kept and later ones are passed over:
            // "TP1 2360 TP2 2370" gives 2360. Both numbers still go into `level_values`, or the
            // "@" in "TP2 @ 2370" could later be read as the entry price.
            if (!signal.take_profit)
                signal.take_profit = value;
            level_values.push_back(digits);
        }
        return true;
    });
    return rejection;
}

// A list of take-profit levels gives its first usable one; it is never a reason for refusal.
void read_take_profit_list(std::string_view text, ParsedEntrySignal& signal)
{
    auto m = take_profit_list_pattern().first(text);
    if (!m)
        return;
    std::string_view list = *m->group(1);
    // Serves mainly plural labels, which the labelled pattern does not take: "TPS 0/2360" yields
    // the pieces "0" and "2360", skips the zero and stores 2360.
    while (!signal.take_profit && !list.empty()) {
        size_t cut = list.find_first_of(",/");
        std::string_view piece = support::utf8::trim(list.substr(0, cut));
        if (auto value = to_number(piece); value && is_positive(*value))
            signal.take_profit = value;
        // The last piece has no separator after it; `cut` is then npos, and emptying the list ends
        // the loop.
        list = cut == std::string_view::npos ? std::string_view {} : list.substr(cut + 1);
    }
}

// "@ price" or "AT price" as the entry when no label gave one.
std::optional<Rejected> read_entry_fallback(std::string_view text, ParsedEntrySignal& signal,
    const std::vector<std::string_view>& level_values)
{
    std::optional<Rejected> rejection;
    at_price_pattern().each(text, [&](const Match& m) {
        std::string_view digits = *m.group(1);
        // A price that belongs to a level is passed over and the search goes on: in "SL@2335 BUY
        // GOLD @ 2345" the first match is the stop's number and the second becomes the entry.
        if (entry_fallback_skips(digits, level_values))
            return true;
        if (price_has_thousands_grouping(text, digits)) {
            rejection = Rejected { "price is invalid" };
            return false;
        }
        if (auto value = to_number(digits); value && is_positive(*value))
            signal.entry_price = value;
        // The first price that is not a level's ends the search even when it is unusable, so "@ 0"
        // leaves the entry empty and a later "@" is not tried.
        return false;
    });
    return rejection;
}

// The first failure decides.
std::optional<ParseOutcome> validation_failure(std::string_view text, const ParsedEntrySignal& signal)
{
    // With no level at all the wider result pattern applies, which also takes a count of pips:
    // "BUY GOLD +30 PIPS" is ignored as a recap, while a bare "BUY GOLD" is refused.
    if (!signal.take_profit && !signal.stop_loss) {
        if (result_pattern().present(text))
            return Ignored { "result or recap post" };
        return Rejected { "entry signal has no stop loss or take profit" };
    }
    // Comes before the price checks so that a recap is ignored instead of being refused for prices
    // that do not fit together.
    if (auto result = validation_reports_result(text, signal))
        return *result;
    if (signal.order_type != SignalOrderType::Market && !signal.entry_price)
        return Rejected { "pending order has no entry price" };
    // Epsilon is the gap between neighbouring doubles just above 1. From 2 upwards the gaps are
    // wider, so for such prices this amounts to a test for equality.
    if (signal.stop_loss && signal.take_profit
        && std::abs(*signal.stop_loss - *signal.take_profit) <= std::numeric_limits<double>::epsilon())
        return Rejected { "stop loss and take profit must be different" };
    bool buy = signal.side == "BUY";
    // The comparisons are strict, so a level equal to the entry fails for either side. A BUY at
    // 2345 passes with a stop of 2335 and is refused with 2345 or 2350.
    if (signal.entry_price && signal.stop_loss
        && !(buy && *signal.stop_loss < *signal.entry_price) && !(!buy && *signal.stop_loss > *signal.entry_price))
        return Rejected { "stop loss is on the unsafe side of entry" };
    if (signal.entry_price && signal.take_profit
        && !(buy && *signal.take_profit > *signal.entry_price) && !(!buy && *signal.take_profit < *signal.entry_price))
        return Rejected { "take profit is on the wrong side of entry" };
    if (auto refused = validation_targets_side_without_entry(signal))
        return *refused;
    return std::nullopt;
}

}

// Management reading asks this before it gives way to an entry. It wants one side, a symbol and a
// stop-loss or take-profit label or list; order type, prices and their sides go unjudged, so
// read_entry may still refuse a post that passes here.
bool reads_as_complete_entry(const Post& post)
{
    auto tokens = tokens_of(post.text);
    auto side = side_of(tokens);
    const auto* found = std::get_if<Side>(&side);
    if (!found || !symbol_token(tokens, found->token, post))
        return false;
    bool level = false;
    labelled_level_pattern().each(post.text, [&](const Match& m) {
        std::string label = label_of(m);
        // Each match overwrites `level`, which works because the walk stops at the first true: an
        // entry label leaves it false and the search goes on.
        level = is_stop_loss_label(label) || is_take_profit_label(label);
        return !level;
    });
    return level || take_profit_list_pattern().present(post.text);
}

ParseOutcome read_entry(const Post& post)
{
    std::string_view text = post.text;
    auto tokens = tokens_of(text);
    auto side = side_of(tokens);
    if (std::holds_alternative<std::monostate>(side))
        return not_a_signal(text);
    if (auto* refused = std::get_if<Rejected>(&side))
        return *refused;
    const auto& [side_word, side_token] = std::get<Side>(side);

    ParsedEntrySignal signal;
    signal.side = std::string(side_word);
    // Settled before the symbol, so a post that contradicts its own side is refused for that and
    // not for a missing symbol.
    auto order_type = order_type_of(text, side_word);
    if (auto* refused = std::get_if<Rejected>(&order_type))
        return *refused;
    signal.order_type = std::get<SignalOrderType>(order_type);

    auto symbol = symbol_token(tokens, side_token, post);
    if (!symbol)
        return Rejected { "missing or invalid symbol next to trade side" };
    signal.symbol = strip_symbol_separators(*symbol);

    std::vector<std::string_view> level_values;
    if (auto refused = read_levels(text, signal, level_values))
        return *refused;
    if (!signal.take_profit)
        read_take_profit_list(text, signal);
    // Must follow read_levels, which fills both the labelled entry and the `level_values` that the
    // fallback needs to tell a level's price from an entry's.
    if (!signal.entry_price) {
        if (auto refused = read_entry_fallback(text, signal, level_values))
            return *refused;
    }
    if (auto failure = validation_failure(text, signal))
        return *failure;
    return signal;
}

}
