#pragma once

// The signal parser: reads one chat message and decides whether it opens a trade, manages open
// trades, is to be ignored or is to be rejected with a reason. Rule-based and stateless apart from
// the compiled patterns, which are shared read-only by every caller. The steps live in
// signals/parser/: normalising, patterns, management, entry, and the amended rules.

#include "protocol/manage_intent.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarine::signals::parser {

// The order type of a normalized signal; stored by name.
enum class SignalOrderType { Market, BuyLimit, SellLimit, BuyStop, SellStop };
std::string_view to_text(SignalOrderType); // "MARKET", "BUY_LIMIT", ...
std::optional<SignalOrderType> parse_order_type(std::string_view);

struct ParsedEntrySignal {
    std::string symbol;
    std::string side; // "BUY" or "SELL"
    SignalOrderType order_type = SignalOrderType::Market;
    std::optional<double> entry_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    bool operator==(const ParsedEntrySignal&) const = default;
};

struct ParsedManageSignal {
    std::optional<std::string> symbol;
    std::vector<protocol::ManageIntent> intents; // never empty
    bool operator==(const ParsedManageSignal&) const = default;
};

struct Ignored {
    std::string reason;
    bool operator==(const Ignored&) const = default;
};

struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
};

// Exactly one of: a new trade, instructions for open trades, a message to ignore, a message to
// reject.
using ParseOutcome = std::variant<ParsedEntrySignal, ParsedManageSignal, Ignored, Rejected>;

// Never fails: every text, valid UTF-8 or not, yields an outcome.
ParseOutcome parse_signal(std::string_view text);

// "BUY" or "SELL" for a token that names a side in one of the supported languages.
std::optional<std::string_view> side_from_word(std::string_view token);

// Whether a token may be the instrument of an entry signal.
bool is_symbol_candidate(std::string_view token);

// Whether a token may be the instrument a management post refers to.
bool looks_like_instrument(std::string_view token);

std::string strip_symbol_separators(std::string_view token);

namespace detail {

// Makes white-space and digit loops possessive where the item after them cannot start with a
// character the loop takes, so a failing match cannot backtrack into them; what matches and what
// each group captures stay the same. Exposed for tests.
std::string make_loops_possessive(std::string_view pattern);

struct PatternSource {
    std::string_view name;
    std::string_view text;
};

// Every pattern the parser matches with, as written before the rewrite. Exposed for tests.
std::span<const PatternSource> pattern_sources();

}

}
