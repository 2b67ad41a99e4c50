#pragma once

// What the parser's steps share: the normalised post, its tokens, the word lists and numbers.

#include "signals/parser.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::signals::parser::detail {

// A message as every step reads it: upper-cased, pairs joined, no-break spaces made plain.
struct Post {
    std::string text;
    // The pairs that joining wrote ("XAU / USD" became "XAUUSD").
    std::vector<std::string> joined_pairs;
};

Post normalise(std::string_view message);
bool has_readable_text(std::string_view text);

// The successive matches of the symbol token pattern.
std::vector<std::string_view> tokens_of(std::string_view text);

bool is_known_instrument(std::string_view token);

// Digits with an optional fraction, as the patterns capture them. Too large a number becomes
// infinity and too small a one 0, so both end up refused as not positive.
std::optional<double> to_number(std::string_view digits);
bool is_positive(double value);

// Instructions for open trades found in the post, or the refusal of one the parser cannot read.
struct ManagementReading {
    std::vector<protocol::ManageIntent> intents;
    std::optional<Rejected> refusal;
};

ManagementReading read_management(const Post&);
std::optional<std::string> management_symbol(const Post&);

ParseOutcome read_entry(const Post&);
// Whether the post holds one side, a symbol for it and a stop-loss or take-profit level or list.
bool reads_as_complete_entry(const Post&);

}
