/*
 * Decides the special cases that the entry and management readings ask about between their
 * ordinary steps. The functions keep no state: they look at the text, the tokens or the half-built
 * signal and answer with a yes or no, a symbol, or a refusal that is empty when there is no
 * objection. The instrument tests build on is_instrument_token, which joins the known names, the
 * code table here and the pairs that normalise joined. Two of the price rules work on addresses
 * and so need views into the same text.
 */
#include "signals/parser/mends.hpp"

#include "signals/parser/patterns.hpp"

#include <algorithm>
#include <array>

namespace tessarine::signals::parser::detail {

namespace {

// The codes the pair joining knows, tether included.
constexpr std::array<std::string_view, 16> pair_codes = {
    "XAU", "XAG", "XPT", "XPD", "EUR", "GBP", "USD", "AUD", "NZD", "CAD", "CHF", "JPY", "BTC", "ETH", "XRP", "USDT",
};

bool is_pair_code(std::string_view code) { return std::find(pair_codes.begin(), pair_codes.end(), code) != pair_codes.end(); }

// Two different codes written together ("XAUUSD", "BTCUSDT").
bool is_two_codes(std::string_view name)
{
    // The codes are three letters long, save USDT with four, so these two cuts cover each way to
    // split a pair: "BTCUSDT" splits at 3, "USDTUSD" at 4. The size test keeps substr within the
    // name.
    for (size_t cut : { size_t(3), size_t(4) }) {
        if (name.size() > cut && is_pair_code(name.substr(0, cut)) && is_pair_code(name.substr(cut))
            && name.substr(0, cut) != name.substr(cut))
            return true;
    }
    return false;
}

// A position past the end counts as no digit, so callers can look ahead without testing the
// length.
bool is_digit_at(std::string_view text, size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }

}

std::optional<Rejected> close_all_keeps_to_some(std::string_view text)
{
    if (close_all_but_some_pattern().present(text))
        return Rejected { std::string(close_all_but_some_refusal) };
    return std::nullopt;
}

bool is_instrument_token(std::string_view token, const Post& post)
{
    // Joined pairs are stored without separators, so the token is stripped before it is compared.
    // Their list also covers codes outside the table: "USD/SEK" was joined to USDSEK, though SEK
    // is not among the codes.
    std::string name = strip_symbol_separators(token);
    return is_known_instrument(name) || is_two_codes(name)
        || std::find(post.joined_pairs.begin(), post.joined_pairs.end(), name) != post.joined_pairs.end();
}

bool symbol_considers_instruments_only(const std::vector<std::string_view>& tokens, const Post& post)
{
    // Asks for the same two properties as the search in symbol_token; an instrument that is no
    // symbol candidate must not switch the restriction on.
    return std::any_of(tokens.begin(), tokens.end(),
        [&](std::string_view token) { return is_symbol_candidate(token) && is_instrument_token(token, post); });
}

std::optional<std::string> management_symbol_from_instruments(const std::vector<std::string_view>& tokens, const Post& post)
{
    for (std::string_view token : tokens) {
        if (is_instrument_token(token, post))
            return strip_symbol_separators(token);
    }
    return std::nullopt;
}

bool management_gives_way_to_conditional_entry(const Post& post)
{
    return condition_pattern().present(post.text) && reads_as_complete_entry(post);
}

std::optional<Rejected> order_type_side_disagrees(std::string_view order_side, std::string_view side)
{
    if (order_side != side)
        return Rejected { "message contains multiple trade sides" };
    return std::nullopt;
}

bool price_has_thousands_grouping(std::string_view text, std::string_view number)
{
    if (number.empty() || number.size() > 3 || number.find('.') != std::string_view::npos)
        return false;
    // The pointer difference gives the number's offset. In "@ 64,500" the number "64" starts at 2,
    // `after` is 4 and holds the comma, 5 to 7 are digits and 8 is the end, so it is grouped.
    // "64,50" and "64,5000" are not.
    size_t after = static_cast<size_t>(number.data() - text.data()) + number.size();
    return after < text.size() && text[after] == ',' && is_digit_at(text, after + 1) && is_digit_at(text, after + 2)
        && is_digit_at(text, after + 3) && !is_digit_at(text, after + 4);
}

bool entry_fallback_skips(std::string_view number, const std::vector<std::string_view>& level_values)
{
    // Compares addresses and not digits: an entry that happens to equal the stop's number
    // elsewhere in the post is still read.
    return std::any_of(level_values.begin(), level_values.end(),
        [&](std::string_view value) { return value.data() == number.data(); });
}

std::optional<Ignored> validation_reports_result(std::string_view text, const ParsedEntrySignal& signal)
{
    if (!signal.stop_loss && result_word_pattern().present(text))
        return Ignored { "result or recap post" };
    return std::nullopt;
}

std::optional<Rejected> validation_targets_side_without_entry(const ParsedEntrySignal& signal)
{
    // With an entry price, validation_failure has already held each level against it, so this
    // judges just the pair of levels: a BUY with stop 2335 and target 2360 passes, and the same
    // numbers swapped are refused.
    if (signal.entry_price || !signal.stop_loss || !signal.take_profit)
        return std::nullopt;
    bool buy = signal.side == "BUY";
    if ((buy && *signal.stop_loss < *signal.take_profit) || (!buy && *signal.stop_loss > *signal.take_profit))
        return std::nullopt;
    return Rejected { "take profit is on the wrong side of entry" };
}

}
