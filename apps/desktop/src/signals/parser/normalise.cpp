/*
 * Prepares a raw message for the parser: upper case, valid UTF-8, pairs joined, no-break spaces
 * made plain. The order counts, since the matcher is run on the text to join pairs and needs it
 * valid by then. The resulting Post carries the text and the joined names, and tokens_of cuts that
 * text into views, which last no longer than the text itself.
 */
#include "signals/parser/patterns.hpp"
#include "signals/parser/reading.hpp"

#include "support/utf8.hpp"

#include <algorithm>

namespace tessarine::signals::parser::detail {

Post normalise(std::string_view message)
{
    std::string upper = support::utf8::to_upper(message);
    if (!support::utf8::is_valid(upper)) {
        // The matcher is told the text is valid UTF-8; replace anything that is not.
        std::string clean;
        size_t at = 0;
        while (at < upper.size())
            support::utf8::append(clean, support::utf8::decode(upper, at));
        upper = std::move(clean);
    }

    Post post;
    std::string joined;
    joined.reserve(upper.size());
    size_t last = 0;
    pair_join_pattern().each(upper, [&](const Match& m) {
        // Copies the gap since the last match, then the joined name. In "BUY XAU / USD NOW" the
        // match spans 4 to 13, giving "BUY " and "XAUUSD", and the append after the walk adds "
        // NOW".
        joined.append(upper, last, m.start - last);
        // The pattern has two alternatives, slash and blank, and just the one that matched has its
        // groups set.
        std::string pair = m.group(1) ? std::string(*m.group(1)) + std::string(*m.group(2))
                                      : std::string(*m.group(3)) + std::string(*m.group(4));
        joined.append(pair);
        post.joined_pairs.push_back(std::move(pair));
        last = m.end;
        return true;
    });
    joined.append(upper, last);

    // No-break spaces become plain spaces only now, so a pair spaced with them stays apart.
    post.text.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        // U+00A0 is the two bytes C2 A0 in UTF-8. Both are tested, as A0 alone can be the tail of
        // another character.
        if (joined[i] == '\xC2' && i + 1 < joined.size() && joined[i + 1] == '\xA0') {
            post.text.push_back(' ');
            ++i;
        } else {
            post.text.push_back(joined[i]);
        }
    }
    return post;
}

bool has_readable_text(std::string_view text)
{
    // Only ASCII letters and digits count, so a post of emoji or of another script alone is not
    // readable.
    return std::any_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

std::vector<std::string_view> tokens_of(std::string_view text)
{
    std::vector<std::string_view> tokens;
    symbol_token_pattern().each(text, [&](const Match& m) {
        tokens.push_back(*m.group(0));
        return true;
    });
    return tokens;
}

}
