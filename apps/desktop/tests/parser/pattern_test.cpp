#include "signals/parser.hpp"

#include "parser/adversarial.hpp"
#include "support/test_support.hpp"
#include "support/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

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
        "  \n", "\r\n", "7.5", "MOVED", "HAS", "BEEN", "SECURE", "ING", "SOME", "ES" };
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
    for (const auto& adversarial : testing::parser::adversarial_texts())
        texts.push_back(adversarial.text.substr(0, 300) + adversarial.text.substr(adversarial.text.size() - 20));
    auto sources = detail::pattern_sources();
    ASSERT_EQ(sources.size(), 18u);
    for (const auto& source : sources) {
        std::string written(source.text);
        bool presence_only = !source.presence.empty();
        std::string rewritten = detail::make_loops_possessive(presence_only ? source.presence : source.text);
        Code original = compile(written);
        Code possessive = compile(rewritten);
        ASSERT_TRUE(original && possessive) << source.name;
        for (const auto& text : texts) {
            auto expected = all_matches(original.get(), text);
            auto got = all_matches(possessive.get(), text);
            // Where the written form gives up there is nothing to compare with.
            if (!expected.empty() && expected.back().size() == 1)
                continue;
            if (presence_only) {
                ASSERT_EQ(expected.empty(), got.empty())
                    << source.name << " on \"" << text << "\"\nrewritten: " << rewritten;
            } else {
                ASSERT_EQ(expected, got) << source.name << " on \"" << text << "\"\nrewritten: " << rewritten;
            }
        }
    }
}

bool starts_with_any(std::string_view text, const std::vector<std::string_view>& words)
{
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return text.starts_with(word); });
}

bool holds_any(std::string_view text, const std::vector<std::string_view>& words)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (starts_with_any(text.substr(i), words))
            return true;
    }
    return false;
}

std::vector<std::string_view> literals(std::string_view list)
{
    std::vector<std::string_view> words;
    while (!list.empty()) {
        size_t cut = list.find('|');
        words.push_back(list.substr(0, cut));
        list = cut == std::string_view::npos ? std::string_view {} : list.substr(cut + 1);
    }
    return words;
}

// The keywords of a pattern must stand where its lead says in every match, and one of its inside
// literals somewhere in it, on the upper-case text the parser searches; otherwise the pre-checks
// would skip a match.
TEST(SignalPatterns, EveryMatchHoldsItsKeywordWhereItsLeadSays)
{
    auto texts = sample_texts();
    for (const auto& adversarial : testing::parser::adversarial_texts())
        texts.push_back(adversarial.text.substr(0, 300) + adversarial.text.substr(adversarial.text.size() - 20));
    texts.push_back("É\nSL 1 🚀TP 2 ÉTARGET3 4 S/L5");
    texts.push_back("ZERO RISK, MOVE SL TO ENTRY PRICE, STOPS @BE NOW, SL:BE\nSET BE");
    texts.push_back("DELETE ALL PENDING. SETUP IS CANCELLED, NO LONGER VALID; IGNORE THE SIGNAL, CANCEL THE ORDERS");
    texts.push_back("CLOSE A QUARTER, CLOSE TWO THIRDS, CLOSE SOME, CLOSE PART, CLOSE 50 PERCENT, BOOK 20 PCT, TAKE 30%, "
                    "CLOSE GOLD.M 1/2, CLOSE EURUSD PARTIALLY, HALF CLOSE, PARTIAL CLOSE, SECURING PARTIALS");
    texts.push_back("CLOSE ALL TRADES, FLAT ALL, EXIT EVERYTHING");
    int with_keywords = 0;
    int with_inside = 0;
    for (const auto& source : detail::pattern_sources()) {
        if (source.keywords.empty()) {
            EXPECT_TRUE(source.inside.empty()) << source.name;
            continue;
        }
        ++with_keywords;
        std::vector<std::string_view> words = literals(source.keywords);
        std::vector<std::string_view> inside = literals(source.inside);
        with_inside += inside.empty() ? 0 : 1;
        Code code = compile(detail::make_loops_possessive(source.presence.empty() ? source.text : source.presence));
        ASSERT_TRUE(code) << source.name;
        for (const auto& written : texts) {
            std::string text = support::utf8::to_upper(written);
            for (const auto& match : all_matches(code.get(), text)) {
                ASSERT_GT(match.size(), 1u) << source.name << " gave up";
                std::string_view found = std::string_view(text).substr(match[0], match[1] - match[0]);
                bool placed = false;
                switch (source.lead) {
                case detail::KeywordLead::Inside:
                    placed = holds_any(found, words);
                    break;
                case detail::KeywordLead::CharBefore: {
                    size_t next = match[0];
                    if (next < text.size())
                        support::utf8::decode(text, next);
                    placed = starts_with_any(std::string_view(text).substr(match[0]), words)
                        || starts_with_any(std::string_view(text).substr(next), words);
                    break;
                }
                case detail::KeywordLead::AtKeyword:
                    placed = starts_with_any(found, words);
                    break;
                }
                EXPECT_TRUE(placed) << source.name << " matched \"" << found << "\" in \"" << text << "\"";
                EXPECT_TRUE(inside.empty() || holds_any(found, inside))
                    << source.name << " matched \"" << found << "\" without an inside literal in \"" << text << "\"";
            }
        }
    }
    EXPECT_EQ(with_keywords, 17);
    EXPECT_EQ(with_inside, 4);
}

// A character other than an ASCII letter that case-insensitive matching takes for one must make
// the keywords void; every code point is tried.
TEST(SignalPatterns, CharactersMatchingAsciiLettersAreRecognised)
{
    Code letter = compile("(?i)[A-Z]");
    ASSERT_TRUE(letter);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(letter.get(), nullptr);
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string text;
        support::utf8::append(text, c);
        bool is_letter = pcre2_match(letter.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr) >= 0;
        if (is_letter) {
            EXPECT_TRUE(detail::folds_into_ascii(text)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    pcre2_match_data_free(data);
    EXPECT_FALSE(detail::folds_into_ascii("BUY EURUSD É SL 1.0820"));
}

// The tokens are walked without the engine; they must be the token pattern's matches.
TEST(SignalPatterns, TokenWalkGivesThePatternsMatches)
{
    auto texts = sample_texts();
    for (const auto& adversarial : testing::parser::adversarial_texts())
        texts.push_back(support::utf8::to_upper(adversarial.text));
    texts.push_back("EURUSD.M_1-X ABCDEFGHIJKLMNOPQRSTUVWXYZ A B1 É1Z9 X.");
    const auto& source = detail::pattern_sources()[1];
    ASSERT_EQ(source.name, "SYMBOL_TOKEN_PATTERN");
    Code code = compile(std::string(source.text));
    for (const auto& text : texts) {
        std::vector<std::string_view> expected;
        for (const auto& match : all_matches(code.get(), text))
            expected.push_back(std::string_view(text).substr(match[0], match[1] - match[0]));
        EXPECT_EQ(detail::symbol_tokens(text), expected) << text;
    }
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// data is the pattern's own, reused from text to text.
bool matches(pcre2_code* code, pcre2_match_data* data, const std::string& text)
{
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    EXPECT_TRUE(rc >= 0 || rc == PCRE2_ERROR_NOMATCH) << "engine error " << rc << " on \"" << text << "\"";
    return rc >= 0;
}

// Calls f with every text of up to `longest` pieces.
template<typename F>
void every_text(const std::vector<std::string>& pieces, int longest, const std::string& prefix, F&& f)
{
    f(prefix);
    if (longest == 0)
        return;
    for (const auto& piece : pieces)
        every_text(pieces, longest - 1, prefix + piece, f);
}

// The linear forms of the patterns that are only asked whether they match, against the written
// forms on every short text over the words that matter to them.
TEST(SignalPatterns, PresenceFormsMatchWhereTheWrittenPatternDoes)
{
    const std::map<std::string_view, std::vector<std::string>> vocabulary = {
        { "CLOSE_PATTERN", { "X", " ", "\n", "\u0085", "CLOSE", "THE", "TRADE", "S", "NOW" } },
        { "RESULT_PATTERN", { "X", " ", "1", ".", "+", "-", "PIPS", "POINT", "S", "\n" } },
    };
    int checked = 0;
    for (const auto& source : detail::pattern_sources()) {
        if (source.presence.empty())
            continue;
        ASSERT_TRUE(vocabulary.contains(source.name)) << source.name;
        Code written = compile(std::string(source.text));
        Code linear = compile(detail::make_loops_possessive(source.presence));
        ASSERT_TRUE(written && linear) << source.name;
        // Matched by the JIT, as the parser matches: the interpreter copies its frames with memcpy,
        // which the sanitizer build checks on every call, a million texts over.
        ASSERT_EQ(pcre2_jit_compile(written.get(), PCRE2_JIT_COMPLETE), 0) << source.name;
        ASSERT_EQ(pcre2_jit_compile(linear.get(), PCRE2_JIT_COMPLETE), 0) << source.name;
        MatchData written_data(pcre2_match_data_create_from_pattern(written.get(), nullptr));
        MatchData linear_data(pcre2_match_data_create_from_pattern(linear.get(), nullptr));
        every_text(vocabulary.at(source.name), 6, "", [&](const std::string& text) {
            if (matches(written.get(), written_data.get(), text) != matches(linear.get(), linear_data.get(), text))
                ADD_FAILURE() << source.name << " differs on \"" << text << "\"";
        });
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

// On the adversarial texts no rewritten pattern may run into the engine's limits, even without
// the JIT; a pattern that gave up would count as not matching.
TEST(SignalPatterns, RewrittenPatternsStayWithinLimits)
{
    // The parser's own limit on one match attempt.
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(
        pcre2_match_context_create(nullptr), pcre2_match_context_free);
    pcre2_set_match_limit(context.get(), 1'000'000);
    for (const auto& source : detail::pattern_sources()) {
        Code code = compile(detail::make_loops_possessive(source.presence.empty() ? source.text : source.presence));
        ASSERT_TRUE(code) << source.name;
        for (const auto& adversarial : testing::parser::adversarial_texts()) {
            std::string text = support::utf8::to_upper(adversarial.text);
            for (const auto& match : all_matches(code.get(), text, context.get()))
                EXPECT_NE(match.size(), 1u) << source.name << " gave up on " << adversarial.name;
        }
    }
}

}
}
