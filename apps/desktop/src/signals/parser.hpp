#pragma once

// The signal parser: reads one chat message and decides whether it opens a trade, manages open
// trades, is to be ignored or is to be rejected with a reason. Rule-based and stateless apart from
// the compiled patterns, which are shared read-only by every caller.

#include "protocol/manage_intent.hpp"

#include <cstdint>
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
    // For a pending order only: the seconds from the post after which the provider calls the order
    // off ("cancel in 2 hours if not triggered", "valid for 30 minutes").
    std::optional<std::int64_t> expires_after_seconds = {};
    bool operator==(const ParsedEntrySignal&) const = default;
};

struct ParsedManageSignal {
    std::optional<std::string> symbol;
    std::vector<protocol::ManageIntent> intents; // never empty
    // The other instruments the instructions apply to alike, in the order named: "Close GBPJPY and
    // USDJPY" is GBPJPY with USDJPY here. Empty unless the post plainly gives every instrument it
    // names the same instructions.
    std::vector<std::string> further_symbols = {};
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

// The refusal of a post whose reading failed inside the parser.
inline constexpr std::string_view unreadable_message = "message could not be read";

// Never fails: every text, valid UTF-8 or not, yields an outcome.
ParseOutcome parse_signal(std::string_view text);

// "BUY" or "SELL" for a token that names a side in one of the supported languages.
std::optional<std::string_view> side_from_word(std::string_view token);

// Whether a token may be the instrument of an entry signal.
bool is_symbol_candidate(std::string_view token);

// Whether a token may be the instrument a management post refers to.
bool looks_like_instrument(std::string_view token);

// Whether a management symbol surely names an instrument rather than a word that happens to have
// six letters: a known instrument, a name with digits ("DE40"), two currency codes ("GBPUSD"), a
// coin by its code or quoted in tether ("BTC", "BTCUSDT"), or one of these with a broker's suffix
// ("XAUUSDM", "GOLDM", "US30CASH").
bool names_instrument(std::string_view symbol);

// Whether two symbols name one instrument: the same name, or two names channels use for it
// alike ("GOLD" and "XAUUSD", "DAX" and "GER40").
bool same_instrument(std::string_view a, std::string_view b);

std::string strip_symbol_separators(std::string_view token);

namespace detail {

// Makes white-space and digit loops possessive where the item after them cannot start with a
// character the loop takes, so a failing match cannot backtrack into them; what matches and what
// each group captures stay the same. Exposed for tests.
std::string make_loops_possessive(std::string_view pattern);

// Where a pattern's matches stand to its keywords.
enum class KeywordLead {
    AtKeyword,      // every match starts where one of them starts
    CharBefore,     // every match starts where one starts or one character before it
    Inside,         // every match holds one somewhere
};

struct PatternSource {
    std::string_view name;
    std::string_view text;
    // For patterns that are only asked whether they match: a form that matches somewhere exactly
    // when the written one does, in linear time. Empty when the written form serves.
    std::string_view presence = {};
    // Upper-case literals separated by "|", one of which every match holds; a text without any of
    // them is not searched, and with a lead other than Inside only the places they occur are tried.
    std::string_view keywords = {};
    KeywordLead lead = KeywordLead::Inside;
    // Upper-case literals separated by "|", one of which every match holds somewhere besides its
    // keywords: from a place with none of them after it, no search is made.
    std::string_view inside = {};
};

// Whether the text holds a character that case-insensitive matching equates with an ASCII
// letter although it is not one (the Kelvin sign, the long s): keywords then prove nothing.
bool folds_into_ascii(std::string_view text);

// The successive matches of the symbol token pattern, found without the engine.
std::vector<std::string_view> symbol_tokens(std::string_view text);

// The eighteen patterns as written, before the rewrite. Exposed for tests.
std::span<const PatternSource> pattern_sources();

// The alternatives at the outermost level of a pattern, each with the pattern's flags.
std::vector<std::string> top_level_alternatives(std::string_view pattern);

}

}
