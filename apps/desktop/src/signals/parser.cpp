/*
 * Sorts a chat message into one of the four parse outcomes and holds the word tables and small
 * tests for sides, symbols, numbers and order types. parse_signal normalises the text once and
 * hands the same post to the management reader and, where that finds nothing or gives way, to the
 * entry reader. The word tests compare exactly against upper-case tables, so a token must be in
 * upper case to match. Nothing here keeps state between calls.
 */
#include "signals/parser.hpp"

#include "signals/parser/mends.hpp"
#include "signals/parser/reading.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tessarine::signals::parser {

namespace {

// The array sizes are written out, so a new word needs a larger number. A size greater than the
// list would leave empty entries at the end, which an empty token would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> side_words = {{
    {"BUY", "BUY"}, {"LONG", "BUY"}, {"BELI", "BUY"}, {"ACHAT", "BUY"}, {"COMPRA", "BUY"}, {"KAUFEN", "BUY"},
    {"COMPRAR", "BUY"}, {"SELL", "SELL"}, {"JUAL", "SELL"}, {"SHORT", "SELL"}, {"VENTA", "SELL"},
    {"VENTE", "SELL"}, {"VENDER", "SELL"}, {"VERKAUFEN", "SELL"},
}};

// Words that are never an entry's symbol. The side words of other languages are not among them.
constexpr std::array<std::string_view, 62> non_symbol_words = {
    "BUY", "SELL", "LONG", "SHORT", "NOW", "MARKET", "ENTRY", "ENTRIES", "PRICE", "STOP", "LOSS", "TAKE",
    "PROFIT", "TARGET", "TARGETS", "TP", "TP1", "TP2", "TP3", "TP4", "TP5", "SL", "LIMIT", "ORDER", "ORDERS",
    "PENDING", "ZONE", "RANGE", "LAYER", "LAYERS", "OPEN", "CLOSE", "EXIT", "CANCEL", "HALF", "PARTIAL",
    "PARTIALS", "ALL", "BREAK", "EVEN", "BREAKEVEN", "RISK", "FREE", "ZERO", "PIPS", "PIP", "POINT", "POINTS",
    "LOT", "LOTS", "TRADE", "TRADES", "POSITION", "SIGNAL", "SETUP", "MOVE", "UPDATE", "SECURE", "BOOK", "AND",
    "THE", "FOR",
};

// Names a management post may use for its instrument without further tests.
constexpr std::array<std::string_view, 16> known_instruments = {
    "OIL", "WTI", "DAX", "DOW", "GOLD", "US30", "BRENT", "US100", "US500", "GER40", "UK100", "JP225", "SILVER",
    "NASDAQ", "NAS100", "SPX500",
};

template<size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Plain ASCII ranges, so the result does not depend on the locale and the bytes of a multi-byte
// character count as neither letter nor digit.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}

namespace detail {

bool is_known_instrument(std::string_view token) { return contains(known_instruments, token); }

std::optional<double> to_number(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    // from_chars leaves value untouched when the number is out of range, so the text decides which
    // way it went. A 1 followed by 400 zeros has a nonzero digit before the point and becomes
    // infinity; "0." followed by 400 zeros and a 1 has none and becomes 0.
    if (error == std::errc::result_out_of_range) {
        std::string_view whole = digits.substr(0, digits.find('.'));
        bool large = std::any_of(whole.begin(), whole.end(), [](char c) { return c != '0'; });
        return large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    // The whole token must be a number: "1.2.3" stops at the second point and yields nothing.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Turns away zero, the infinity that to_number gives for a huge number, and NaN, which fails the
// first comparison.
bool is_positive(double value) { return value > 0 && std::isfinite(value); }

}

std::string_view to_text(SignalOrderType type)
{
    switch (type) {
    case SignalOrderType::Market:
        return "MARKET";
    case SignalOrderType::BuyLimit:
        return "BUY_LIMIT";
    case SignalOrderType::SellLimit:
        return "SELL_LIMIT";
    case SignalOrderType::BuyStop:
        return "BUY_STOP";
    case SignalOrderType::SellStop:
        return "SELL_STOP";
    }
    return "MARKET";
}

std::optional<SignalOrderType> parse_order_type(std::string_view text)
{
    // Compares with to_text, so the names read back are the ones written. A new order type must be
    // added to this list as well as to the switch.
    for (auto type : { SignalOrderType::Market, SignalOrderType::BuyLimit, SignalOrderType::SellLimit,
             SignalOrderType::BuyStop, SignalOrderType::SellStop }) {
        if (to_text(type) == text)
            return type;
    }
    return std::nullopt;
}

// The returned view points into the static table, so it stays valid after the token is gone.
std::optional<std::string_view> side_from_word(std::string_view token)
{
    for (const auto& [word, side] : side_words) {
        if (word == token)
            return side;
    }
    return std::nullopt;
}

bool is_symbol_candidate(std::string_view token)
{
    if (token.size() < 3 || contains(non_symbol_words, token))
        return false;
    // Letters are counted wherever they stand: "NAS100" has three and passes, "US30" has two and
    // does not.
    return std::count_if(token.begin(), token.end(), is_letter) >= 3;
}

bool looks_like_instrument(std::string_view token)
{
    if (contains(known_instruments, token))
        return true;
    auto letters = std::count_if(token.begin(), token.end(), is_letter);
    auto digits = std::count_if(token.begin(), token.end(), is_digit);
    if (token.size() == 6 && letters == 6)
        return true;
    // Short index names: "DE40" passes with two letters and two digits, while "TP1" fails on its
    // single digit.
    return letters >= 2 && letters <= 5 && digits >= 2 && digits <= 3;
}

// "XAU-USD" becomes "XAUUSD"; other characters, a slash among them, are kept.
std::string strip_symbol_separators(std::string_view token)
{
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        if (c != '-' && c != '.' && c != '_')
            out.push_back(c);
    }
    return out;
}

// Unreadable text first, then management (a post holding any management phrase is a management
// signal, even when it also reads as a complete entry), then the entry, then what is no signal.
ParseOutcome parse_signal(std::string_view text)
{
    detail::Post post = detail::normalise(text);
    if (!detail::has_readable_text(post.text))
        return Ignored { "message has no readable text" };

    auto management = detail::read_management(post);
    if (management.intents.empty() && !management.refusal)
        return detail::read_entry(post);
    // Asked before the refusal is returned, so a post that gives way is read as an entry even when
    // its management part would have been refused.
    if (detail::management_gives_way_to_conditional_entry(post))
        return detail::read_entry(post);
    if (management.refusal)
        return *management.refusal;
    // With no refusal left, the first test guarantees at least one intent here, which keeps the
    // rule that a management signal's intents are never empty.
    return ParsedManageSignal { detail::management_symbol(post), std::move(management.intents) };
}

}
