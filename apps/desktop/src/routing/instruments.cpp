#include "routing/instruments.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace tessarine::routing {

namespace {

// Besides the names a management post may use without further tests, the other names channels
// and brokers give them (same_instrument tells them alike): "Close USOIL" names oil. Traders'
// shorthand names the pairs it is used for alone ("Close GU").
constexpr std::array<std::string_view, 30> instrument_names = {
    "OIL", "WTI", "DAX", "DOW", "GOLD", "US30", "BRENT", "US100", "US500", "GER40", "UK100", "JP225", "SILVER",
    "NASDAQ", "NAS100", "SPX500", "USOIL", "UKOIL", "XTIUSD", "XBRUSD", "USTEC", "NDX", "SPX", "FTSE", "NIKKEI", "DJI",
    "GU", "UJ", "GJ", "EJ",
};

constexpr std::array<std::string_view, 30> currencies = {
    "XAU", "XAG", "XPT", "XPD", "EUR", "GBP", "USD", "AUD", "NZD", "CAD", "CHF", "JPY", "BTC", "ETH", "XRP",
    "LTC", "SGD", "HKD", "NOK", "SEK", "DKK", "PLN", "HUF", "CZK", "ZAR", "MXN", "TRY", "CNH", "RUB", "ILS",
};

template<size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a name has the shape of an instrument's: six letters, or two to five letters with two or
// three digits.
bool shaped_like_instrument(std::string_view token)
{
    auto letters = std::count_if(token.begin(), token.end(), is_letter);
    auto digits = std::count_if(token.begin(), token.end(), is_digit);
    if (token.size() == 6 && letters == 6)
        return true;
    return letters >= 2 && letters <= 5 && digits >= 2 && digits <= 3;
}

// A coin by its code alone, as an entry names it ("Buy BTC").
bool names_coin(std::string_view symbol)
{
    return symbol == "BTC" || symbol == "ETH" || symbol == "XRP" || symbol == "LTC";
}

// The name a broker's suffix was added to, as posts and entries write it with the separator
// dropped: a pair, metal or index spelt out with one letter after it ("EURUSDm", "XAUUSD.m",
// "GOLD.m"), a name with digits with up to four ("US30.cash"). Nothing for any other name: longer
// letters after a pair may be a coin in tether misspelt ("BTCUSDTX"), and a coin in tether is no
// suffixed pair.
std::optional<std::string_view> before_broker_suffix(std::string_view symbol)
{
    if (symbol.size() < 5 || symbol.size() > 10 || !is_letter(symbol.back()) || symbol.ends_with("USDT"))
        return std::nullopt;
    size_t letters_end = symbol.size() - 1;
    while (letters_end > 0 && is_letter(symbol[letters_end - 1]))
        --letters_end;
    if (letters_end == 0) {
        std::string_view base = symbol.substr(0, symbol.size() - 1);
        bool pair = base.size() == 6 && listed(currencies, base.substr(0, 3)) && listed(currencies, base.substr(3));
        if (pair || (symbol.size() <= 7 && listed(instrument_names, base)))
            return base;
        return std::nullopt;
    }
    std::string_view base = symbol.substr(0, letters_end);
    if (is_digit(symbol[letters_end - 1]) && symbol.size() - letters_end <= 4
        && (listed(instrument_names, base) || shaped_like_instrument(base)))
        return base;
    return std::nullopt;
}

// Whether two names are names channels use alike for one instrument.
bool named_alike(std::string_view a, std::string_view b)
{
    // Unused places stay empty, which no symbol is.
    using Names = std::array<std::string_view, 5>;
    // A coin by its code is the coin against the dollar ("BTC", "BTCUSD"); in tether it is quoted
    // elsewhere at another price, so "BTCUSDT" stays a name of its own.
    static constexpr std::array<Names, 16> instruments = { {
        { "GOLD", "XAUUSD" },
        { "GBPUSD", "GU" },
        { "USDJPY", "UJ" },
        { "GBPJPY", "GJ" },
        { "EURJPY", "EJ" },
        { "SILVER", "XAGUSD" },
        { "US30", "DOW", "DJ30", "WS30", "DJI" },
        { "NAS100", "NASDAQ", "US100", "USTEC", "NDX" },
        { "US500", "SPX500", "SP500", "SPX" },
        { "GER40", "DAX", "DE40", "GER30", "DE30" },
        { "UK100", "FTSE", "FTSE100" },
        { "JP225", "JPN225", "NIKKEI", "NIKKEI225" },
        { "OIL", "WTI", "USOIL", "XTIUSD" },
        { "BRENT", "UKOIL", "XBRUSD" },
        { "BTC", "BTCUSD" },
        { "ETH", "ETHUSD" },
    } };
    if (a.empty() || b.empty())
        return false;
    return std::ranges::any_of(instruments, [&](const Names& names) { return listed(names, a) && listed(names, b); });
}

}

bool names_instrument(std::string_view symbol)
{
    if (listed(instrument_names, symbol))
        return true;
    if (symbol.size() == 6 && listed(currencies, symbol.substr(0, 3)) && listed(currencies, symbol.substr(3)))
        return true;
    // A coin quoted in tether ("BTCUSDT").
    if (symbol.size() == 7 && listed(currencies, symbol.substr(0, 3)) && symbol.substr(3) == "USDT")
        return true;
    if (names_coin(symbol))
        return true;
    // Not a listed name, looked up above: only its shape is left to tell.
    if (shaped_like_instrument(symbol) && !(symbol.size() == 6 && std::all_of(symbol.begin(), symbol.end(), is_letter)))
        return true;
    return before_broker_suffix(symbol).has_value();
}

bool same_instrument(std::string_view a, std::string_view b)
{
    if (a == b || named_alike(a, b))
        return true;
    // "Close XAUUSD.m" after an XAUUSD entry, or "close gold" after one of GOLD.m.
    auto bare_a = before_broker_suffix(a).value_or(a);
    auto bare_b = before_broker_suffix(b).value_or(b);
    if (bare_a.size() == a.size() && bare_b.size() == b.size())
        return false;
    return bare_a == bare_b || named_alike(bare_a, bare_b);
}

}
