/*
 * Reads instructions for trades that are already open and gathers them as intents in a
 * ManagementReading. A close of all, or its refusal, ends the reading at once; otherwise the
 * cancel, close, stop and target tests each add at most one intent, in that order, so one post can
 * give several. A refusal met in a price does not remove intents found before or after it, so both
 * fields of the result have to be looked at. management_symbol separately finds the instrument
 * meant.
 */
#include "signals/parser/mends.hpp"
#include "signals/parser/patterns.hpp"
#include "signals/parser/reading.hpp"

#include <charconv>
#include <cstdint>

namespace tessarine::signals::parser::detail {

namespace {

using Intent = protocol::ManageIntent;

// The share a partial close takes: a percentage, then a fraction, then "HALF" anywhere in the
// post, else the trader's default share. Both numbers are looked for in the whole post.
protocol::ClosePortion close_portion(std::string_view text)
{
    if (auto m = close_percent_pattern().first(text)) {
        int percent = 0;
        std::string_view digits = *m->group(1);
        // The pattern allows at most three digits, so the number fits an int. "CLOSE 30%" gives
        // 0.3, 100 or more a full close, and 0 falls through to the tests below.
        std::from_chars(digits.data(), digits.data() + digits.size(), percent);
        if (percent >= 100)
            return protocol::ClosePortion::full();
        if (percent > 0)
            return protocol::ClosePortion::fraction(percent / 100.0);
    }
    if (auto m = close_fraction_pattern().first(text)) {
        // Each group is a single digit from 1 to 9, so subtracting '0' gives its value. "CLOSE
        // 1/4" gives 0.25; "2/2" or "3/2" is no proper part and falls through.
        int numerator = (*m->group(1))[0] - '0';
        int denominator = (*m->group(2))[0] - '0';
        if (denominator > numerator && denominator > 0)
            return protocol::ClosePortion::fraction(static_cast<double>(numerator) / denominator);
    }
    if (text.find("HALF") != std::string_view::npos)
        return protocol::ClosePortion::fraction(0.5);
    return protocol::ClosePortion::default_share();
}

// A new stop or target price: nothing for 0, a refusal for one written with thousands grouping.
std::optional<double> new_level(std::string_view text, std::string_view digits, ManagementReading& reading)
{
    if (price_has_thousands_grouping(text, digits)) {
        // The stop and the target both come through here, and the first refusal is kept.
        if (!reading.refusal)
            reading.refusal = Rejected { "price is invalid" };
        return std::nullopt;
    }
    auto value = to_number(digits);
    if (!value || !is_positive(*value))
        return std::nullopt;
    return value;
}

}

ManagementReading read_management(const Post& post)
{
    std::string_view text = post.text;
    ManagementReading reading;
    // Has to come first: "CLOSE ALL LONGS" also matches the close-all pattern and would otherwise
    // close the shorts as well.
    if (auto refused = close_all_keeps_to_some(text)) {
        reading.refusal = std::move(refused);
        return reading;
    }
    if (close_all_pattern().present(text)) {
        reading.intents.push_back({ Intent::CloseAll {} });
        return reading;
    }
    if (cancel_pattern().present(text))
        reading.intents.push_back({ Intent::CancelPending {} });
    // The partial test goes first because the plain close pattern also matches a line that begins
    // with "CLOSE HALF", which would then become a full close.
    if (partial_close_pattern().present(text))
        reading.intents.push_back({ Intent::Close { close_portion(text) } });
    else if (close_pattern().present(text))
        reading.intents.push_back({ Intent::Close { protocol::ClosePortion::full() } });

    if (break_even_pattern().present(text)) {
        reading.intents.push_back({ Intent::BreakEven { 0 } });
    } else if (auto m = move_stop_pattern().first(text)) {
        if (auto price = new_level(text, *m->group(1), reading))
            reading.intents.push_back({ Intent::SetStop { *price } });
    }

    if (auto m = set_target_pattern().first(text)) {
        // Without an index the first target is meant. "SET TP2 TO 2370" gives index 2 and price
        // 2370.
        std::uint8_t index = m->group(1) ? static_cast<std::uint8_t>((*m->group(1))[0] - '0') : 1;
        if (auto price = new_level(text, *m->group(2), reading))
            reading.intents.push_back({ Intent::SetTarget { index, *price } });
    }
    return reading;
}

std::optional<std::string> management_symbol(const Post& post)
{
    auto tokens = tokens_of(post.text);
    if (auto instrument = management_symbol_from_instruments(tokens, post))
        return instrument;
    for (std::string_view token : tokens) {
        if (looks_like_instrument(token))
            return strip_symbol_separators(token);
    }
    return std::nullopt;
}

}
