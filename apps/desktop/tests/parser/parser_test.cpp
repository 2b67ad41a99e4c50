#include "signals/parser.hpp"

#include "parser/adversarial.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>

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
        return fmt::format("ENTRY {} {} {}{}{}{}", entry->symbol, entry->side, to_text(entry->order_type),
            price("entry", entry->entry_price), price("sl", entry->stop_loss), price("tp", entry->take_profit));
    }
    if (auto* manage = std::get_if<ParsedManageSignal>(&outcome)) {
        std::string line = "MANAGE " + manage->symbol.value_or("-");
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

struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(describe(parse_signal(c.text)), canonical_expectation(c.expected)) << c.name << ": " << c.text;
}

// The outcome each step gives for the posts that show it, in the order the steps run.
TEST(SignalParser, ExampleOutcomesOfEachStep)
{
    expect_outcomes({
        { "empty text", "", "IGNORED message has no readable text" },
        { "emoji only", "🚀🔥💰", "IGNORED message has no readable text" },
        { "promotion", "JOIN OUR VIP CHANNEL", "IGNORED promotion or link" },
        { "result with pips", "TP1 hit +40 pips", "IGNORED result or recap post" },
        { "result with congratulations", "TP hit! Congrats", "IGNORED result or recap post" },
        { "greeting", "Good morning traders", "IGNORED no trading instruction" },
        { "side without levels", "BUY EURUSD", "REJECTED entry signal has no stop loss or take profit" },
        { "side without levels in a result", "EURUSD buy, TP hit", "IGNORED result or recap post" },
        { "two sides", "buy eurusd sell", "REJECTED message contains multiple trade sides" },
        { "one side named twice", "BUY EURUSD LONG SL 1.0820 TP 1.0900", "ENTRY EURUSD BUY MARKET sl=1.0820 tp=1.0900" },
        { "market entry at a price", "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900",
            "ENTRY EURUSD BUY MARKET entry=1.0850 sl=1.0820 tp=1.0900" },
        { "pair joined at a slash", "xau/usd sell now sl 2660.5 tp 2640.5", "ENTRY XAUUSD SELL MARKET sl=2660.5 tp=2640.5" },
        { "pair joined at a space", "EUR USD BUY SL 1.0820 TP 1.0900", "ENTRY EURUSD BUY MARKET sl=1.0820 tp=1.0900" },
        { "tether pair left apart", "BUY BTC/USDT SL 0.5 TP 9.5", "ENTRY BTC BUY MARKET sl=0.5 tp=9.5" },
        { "symbol before the side", "GOLD BUY NOW SL 2630.5 TP 2660.5", "ENTRY GOLD BUY MARKET sl=2630.5 tp=2660.5" },
        { "no symbol", "BUY NOW SL 1.0820 TP 1.0900", "REJECTED missing or invalid symbol next to trade side" },
        { "two letters are no symbol", "BUY US30 SL 10.5 TP 20.5", "REJECTED missing or invalid symbol next to trade side" },
        { "side in French", "VENTE EURUSD SL 1.0900 TP 1.0800", "ENTRY EURUSD SELL MARKET sl=1.0900 tp=1.0800" },
        { "broker suffix", "BUY EURUSD.M SL 1.0820 TP 1.0900", "ENTRY EURUSDM BUY MARKET sl=1.0820 tp=1.0900" },
        { "unlabelled number is no entry", "BUY LIMIT EURUSD 1.0850 SL 1.0820 TP 1.0900",
            "REJECTED pending order has no entry price" },
        { "limit at a price", "BUY LIMIT EURUSD @ 1.0850 SL 1.0820 TP 1.0900",
            "ENTRY EURUSD BUY BUY_LIMIT entry=1.0850 sl=1.0820 tp=1.0900" },
        { "limit order", "SELL EURUSD LIMIT ORDER ENTRY 1.0900 SL 1.0930 TP 1.0850",
            "ENTRY EURUSD SELL SELL_LIMIT entry=1.0900 sl=1.0930 tp=1.0850" },
        { "stop above a buy", "BUY EURUSD ENTRY 1.0850 SL 1.0900 TP 1.0950", "REJECTED stop loss is on the unsafe side of entry" },
        { "target above a sell", "SELL EURUSD ENTRY 1.0850 SL 1.0900 TP 1.0950",
            "REJECTED take profit is on the wrong side of entry" },
        { "stop at the target", "BUY EURUSD SL 1.0850 TP 1.0850", "REJECTED stop loss and take profit must be different" },
        { "levels in pips", "BUY EURUSD SL 30 PIPS TP 60 PIPS", "REJECTED levels quoted in pips or points are not supported yet" },
        { "pips apart from the level", "BUY GBPJPY SL: 184.90 (30 pips) TP 186.40", "ENTRY GBPJPY BUY MARKET sl=184.90 tp=186.40" },
        { "stop of nought", "BUY EURUSD SL 0 TP 1.0900", "REJECTED prices must be positive finite numbers" },
        { "two stops", "BUY EURUSD SL 1.0820 STOP LOSS 1.0810 TP 1.0900", "REJECTED multiple stop loss values are ambiguous" },
        { "two entries", "BUY EURUSD ENTRY 1.0850 PRICE 1.0851 SL 1.0820", "REJECTED multiple entry values are ambiguous" },
        { "label broken over two lines", "BUY EURUSD STOP\nLOSS 1.0820 TP 1.0900", "ENTRY EURUSD BUY MARKET tp=1.0900" },
        { "first of several targets", "BUY EURUSD TP1 1.0900 TP2 1.0950 SL 1.0820", "ENTRY EURUSD BUY MARKET sl=1.0820 tp=1.0900" },
        { "target list", "SELL GBPJPY TARGETS: 184.50, 184.20 SL 186.10", "ENTRY GBPJPY SELL MARKET sl=186.10 tp=184.50" },
        { "first number of a zone", "XAUUSD BUY ENTRY ZONE: 2650.5 - 2645.5 SL 2640.5 TP 2660.5",
            "ENTRY XAUUSD BUY MARKET entry=2650.5 sl=2640.5 tp=2660.5" },
        { "management wins over a complete entry", "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900 risk free",
            "MANAGE EURUSD BREAK_EVEN:0" },
        { "close all", "CLOSE ALL", "MANAGE - CLOSE_ALL" },
        { "close all beside other intents", "close all and move sl to be", "MANAGE - CLOSE_ALL" },
        { "percentage", "EURUSD close 50%", "MANAGE EURUSD CLOSE:FRACTION:0.5" },
        { "whole percentage", "close 100% eurusd", "MANAGE EURUSD CLOSE:FULL" },
        { "no percentage", "close 0%", "MANAGE - CLOSE:DEFAULT" },
        { "fraction", "CLOSE 1/3 US30", "MANAGE US30 CLOSE:FRACTION:1/3" },
        { "whole fraction", "CLOSE 3/3", "MANAGE - CLOSE:DEFAULT" },
        { "half", "Close half GBPJPY", "MANAGE GBPJPY CLOSE:FRACTION:0.5" },
        { "partials", "Take partials now", "MANAGE - CLOSE:DEFAULT" },
        { "stop to break-even", "Move SL to BE", "MANAGE - BREAK_EVEN:0" },
        { "stop to entry", "SL to entry", "MANAGE - BREAK_EVEN:0" },
        { "new stop", "move sl to 1.0840", "MANAGE - SET_STOP:1.0840" },
        { "second target", "set TP2 to 1.0950", "MANAGE - SET_TARGET:2:1.0950" },
        { "target without its index", "set tp 1.0950", "MANAGE - SET_TARGET:1:1.0950" },
        { "six letters taken for an instrument", "Cancel the order", "MANAGE CANCEL CANCEL_PENDING" },
        // The pair the post names is its instrument, not the six-letter word before it.
        { "a named pair before a six-letter word", "Cancel EURUSD and close now", "MANAGE EURUSD CANCEL_PENDING CLOSE:FULL" },
        // A coin quoted in tether is an instrument by its two codes, though seven letters long.
        { "a coin in tether", "CLOSE BTCUSDT NOW", "MANAGE BTCUSDT CLOSE:FULL" },
    });
}

// Instruments that entries open are named again by the posts that manage them, and a mark glued
// to a keyword leaves no word edge before it, so the keyword is not read.
TEST(SignalParser, ManagementPostsNameTheirInstrument)
{
    expect_outcomes({
        { "six letters", "Close NATGAS", "MANAGE NATGAS CLOSE:FULL" },
        { "metal by its name", "Close COPPER", "MANAGE COPPER CLOSE:FULL" },
        { "coin against the dollar", "Close ADAUSD", "MANAGE ADAUSD CLOSE:FULL" },
        { "break-even on a named instrument", "Move SL to BE on NATGAS", "MANAGE NATGAS BREAK_EVEN:0" },
        { "a close at a price names its instrument", "Close GOLD at 2345", "MANAGE GOLD CLOSE:FULL" },
        // Four letters, or seven without two known codes, have no instrument's shape: the close is
        // read, with no instrument, and is matched by its reply or the channel's newest trade.
        { "share ticker", "Close AAPL", "MANAGE - CLOSE:FULL" },
        { "coin in tether outside the known codes", "Close SOLUSDT", "MANAGE - CLOSE:FULL" },
        // A circled digit is a word character: "①Close half" holds no close, "Move SL to BE" after
        // "②" still holds its "SL to BE".
        { "numbered steps", "①Close half ②Move SL to BE", "MANAGE - BREAK_EVEN:0" },
        { "close all glued to a Chinese word", "平仓CLOSE ALL", "IGNORED no trading instruction" },
    });
}

// Each rule by which a step departs from its plain reading, with the post it is there for and the
// posts it leaves as they were.
TEST(SignalParser, AmendedStepsReadAsDescribed)
{
    expect_outcomes({
        // A take-profit index apart from its label.
        { "index apart before a colon", "BUY XAUUSD SL 2335 TP 1: 2360", "ENTRY XAUUSD BUY MARKET sl=2335 tp=2360" },
        { "index apart before an equals sign", "SELL GOLD SL 2370 TAKE PROFIT 2 = 2340", "ENTRY GOLD SELL MARKET sl=2370 tp=2340" },
        { "indexes apart before dashes", "SELL GOLD SL 2370 TARGET 1 - 2340 TARGET 2 - 2330",
            "ENTRY GOLD SELL MARKET sl=2370 tp=2340" },
        { "a level right after the label", "BUY XAUUSD SL 0.5 TP 1", "ENTRY XAUUSD BUY MARKET sl=0.5 tp=1" },
        // Only instruments considered for the symbol when the post names one.
        { "a stray word after the levels", "XAUUSD BUY SL 2335 TP 2360 Not financial advice",
            "ENTRY XAUUSD BUY MARKET sl=2335 tp=2360" },
        { "a pair joined by normalising", "BUY XAU / USD NOW SL 2335 TP 2360 good luck", "ENTRY XAUUSD BUY MARKET sl=2335 tp=2360" },
        { "no instrument named", "BUY NATGAS SL 2.5 TP 3.5", "ENTRY NATGAS BUY MARKET sl=2.5 tp=3.5" },
        // Result words without a stop loss.
        { "a target reported reached", "BUY GOLD @2340 TP 2360 reached", "IGNORED result or recap post" },
        { "a target hit with its pips", "BUY GOLD TP1 HIT +30 PIPS", "IGNORED result or recap post" },
        { "a complete entry with result words", "BUY GOLD @2340 SL 2330 TP 2360 reached",
            "ENTRY GOLD BUY MARKET entry=2340 sl=2330 tp=2360" },
        // Management waits for a condition beside a complete entry.
        { "a share closed at a target", "XAUUSD BUY @2345 SL 2335 TP 2355 close half at TP1",
            "ENTRY XAUUSD BUY MARKET entry=2345 sl=2335 tp=2355" },
        { "break-even after a target", "XAUUSD BUY SL 2335 TP 2355, move SL to BE after TP1", "ENTRY XAUUSD BUY MARKET sl=2335 tp=2355" },
        { "a condition without an entry", "Close half at TP1", "MANAGE - CLOSE:FRACTION:0.5" },
        { "a grouped stop put off beside an entry", "XAUUSD BUY SL 2335 TP 2355, move SL to 2,340 after TP1",
            "ENTRY XAUUSD BUY MARKET sl=2335 tp=2355" },
        { "a close of all buys on a condition beside an entry", "BUY GOLD @2340 SL 2330 TP 2360, close all buys if TP1 is reached",
            "ENTRY GOLD BUY MARKET entry=2340 sl=2330 tp=2360" },
        // A stop that opens a stop loss.
        { "stop loss on the line after the side", "XAUUSD BUY\nSTOP LOSS: 2335\nTP 2355", "ENTRY XAUUSD BUY MARKET sl=2335 tp=2355" },
        { "stop loss with a dash", "SELL STOP-LOSS GOLD @2340 SL 2350 TP 2320", "ENTRY GOLD SELL MARKET entry=2340 sl=2350 tp=2320" },
        { "stop order", "BUY STOP XAUUSD @2350 SL 2340 TP 2370", "ENTRY XAUUSD BUY BUY_STOP entry=2350 sl=2340 tp=2370" },
        // "@" before a level's value.
        { "levels given at", "BUY GOLD SL@2335 TP@2360", "ENTRY GOLD BUY MARKET sl=2335 tp=2360" },
        { "entry before levels given at", "BUY GOLD @2345 SL@2335 TP@2360", "ENTRY GOLD BUY MARKET entry=2345 sl=2335 tp=2360" },
        // A pending order of the other side.
        { "buy limit after a sell", "SELL GOLD @2360 SL 2370 TP 2340 BUYLIMIT", "REJECTED message contains multiple trade sides" },
        { "sell limit of a sell", "SELL LIMIT GOLD @2360 SL 2370 TP 2340", "ENTRY GOLD SELL SELL_LIMIT entry=2360 sl=2370 tp=2340" },
        // Thousands grouping.
        { "grouped entry", "BUY BTCUSD @ 64,500 SL 63000 TP 66000", "REJECTED price is invalid" },
        { "grouped entry with a fraction", "BUY GOLD @ 2,345.50 SL 2335 TP 2360", "REJECTED price is invalid" },
        { "grouped stop", "BUY BTCUSD SL 63,000 TP 66000", "REJECTED price is invalid" },
        { "grouped new stop", "move SL to 2,340", "REJECTED price is invalid" },
        { "grouped new target", "set TP2 to 2,360", "REJECTED price is invalid" },
        { "decimal comma reads its whole part", "BUY EURUSD SL 1,0820 TP 1.0900", "ENTRY EURUSD BUY MARKET sl=1 tp=1.0900" },
        { "target list with commas", "SELL GBPJPY SL 186.10 TARGETS: 184,50, 184,20", "ENTRY GBPJPY SELL MARKET sl=186.10 tp=184" },
        // Stop and target without an entry.
        { "sell with its target above the stop", "SELL EURUSD SL 1.08 TP 1.09", "REJECTED take profit is on the wrong side of entry" },
        { "buy with its target below the stop", "BUY EURUSD SL 1.09 TP 1.08", "REJECTED take profit is on the wrong side of entry" },
        { "buy with its target above the stop", "BUY EURUSD SL 1.08 TP 1.09", "ENTRY EURUSD BUY MARKET sl=1.08 tp=1.09" },
        // The management symbol is the first instrument named.
        { "a known instrument in lower case", "Move SL to BE on gold", "MANAGE GOLD BREAK_EVEN:0" },
        { "an index with digits", "Close half US30 please", "MANAGE US30 CLOSE:FRACTION:0.5" },
        // A close of all that keeps to some of the trades.
        { "longs", "Close all longs on gold", "REJECTED closing only some of the open trades is not supported yet" },
        { "buys", "Close all buys", "REJECTED closing only some of the open trades is not supported yet" },
        { "all but one", "Close all trades except EURUSD", "REJECTED closing only some of the open trades is not supported yet" },
        { "words between", "Close all open positions but keep gold", "REJECTED closing only some of the open trades is not supported yet" },
        { "flat but some", "Flat everything except gold", "REJECTED closing only some of the open trades is not supported yet" },
        { "close of all and an entry on the next line", "Close all\nBUY EURUSD SL 1.0820 TP 1.0900", "MANAGE EURUSD CLOSE_ALL" },
        { "close of everything", "Close everything", "MANAGE - CLOSE_ALL" },
    });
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

TEST(SignalParser, UnicodeText)
{
    expect_outcomes({
        // A non-ASCII letter is a word character, so "HITÁ" is not the result word "HIT".
        { "word boundary next to an accented letter", "EURUSD buy, TP hitá",
            "REJECTED entry signal has no stop loss or take profit" },
        { "result word beside punctuation", "EURUSD buy, TP hit!", "IGNORED result or recap post" },
        { "accented letter before a result word", "Good morning ÉHIT", "IGNORED no trading instruction" },
        { "accented letter before close all", "ÉCLOSE ALL", "IGNORED no trading instruction" },
        { "Cyrillic letter glued to close all", "жclose all", "IGNORED no trading instruction" },
        { "emoji right against close all", "🔥CLOSE ALL🔥", "MANAGE - CLOSE_ALL" },
        { "next line as white space", "BUY EURUSD SL\u00851.0820 TP\u00851.0900", "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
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
        // Full upper-casing turns "Loß" into "LOSS", and "maßen" into the six-letter word "MASSEN".
        { "sharp s in a label", "BUY EURUSD Stop Loß 1.0820 TP 1.0900", "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "sharp s becomes SS", "Close half maßen", "MANAGE MASSEN CLOSE:FRACTION:0.5" },
        { "sharp s beside a side word", "verkaufen EURUSD SL 1.0900 TP 1.0800 Grüße", "ENTRY EURUSD SELL MARKET sl=1.09 tp=1.08" },
        { "emoji and Cyrillic around a signal", "🚀🚀 Сигнал дня! 🔥\nBUY EURUSD SL 1.0820 TP 1.0900\nУдачи 💰📈",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "Cyrillic only", "Всем доброе утро", "IGNORED message has no readable text" },
        { "lower-case Cyrillic next to a side word", "покупка buy eurusd sl 1.0820 tp 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "invalid UTF-8 around a signal", "\xff\xfe BUY EURUSD SL 1.0820 TP 1.0900 \xc3",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        // The Kelvin sign matches K when case is ignored.
        { "Kelvin sign in a keyword", "BUY EURUSD SL 1.0820 TP 1.0900 RIS\u212A FREE", "MANAGE EURUSD BREAK_EVEN:0" },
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
    });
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

TEST(SignalParser, PossessiveRewriteKeepsWhatMatches)
{
    // The three white-space loops around the optional label words become possessive.
    EXPECT_EQ(detail::make_loops_possessive(R"((?i)SL\s*(?:PRICE)?\s*[:=]?\s*([0-9]+(?:\.[0-9]+)?))"),
        R"((?i)SL\s*+(?:PRICE)?\s*+[:=]?\s*+([0-9]++(?:\.[0-9]++)?))");
    // Before an end-of-line anchor a loop may have to give back a line feed.
    EXPECT_EQ(detail::make_loops_possessive(R"((?im)CLOSE\s+(IT)?\s*$)"), R"((?im)CLOSE\s+(IT)?\s*$)");
    // A word edge after the loop holds or not by what the loop took.
    EXPECT_EQ(detail::make_loops_possessive(R"(TP\s*[1-9]?\b)"), R"(TP\s*[1-9]?\b)");
    // A mandatory space after the loop needs what the loop took.
    EXPECT_EQ(detail::make_loops_possessive(R"(A\s*(?:B)? C)"), R"(A\s*(?:B)? C)");
    // A repeated group can start again with what the loop takes.
    EXPECT_EQ(detail::make_loops_possessive(R"(((?:[0-9]+,\s*)+X))"), R"(((?:[0-9]++,\s*+)+X))");
    EXPECT_EQ(detail::make_loops_possessive(R"(((?:[0-9]+,)+[0-9]+))"), R"(((?:[0-9]++,)+[0-9]++))");
    EXPECT_EQ(detail::make_loops_possessive(R"([0-9]+[0-9A-Z])"), R"([0-9]+[0-9A-Z])");
}

TEST(SignalParser, WordTests)
{
    EXPECT_EQ(side_from_word("VERKAUFEN"), "SELL");
    EXPECT_EQ(side_from_word("BELI"), "BUY");
    EXPECT_EQ(side_from_word("BUYING"), std::nullopt);
    EXPECT_TRUE(is_symbol_candidate("GER40"));
    EXPECT_TRUE(is_symbol_candidate("BTC"));
    EXPECT_FALSE(is_symbol_candidate("DE40"));
    EXPECT_FALSE(is_symbol_candidate("MARKET"));
    EXPECT_TRUE(looks_like_instrument("DE-40"));
    EXPECT_TRUE(looks_like_instrument("SIGNAL"));
    EXPECT_TRUE(looks_like_instrument("BRENT"));
    EXPECT_FALSE(looks_like_instrument("BTCUSDT"));
    EXPECT_FALSE(looks_like_instrument("X1234"));
    EXPECT_EQ(strip_symbol_separators("EUR-USD.M_X"), "EURUSDMX");
    EXPECT_EQ(parse_order_type("SELL_STOP"), SignalOrderType::SellStop);
    EXPECT_EQ(parse_order_type("sell_stop"), std::nullopt);
}

}
}
