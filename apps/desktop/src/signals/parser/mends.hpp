#pragma once

// Rules by which this parser departs from its plain order of tests, each named for the step it
// changes, so that every departure stands in one place. Patterns are given as the engine receives
// them before the possessive rewrite.

#include "signals/parser.hpp"
#include "signals/parser/reading.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::signals::parser::detail {

// Labelled levels: a take-profit label may carry its index apart from it, as white space, one digit
// and then its value after ":", "=", "@" or "-": "TP 1: 2360" is the label TP1 at 2360, not a take
// profit of 1. "TP 1" with nothing after it stays a take profit of 1. An index digit glued to the
// label counts as one only when no further digit follows it ("TP2360" is a level of 2360).
inline constexpr std::string_view labelled_levels_with_index_apart =
    R"re((?im)(?:^|[^A-Z0-9])(ENTRY|ENTRIES|PRICE|OPEN|SL|S/L|STOP\s*LOSS|STOPLOSS|TP(?:[1-9](?![0-9])|\s+[1-9](?=\s*[:=@\-]\s*[0-9]))?|T/P|TAKE\s*PROFIT(?:[1-9](?![0-9])|\s+[1-9](?=\s*[:=@\-]\s*[0-9]))?|TARGET(?:[1-9](?![0-9])|\s+[1-9](?=\s*[:=@\-]\s*[0-9]))?)\s*(?:PRICE|ZONE|LEVEL)?\s*[:=@\-]?\s*([0-9]+(?:\.[0-9]+)?)(?:\s*(PIPS?|POINTS?))?)re";

// Order type: "STOP" that opens a stop loss ("BUY⏎STOP LOSS: 2335", "SELL STOP-LOSS") makes no stop
// order.
inline constexpr std::string_view order_type_stop_not_stop_loss = R"re(\b(BUY|SELL)\s*(LIMIT|STOP(?![\s\-]*LOSS))\b)re";

// Validation: the result vocabulary alone, without a number quoted in pips or points.
inline constexpr std::string_view validation_result_words =
    R"re((?i)\b(HIT|REACHED|SMASHED|CONGRAT\w*|RESULTS?|RUNNING|SECURED|BANKED|CLOSED|WEEKLY|MONTHLY|ACCURACY|WIN\s*RATE|PROFIT\s+TODAY)\b)re";

// Management intents: a word that makes an instruction wait for something ("close half at TP1",
// "move SL to BE once TP1 is hit").
inline constexpr std::string_view management_condition_words =
    R"re((?i)\b(?:AFTER|IF|WHEN|ONCE)\b|\b(?:AT|ON)\s+(?:TP|TARGET)(?:\s*[1-9])?\b)re";

// Close all: a close of all followed on its line by the side or the exception it keeps to
// ("Close all longs on gold", "Close all trades except EURUSD").
inline constexpr std::string_view close_all_but_some =
    R"re((?i)\b(?:CLOSE|EXIT|FLAT)\s+(?:ALL|EVERYTHING)\b(?:[^\S\n]+(?:THE|MY|OUR|OPEN)\b)*(?:[^\S\n]+(?:TRADES?|POSITIONS?)\b)?[^\S\n]+(?:BUYS?|SELLS?|LONGS?|SHORTS?|EXCEPT|BUT|EXCLUDING)\b)re";

inline constexpr std::string_view close_all_but_some_refusal = "closing only some of the open trades is not supported yet";

// Close all: a close of all that keeps to some of the trades is refused, as the trades cannot be
// told apart by side or exception.
std::optional<Rejected> close_all_keeps_to_some(std::string_view text);

// Whether a token names an instrument beyond doubt: its form without separators is a known
// instrument, two currency or coin codes written together, or a pair that normalising joined.
bool is_instrument_token(std::string_view token, const Post&);

// Symbol: where the post holds an instrument token that may be an entry's symbol, only such tokens
// are considered, so a stray word is not taken for the instrument ("XAUUSD BUY SL 2335 TP 2360 Not
// financial advice").
bool symbol_considers_instruments_only(const std::vector<std::string_view>& tokens, const Post&);

// Management symbol: the first instrument token the post holds, any known instrument included;
// nothing when it holds none, and the shape of the tokens decides.
std::optional<std::string> management_symbol_from_instruments(const std::vector<std::string_view>& tokens, const Post&);

// Management intents give way to the entry when the post makes them wait for a condition and reads
// as a complete entry: "XAUUSD BUY @2345 SL 2335 TP 2355 close half at TP1" is that entry.
bool management_gives_way_to_conditional_entry(const Post&);

// Order type: a pending order of the other side than the post's is a second side.
std::optional<Rejected> order_type_side_disagrees(std::string_view order_side, std::string_view side);

// Prices: a number of one to three digits followed directly by "," and exactly three digits is
// written with thousands grouping ("@ 64,500", "2,345.50") and is no price the parser can read.
// `number` is a view into `text`.
bool price_has_thousands_grouping(std::string_view text, std::string_view number);

// Entry fallback: an "@" or "AT" price that is the value of a stop-loss or take-profit level is
// that level's, not the entry's ("BUY GOLD SL@2335 TP@2360"). `level_values` are views into the
// post's text.
bool entry_fallback_skips(std::string_view number, const std::vector<std::string_view>& level_values);

// Validation: an entry without stop loss told in result words reports a result ("BUY GOLD TP1 HIT
// +30 PIPS").
std::optional<Ignored> validation_reports_result(std::string_view text, const ParsedEntrySignal&);

// Validation: without an entry price the stop loss and take profit still tell the side: a BUY has
// its stop below its target, a SELL above.
std::optional<Rejected> validation_targets_side_without_entry(const ParsedEntrySignal&);

}
