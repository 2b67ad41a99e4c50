#include "signals/parser.hpp"

#include "parser/adversarial.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>
#include <variant>

namespace tessarine::signals::parser {
namespace {

using Intent = protocol::ManageIntent;
using Portion = protocol::ClosePortion;

std::string number(double value) { return fmt::format("{}", value); }

std::string price(std::string_view key, const std::optional<double>& value)
{
    return value ? fmt::format(" {}={}", key, number(*value)) : std::string();
}

std::string describe(const protocol::ManageIntent& item)
{
    if (auto* close = std::get_if<Intent::Close>(&item.value)) {
        const auto& portion = close->portion.value;
        if (std::holds_alternative<Portion::Full>(portion))
            return "CLOSE:FULL";
        if (std::holds_alternative<Portion::Default>(portion))
            return "CLOSE:DEFAULT";
        return "CLOSE:FRACTION:" + number(std::get<Portion::Fraction>(portion).value);
    }
    if (auto* be = std::get_if<Intent::BreakEven>(&item.value))
        return fmt::format("BREAK_EVEN:{}", be->offset_points);
    if (auto* stop = std::get_if<Intent::SetStop>(&item.value))
        return "SET_STOP:" + number(stop->price);
    if (auto* target = std::get_if<Intent::SetTarget>(&item.value))
        return fmt::format("SET_TARGET:{}:{}", target->index, number(target->price));
    if (std::holds_alternative<Intent::CancelPending>(item.value))
        return "CANCEL_PENDING";
    return "CLOSE_ALL";
}

// One line per outcome, in the form the corpus uses.
std::string describe(const ParseOutcome& outcome)
{
    if (auto* entry = std::get_if<ParsedEntrySignal>(&outcome)) {
        return fmt::format("ENTRY {} {} {}{}{}{}{}", entry->symbol, entry->side, to_text(entry->order_type),
            price("entry", entry->entry_price), price("sl", entry->stop_loss), price("tp", entry->take_profit),
            entry->expires_after_seconds ? fmt::format(" expires={}", *entry->expires_after_seconds) : "");
    }
    if (auto* manage = std::get_if<ParsedManageSignal>(&outcome)) {
        std::string line = "MANAGE " + manage->symbol.value_or("-");
        for (const auto& further : manage->further_symbols)
            line += "+" + further;
        for (const auto& item : manage->intents)
            line += " " + describe(item);
        return line;
    }
    if (auto* ignored = std::get_if<Ignored>(&outcome))
        return "IGNORED " + ignored->reason;
    return "REJECTED " + std::get<Rejected>(outcome).reason;
}

// Numbers in an expected line are written as in a message ("1.0850") or as a ratio ("1/3");
// both are brought to the form describe() writes.
std::string canonical_number(const std::string& text)
{
    auto slash = text.find('/');
    if (slash != std::string::npos)
        return number(std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1)));
    return number(std::stod(text));
}

bool starts_with_digit(const std::string& text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

std::string canonical_expectation(const std::string& line)
{
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "IGNORED" || kind == "REJECTED")
        return line;
    std::string out = kind;
    std::string word;
    while (words >> word) {
        auto equals = word.find('=');
        if (equals != std::string::npos && starts_with_digit(word.substr(equals + 1))) {
            out += " " + word.substr(0, equals + 1) + canonical_number(word.substr(equals + 1));
            continue;
        }
        // Intents: parts separated by ':'; numeric parts made canonical.
        std::string rebuilt;
        size_t start = 0;
        while (true) {
            size_t colon = word.find(':', start);
            std::string part = word.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            rebuilt += starts_with_digit(part) ? canonical_number(part) : part;
            if (colon == std::string::npos)
                break;
            rebuilt += ":";
            start = colon + 1;
        }
        out += " " + rebuilt;
    }
    return out;
}

struct CorpusCase {
    std::string name;
    std::string text;
    std::string expected;
    int line = 0;
};

std::vector<CorpusCase> read_corpus()
{
    std::string content = testing::read_file(testing::source_dir() / "apps/desktop/tests/parser/corpus.txt");
    std::vector<CorpusCase> cases;
    std::istringstream in(content);
    std::string line;
    std::optional<CorpusCase> current;
    std::vector<std::string> body;
    int number_of_line = 0;
    while (std::getline(in, line)) {
        ++number_of_line;
        if (!current) {
            if (line.starts_with("=== ")) {
                current = CorpusCase { line.substr(4), {}, {}, number_of_line };
                body.clear();
            }
            continue;
        }
        if (line.starts_with("--> ")) {
            for (size_t i = 0; i < body.size(); ++i)
                current->text += (i ? "\n" : "") + body[i];
            current->expected = line.substr(4);
            cases.push_back(std::move(*current));
            current.reset();
            continue;
        }
        body.push_back(line);
    }
    EXPECT_FALSE(current) << "corpus ends inside the case at line " << current->line;
    return cases;
}

TEST(SignalParser, CorpusGivesTheStatedOutcomes)
{
    auto cases = read_corpus();
    ASSERT_GT(cases.size(), 50u);
    for (const auto& c : cases) {
        EXPECT_EQ(describe(parse_signal(c.text)), canonical_expectation(c.expected))
            << "case \"" << c.name << "\" (corpus.txt line " << c.line << ")";
    }
}

TEST(SignalParser, EntryFieldsAreExact)
{
    auto outcome = parse_signal("Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900");
    ParsedEntrySignal expected { "EURUSD", "BUY", SignalOrderType::Market, 1.0850, 1.0820, 1.0900 };
    EXPECT_EQ(outcome, ParseOutcome(expected));

    auto third = parse_signal("CLOSE 1/3 US30");
    ParsedManageSignal close_third { "US30", { Intent { Intent::Close { Portion::fraction(1.0 / 3.0) } } } };
    EXPECT_EQ(third, ParseOutcome(close_third));
}

// Callers on several threads at once, from the very first call of this process: the patterns
// are compiled once while the others wait, and no call sees another's matching state.
TEST(SignalParser, ConcurrentCallersGetTheSameOutcomes)
{
    auto cases = read_corpus();
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&cases, &result] {
            for (int round = 0; round < 5; ++round) {
                for (const auto& c : cases)
                    result.push_back(describe(parse_signal(c.text)));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), cases.size() * 5);
        for (size_t i = 0; i < result.size(); ++i)
            EXPECT_EQ(result[i], canonical_expectation(cases[i % cases.size()].expected)) << cases[i % cases.size()].name;
    }
}

struct UnicodeCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(SignalParser, UnicodeText)
{
    const std::vector<UnicodeCase> cases = {
        // A non-ASCII letter is a word character, so "HITÁ" is not the result word "HIT".
        { "word boundary next to an accented letter", "EURUSD buy, TP hitá",
            "REJECTED entry signal has no stop loss or take profit" },
        { "result word beside punctuation", "EURUSD buy, TP hit!", "IGNORED result or recap post" },
        { "accented letter before a result word", "Good morning ÉHIT", "IGNORED no trading instruction" },
        { "accented letter before close all", "ÉCLOSE ALL", "IGNORED no trading instruction" },
        { "Cyrillic letter glued to close all", "жclose all", "IGNORED no trading instruction" },
        { "emoji right against close all", "🔥CLOSE ALL🔥", "MANAGE - CLOSE_ALL" },
        { "next line as white space", "BUY EURUSD SL\u00851.0820 TP\u00851.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "next line between move and stop", "Move SL\u0085to BE", "MANAGE - BREAK_EVEN:0" },
        { "ideographic space", "BUY\u3000EURUSD\u3000SL\u30001.0820\u3000TP\u30001.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "ideographic space in close all", "CLOSE\u3000ALL", "MANAGE - CLOSE_ALL" },
        { "no-break spaces as separators", "BUY\u00A0EURUSD SL\u00A01.0820 TP\u00A01.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        // No-break spaces are replaced after pairs are joined, so this pair stays apart and the
        // nearest candidate before the side word is USD.
        { "pair spaced with no-break spaces is not joined", "XAU\u00A0/\u00A0USD BUY SL 2630.5 TP 2660.5",
            "ENTRY USD BUY MARKET sl=2630.5 tp=2660.5" },
        // Full upper-casing turns "Loß" into "LOSS", and "maßen" into "MASSEN", a six-letter word
        // shaped like an instrument that the post writes in lower case: a word, naming none.
        { "sharp s becomes SS", "BUY EURUSD Stop Loß 1.0820 TP 1.0900", "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "sharp s in a word of chat", "Close half maßen", "MANAGE - CLOSE:FRACTION:0.5" },
        { "sharp s in a side word", "verkaufen EURUSD SL 1.0900 TP 1.0800 Grüße",
            "ENTRY EURUSD SELL MARKET sl=1.09 tp=1.08" },
        { "emoji and Cyrillic around a signal",
            "🚀🚀 Сигнал дня! 🔥\nBUY EURUSD SL 1.0820 TP 1.0900\nУдачи 💰📈",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "Cyrillic only", "Всем доброе утро", "IGNORED message has no readable text" },
        { "lower-case Cyrillic next to a side word", "покупка buy eurusd sl 1.0820 tp 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "invalid UTF-8 around a signal", "\xff\xfe BUY EURUSD SL 1.0820 TP 1.0900 \xc3",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        // Marks are not word characters: an emoji with its variation selector, or a keycap, glued
        // to a keyword leaves the keyword whole.
        { "warning sign glued to a pending order", "\u26A0\uFE0FSELL LIMIT EURUSD @1.0900 SL 1.0930 TP 1.0850",
            "ENTRY EURUSD SELL SELL_LIMIT entry=1.09 sl=1.093 tp=1.085" },
        { "keycap glued to a pending order", "1\uFE0F\u20E3BUY STOP XAUUSD @2350 SL 2340 TP 2370",
            "ENTRY XAUUSD BUY BUY_STOP entry=2350 sl=2340 tp=2370" },
        { "combining accent after close all", "CLOSE ALL\u0301", "MANAGE - CLOSE_ALL" },
        // The Mongolian vowel separator is no longer a space, so this is no "close all"; being no
        // word character either, it still ends the word "CLOSE".
        { "vowel separator is no space", "CLOSE\u180EALL", "MANAGE - CLOSE:FULL" },
        { "vowel separator between side and order type", "SELL\u180ELIMIT EURUSD @1.0900 SL 1.0930 TP 1.0850",
            "ENTRY EURUSD SELL MARKET entry=1.09 sl=1.093 tp=1.085" },
        { "en quad and thin space are spaces", "SELL\u2000LIMIT EURUSD @1.0900 SL\u20091.0930 TP 1.0850",
            "ENTRY EURUSD SELL SELL_LIMIT entry=1.09 sl=1.093 tp=1.085" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(parse_signal(c.text)), c.expected) << c.name;
}

// Names are compared as a trade's instrument: a broker's suffix on either side keeps the instrument,
// a suffix on another instrument or a word shaped like one does not make it the same.
TEST(SignalParser, ABrokersSuffixKeepsTheInstrument)
{
    struct Case {
        std::string_view a, b;
        bool same;
    };
    for (auto c : std::initializer_list<Case> {
             {"XAUUSDM", "XAUUSD", true}, {"GOLDM", "XAUUSD", true}, {"XAUUSD", "GOLDM", true}, {"EURUSDM", "EURUSD", true},
             {"US30CASH", "DOW", true}, {"GER40X", "DAX", true}, {"SILVERM", "XAGUSD", true}, {"XAUUSDM", "GOLDM", true},
             {"XAUUSDM", "XAGUSD", false}, {"EURUSDM", "GBPUSD", false}, {"GOLDEN", "GOLD", false}, {"BTCUSDT", "BTCUSD", false},
             {"BTC", "BTCUSD", true}, {"ETHUSD", "ETH", true}, {"BTC", "BTCUSDT", false}, {"BTC", "ETHUSD", false},
             {"US30CASH", "US500", false}, {"EURUSDPRO", "EURUSD", false}}) {
        SCOPED_TRACE(fmt::format("{} / {}", c.a, c.b));
        EXPECT_EQ(same_instrument(c.a, c.b), c.same);
    }
}

// Patterns are only tried where one of their keywords occurs; none of these may lose its match:
// keywords written in lower case, deep inside long texts, after many false starts, glued to the
// character before them, or spelled with a letter that only matches without regard to case.
TEST(SignalParser, KeywordPrecheckKeepsEveryMatch)
{
    const std::string chat = testing::parser::repeat("Quiet night so far, we wait for news. ", 4000);
    const std::string false_starts = testing::parser::repeat("SLOW TPX SET X CLOSEST NOTE EXITS ", 4000);
    // Closes that are no partial close, many more than the anchored tries.
    const std::string full_closes = testing::parser::repeat("Close now, close move, ", 4000);
    // Short labels followed by a word that no level may follow.
    const std::string unlevelled = testing::parser::repeat("SL TO X TARGET IS X TP ZONE X ", 300);
    const std::vector<UnicodeCase> cases = {
        { "lower case keywords", "buy eurusd sl 1.0820 tp 1.0900", "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "levels deep in a long text", chat + "BUY EURUSD\nsl 1.0820\n" + chat + "tp 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "levels after many false starts", "BUY EURUSD " + false_starts + "SL 1.0820 TP 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "management phrase deep in a long text", chat + "move sl to be\n" + chat, "MANAGE - BREAK_EVEN:0" },
        { "close all after false starts", false_starts + "exit all", "MANAGE - CLOSE_ALL" },
        { "new stop after false starts", false_starts + "set sl 1.0840", "MANAGE - SET_STOP:1.084" },
        { "take profit list at the end", "SELL GBPJPY SL 186.10 " + chat + "targets: 184.50, 184.20",
            "ENTRY GBPJPY SELL MARKET sl=186.1 tp=184.5" },
        { "pending order and price at the end", "EURUSD SL 1.0820 TP 1.0900 " + chat + "buy limit eurusd @ 1.0850",
            "ENTRY EURUSD BUY BUY_LIMIT entry=1.085 sl=1.082 tp=1.09" },
        { "label right after an emoji", "BUY EURUSD 🚀SL 1.0820 🚀TP 1.0900", "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "label right after an accented letter", "BUY EURUSD ésl 1.0820 étp 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "label at the start of a line", "BUY EURUSD\nSL 1.0820\nTP 1.0900", "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "pair deep in a long text", chat + "xau / usd sell sl 2660.5 tp 2640.5",
            "ENTRY XAUUSD SELL MARKET sl=2660.5 tp=2640.5" },
        { "promotion deep in a long text", chat + "join our channel", "IGNORED promotion or link" },
        { "result deep in a long text", chat + "+40 pips", "IGNORED result or recap post" },
        // The Kelvin sign matches K when case is ignored, so "RIS\u212A FREE" is "risk free".
        { "Kelvin sign in a keyword", "BUY EURUSD SL 1.0820 TP 1.0900 RIS\u212A FREE", "MANAGE EURUSD BREAK_EVEN:0" },
        { "Kelvin sign in a partial close", "Boo\u212A half", "MANAGE - CLOSE:FRACTION:0.5" },
        { "instrument and its share after closes", full_closes + "close GBPJPY half", "MANAGE GBPJPY CLOSE:FRACTION:0.5" },
        { "instrument and a fraction after closes", full_closes + "close XAUUSD 1/2", "MANAGE XAUUSD CLOSE:FRACTION:0.5" },
        { "instrument closed partially after closes", full_closes + "close US30 partially", "MANAGE US30 CLOSE:DEFAULT" },
        { "instrument and a percentage after closes", full_closes + "close XAUUSD 50% now", "MANAGE XAUUSD CLOSE:FRACTION:0.5" },
        { "em space before the share after closes", full_closes + "close EURUSD\u2003half", "MANAGE EURUSD CLOSE:FRACTION:0.5" },
        { "no-break space before the share after closes", full_closes + "close\u00A0half", "MANAGE - CLOSE:FRACTION:0.5" },
        { "half close after closes", full_closes + "half close", "MANAGE - CLOSE:FRACTION:0.5" },
        { "levels joined by at after labels with no level", "BUY EURUSD " + unlevelled + "SL AT 1.0820 TP AT 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "a level after a zone word after labels with no level", "BUY EURUSD " + unlevelled + "SL 1 TP LEVEL AT 2",
            "ENTRY EURUSD BUY MARKET sl=1 tp=2" },
        { "levels joined by at, the last in pips", "BUY EURUSD SL AT 1 TP AT 2 TP AT 3 PIPS",
            "REJECTED levels quoted in pips or points are not supported yet" },
        { "a level joined by at with its unit glued on", "BUY EURUSD SL AT 1 TP AT 2PIPS",
            "REJECTED levels quoted in pips or points are not supported yet" },
        { "levels joined by at at the start of lines", "BUY EURUSD\nTP AT 2\nSL AT 1", "ENTRY EURUSD BUY MARKET sl=1 tp=2" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(parse_signal(c.text)), c.expected) << c.name;
}

// Each must give its outcome quickly.
TEST(SignalParser, AdversarialTextsReturnOutcomes)
{
    for (const auto& c : testing::parser::adversarial_texts()) {
        auto start = std::chrono::steady_clock::now();
        std::string got = describe(parse_signal(c.text));
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got, c.expected) << c.name;
        // A generous bound that only a runaway match would cross; the real figure is benchmarked.
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << c.name;
    }
}

// Posts cut short, as a trader's typing or a sent-too-soon edit leaves them: every end at a word's
// edge in the corpus is read without a fault inside the parser.
TEST(SignalParser, EveryCutOfACorpusPostIsRead)
{
    auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
    int cuts = 0;
    for (const auto& c : read_corpus()) {
        const std::string& text = c.text;
        for (size_t at = 1; at < text.size(); ++at) {
            if (is_space(text[at - 1]) == is_space(text[at]))
                continue;
            std::string_view part = std::string_view(text).substr(0, at);
            ++cuts;
            EXPECT_NE(describe(parse_signal(part)), fmt::format("REJECTED {}", unreadable_message))
                << "case \"" << c.name << "\" cut to \"" << part << "\"";
        }
    }
    EXPECT_GT(cuts, 1000);
}

// Traders write "@" for "at" before a target, a session or a time as before a price: every corpus
// post with the word "at" before other than a price reads the same with "@" in its place.
TEST(SignalParser, AnAtSignReadsAsTheWordAt)
{
    auto is_word_character = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // Before a price "@" is the entry's price, which "at" need not be.
    auto before_a_price = [](const std::string& text, size_t at) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        size_t digits = at;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        return digits > at && !(digits < text.size() && text[digits] == ':');
    };
    int posts = 0;
    for (const auto& c : read_corpus()) {
        std::string signed_text = c.text;
        bool changed = false;
        for (size_t at = 0; at + 1 < signed_text.size(); ++at) {
            bool word = (signed_text[at] == 'a' || signed_text[at] == 'A') && (signed_text[at + 1] == 't' || signed_text[at + 1] == 'T')
                && (at == 0 || !is_word_character(signed_text[at - 1]))
                && (at + 2 == signed_text.size() || !is_word_character(signed_text[at + 2]))
                && !before_a_price(signed_text, at + 2);
            if (word) {
                signed_text.replace(at, 2, "@");
                changed = true;
            }
        }
        if (!changed)
            continue;
        ++posts;
        EXPECT_EQ(describe(parse_signal(signed_text)), canonical_expectation(c.expected))
            << "case \"" << c.name << "\" written \"" << signed_text << "\"";
    }
    EXPECT_GT(posts, 50);
}

TEST(SignalParser, PossessiveRewriteKeepsWhatMatches)
{
    // The three white-space loops around the optional label words become possessive.
    EXPECT_EQ(detail::make_loops_possessive(R"((?i)SL\s*(?:PRICE)?\s*[:=]?\s*([0-9]+(?:\.[0-9]+)?))"),
        R"((?i)SL\s*+(?:PRICE)?\s*+[:=]?\s*+([0-9]++(?:\.[0-9]++)?))");
    // Before an end-of-line anchor a loop may have to give back a line feed.
    EXPECT_EQ(detail::make_loops_possessive(R"((?im)CLOSE\s+(IT)?\s*$)"), R"((?im)CLOSE\s+(IT)?\s*$)");
    // A mandatory space after the loop needs what the loop took.
    EXPECT_EQ(detail::make_loops_possessive(R"(A\s*(?:B)? C)"), R"(A\s*(?:B)? C)");
    // A repeated group can start again with what the loop takes.
    EXPECT_EQ(detail::make_loops_possessive(R"(((?:[0-9]+,\s*)+X))"), R"(((?:[0-9]++,\s*+)+X))");
    EXPECT_EQ(detail::make_loops_possessive(R"(((?:[0-9]+,)+[0-9]+))"), R"(((?:[0-9]++,)+[0-9]++))");
    EXPECT_EQ(detail::make_loops_possessive(R"([0-9]+[0-9A-Z])"), R"([0-9]+[0-9A-Z])");
}

TEST(SignalParser, TopLevelAlternativesKeepTheFlags)
{
    EXPECT_EQ(detail::top_level_alternatives(R"((?i)A|[|(]B|(C|D)|\|E|[^]|]F)"),
        (std::vector<std::string> { "(?i)A", "(?i)[|(]B", "(?i)(C|D)", R"((?i)\|E)", "(?i)[^]|]F" }));
    EXPECT_EQ(detail::top_level_alternatives("(?:A|B)C"), (std::vector<std::string> { "(?:A|B)C" }));
}

TEST(SignalParser, WordTests)
{
    EXPECT_EQ(side_from_word("VERKAUFEN"), "SELL");
    EXPECT_EQ(side_from_word("BELI"), "BUY");
    EXPECT_EQ(side_from_word("BUYING"), std::nullopt);
    EXPECT_TRUE(is_symbol_candidate("GER40"));
    EXPECT_TRUE(is_symbol_candidate("BTC"));
    EXPECT_FALSE(is_symbol_candidate("DE40"));
    for (std::string_view index : {"US30", "US100", "US500", "UK100", "JP225", "US-30"})
        EXPECT_TRUE(is_symbol_candidate(index)) << index;
    for (std::string_view token : {"US31", "TP1", "SL2", "X30"})
        EXPECT_FALSE(is_symbol_candidate(token)) << token;
    EXPECT_FALSE(is_symbol_candidate("MARKET"));
    EXPECT_TRUE(looks_like_instrument("DE-40"));
    EXPECT_TRUE(looks_like_instrument("SIGNAL"));
    EXPECT_TRUE(looks_like_instrument("BRENT"));
    EXPECT_FALSE(looks_like_instrument("BTCUSDT"));
    EXPECT_FALSE(looks_like_instrument("X1234"));
    for (std::string_view named : {"GBPUSD", "USDZAR", "XAUUSD", "GOLD", "SILVER", "NASDAQ", "DE40", "NAS100", "BTCUSDT",
             "BTC", "XAUUSDM", "GOLDM", "US30CASH"})
        EXPECT_TRUE(names_instrument(named)) << named;
    for (std::string_view word : {"PLEASE", "SIGNAL", "BEFORE", "USDABC", "BTCUSDTX", "ABCUSDT", "GOLDEN", "DOWN", "EURUSDPRO"})
        EXPECT_FALSE(names_instrument(word)) << word;
    EXPECT_EQ(strip_symbol_separators("EUR-USD.M_X"), "EURUSDMX");
    EXPECT_EQ(parse_order_type("SELL_STOP"), SignalOrderType::SellStop);
    EXPECT_EQ(parse_order_type("sell_stop"), std::nullopt);
}

}
}
