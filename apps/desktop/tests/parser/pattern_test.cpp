#include "signals/parser.hpp"

#include "parser/adversarial.hpp"
#include "support/test_support.hpp"
#include "support/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <random>
#include <set>

namespace tessarine::signals::parser {
namespace {

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(const std::string& pattern)
{
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
        &error, &offset, context));
    pcre2_compile_context_free(context);
    return code;
}

// Every successive match with the offsets of every group; a limit error is recorded as such.
std::vector<std::vector<PCRE2_SIZE>> all_matches(pcre2_code* code, const std::string& text,
    pcre2_match_context* context = nullptr)
{
    std::vector<std::vector<PCRE2_SIZE>> out;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    size_t from = 0;
    while (from <= text.size()) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data, context);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0) {
            out.push_back({ static_cast<PCRE2_SIZE>(-rc) });
            break;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        out.emplace_back(ovector, ovector + 2 * pcre2_get_ovector_count(data));
        from = ovector[1];
        if (ovector[1] == ovector[0]) {
            if (from == text.size())
                break;
            ++from;
            while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
                ++from;
        }
    }
    pcre2_match_data_free(data);
    return out;
}

// Texts assembled at random from the pieces the patterns care about, in both letter cases.
std::vector<std::string> random_texts(const std::vector<std::string>& pieces, int count, int longest)
{
    std::mt19937 random(20261214);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, longest);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += pieces[pick(random)];
        texts.push_back(i % 2 ? support::utf8::to_upper(text) : text);
    }
    return texts;
}

std::vector<std::string> sample_texts()
{
    const std::vector<std::string> broad = { "SL", "TP", "TP2", "TP23", "S/L", "STOP", "LOSS", "TAKE", "PROFIT",
        "TARGET", "TARGETS", "ENTRY", "PRICE", "ZONE", "OPEN", "AT", "@", ":", "=", "-", ",", "/", "\\", ".", "%",
        "+", "1", "2", "0", "35", "1.0850", "PIPS", "POINT", " ", " ", " ", "\t", "\n", "\n", "\u0085", "\u3000",
        "CLOSE", "ALL", "EXIT", "HALF", "PARTIAL", "TRADE", "NOW", "IT", "THE", "MOVE", "SET", "TO", "BE", "BREAK",
        "EVEN", "RISK", "FREE", "CANCEL", "ORDER", "BUY", "SELL", "LIMIT", "XAU", "USD", "EUR", "USDT", "HIT",
        "CONGRATS", "JOIN", "US", "É", "ß", "x", "S", "TRADES", "POSITION", "SIGNAL", "THIS", "MANUALLY", "\n\n",
        "  \n", "\r\n", "7.5", "ONCE", "WHEN", "IF", "ON", "EXCEPT", "BUYS", "OUR", "MY", "EVERYTHING", "FLAT", ",000",
        "REACHED", "LONGS" };
    // A small vocabulary, so that the rarer sequences of the close and result patterns come up.
    const std::vector<std::string> narrow = { "CLOSE", "EXIT", "THE", "TRADE", "S", "NOW", "IT", " ", " ", "\n",
        "\t", "\u0085", "X", "1", "5", ".", "+", "PIPS", "POINT", "-" };
    auto texts = random_texts(broad, 6000, 24);
    auto more = random_texts(narrow, 6000, 10);
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
}

// The possessive rewrite must not change any match or any captured group, on ordinary texts and
// on texts built around the patterns' own words.
TEST(SignalPatterns, RewriteMatchesLikeTheWrittenPattern)
{
    auto texts = sample_texts();
    texts.push_back("BUY EURUSD SL 1.0820 TP 1.0900");
    texts.push_back("XAUUSD CLOSE THE TRADE  \n  NEXT");
    texts.push_back("CLOSE   \nX");
    texts.push_back("TP 1, 2 / 3 ,X");
    texts.push_back("\n\n  CLOSE");
    texts.push_back("X CLOSE THE \n Y");
    texts.push_back("CLOSE \u0085\n");
    texts.push_back("CLOSE\n");
    texts.push_back("X CLOSE\nTHE TRADE");
    texts.push_back("+ 12.5.3 PIPS");
    texts.push_back("TP 1: 2360 TP 2 -2370 TARGET 3 @ 1 TAKE PROFIT 4 X");
    texts.push_back("CLOSE ALL MY OPEN TRADES EXCEPT GOLD, CLOSE ALL THE\nBUYS");
    texts.push_back("CLOSE HALF AT TP 1 ONCE AT TARGET2 ON TP");
    for (const auto& adversarial : testing::parser::adversarial_texts())
        texts.push_back(adversarial.text.substr(0, 300) + adversarial.text.substr(adversarial.text.size() - 20));
    auto sources = detail::pattern_sources();
    ASSERT_EQ(sources.size(), 20u);
    for (const auto& source : sources) {
        std::string written(source.text);
        std::string rewritten = detail::make_loops_possessive(source.text);
        Code original = compile(written);
        Code possessive = compile(rewritten);
        ASSERT_TRUE(original && possessive) << source.name;
        for (const auto& text : texts) {
            auto expected = all_matches(original.get(), text);
            auto got = all_matches(possessive.get(), text);
            // Where the written form gives up there is nothing to compare with.
            if (!expected.empty() && expected.back().size() == 1)
                continue;
            ASSERT_EQ(expected, got) << source.name << " on \"" << text << "\"\nrewritten: " << rewritten;
        }
    }
}

// On the adversarial texts no rewritten pattern runs into the engine's limits under the JIT, as the
// parser matches, but one: a close inside a line that thousands of blanks end. The blank loops
// around its optional words before the end of the line cannot be made possessive, so the engine
// gives up there, which counts as no match: that text holds none.
TEST(SignalPatterns, RewrittenPatternsStayWithinLimits)
{
    // The parser's own limit on one match attempt, and its stack.
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(
        pcre2_match_context_create(nullptr), pcre2_match_context_free);
    std::unique_ptr<pcre2_jit_stack, void (*)(pcre2_jit_stack*)> stack(
        pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr), pcre2_jit_stack_free);
    pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    pcre2_set_match_limit(context.get(), 100'000);
    std::set<std::pair<std::string, std::string>> gave_up;
    for (const auto& source : detail::pattern_sources()) {
        Code code = compile(detail::make_loops_possessive(source.text));
        ASSERT_TRUE(code) << source.name;
        ASSERT_EQ(pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE), 0) << source.name;
        for (const auto& adversarial : testing::parser::adversarial_texts()) {
            std::string text = support::utf8::to_upper(adversarial.text);
            auto matches = all_matches(code.get(), text, context.get());
            if (!matches.empty() && matches.back().size() == 1)
                gave_up.emplace(source.name, adversarial.name);
        }
    }
    EXPECT_EQ(gave_up, (std::set<std::pair<std::string, std::string>> { { "CLOSE_PATTERN", "close inside a line then spaces" } }));
}

}
}
