#pragma once

// The parser's regular expressions: compiled once on first use with PCRE2 (UTF, Unicode classes,
// JIT), each white-space and digit loop made possessive where that cannot change a match, then
// shared read-only by every caller. The scratch space of a match belongs to the calling thread.

#include "signals/parser.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

typedef struct pcre2_real_code_8 pcre2_code_8;

namespace tessarine::signals::parser::detail {

struct Match {
    size_t start = 0;
    size_t end = 0;
    std::array<std::optional<std::string_view>, 5> groups; // groups[0] is the whole match

    // A reference, so that "*match.group(n)" may stand where a temporary would not live long enough.
    const std::optional<std::string_view>& group(size_t i) const { return groups.at(i); }
};

class Pattern {
public:
    explicit Pattern(const PatternSource&);
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool present(std::string_view text) const;
    std::optional<Match> first(std::string_view text, size_t from = 0) const;

    // Calls f with each successive non-overlapping match until f returns false.
    template<typename F>
    void each(std::string_view text, F&& f) const
    {
        size_t from = 0;
        while (from <= text.size()) {
            auto match = first(text, from);
            if (!match || !f(*match))
                return;
            from = match->end;
            if (match->end == match->start) {
                if (from == text.size())
                    return;
                // Step over one whole character so the next search starts on a boundary.
                ++from;
                while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
                    ++from;
            }
        }
    }

private:
    // The number of groups set plus one on a match, 0 on no match or when the engine gave up.
    int run(std::string_view text, size_t from) const;

    std::string_view m_name;
    // Compiled code lives as long as the process: nothing is freed while another thread could
    // still be matching during exit.
    pcre2_code_8* m_code = nullptr;
};

const Pattern& pair_join_pattern();
const Pattern& symbol_token_pattern();
const Pattern& labelled_level_pattern();
const Pattern& take_profit_list_pattern();
const Pattern& at_price_pattern();
const Pattern& pending_order_pattern();
const Pattern& result_pattern();
const Pattern& promotion_pattern();
const Pattern& close_all_pattern();
const Pattern& cancel_pattern();
const Pattern& break_even_pattern();
const Pattern& move_stop_pattern();
const Pattern& set_target_pattern();
const Pattern& partial_close_pattern();
const Pattern& close_pattern();
const Pattern& close_percent_pattern();
const Pattern& close_fraction_pattern();
const Pattern& result_word_pattern();
const Pattern& condition_pattern();
const Pattern& close_all_but_some_pattern();

}
