/*
 * Builds a table of long chat texts, each paired with the result line that the parser must give
 * for it. Two small builders produce the bulk: one stretches a single byte between a head and a
 * tail to an exact length, the other repeats a whole phrase up to a byte budget. The table joins
 * their output to short literal openings and endings, which decide what the parser should find
 * once it has got past the bulk. A caller loops over the table, parses each text and compares the
 * result with the stored line. Nothing is shared between calls, so the texts can be used in any
 * order.
 */
#pragma once

// Chat texts of about 8 KiB built to make a backtracking matcher work hard, with the outcome each
// must give. Where a valid signal follows the padding, the outcome also shows that no pattern gave
// up on it. Shared by the parser tests and the parser benchmark.

#include <string>
#include <string_view>
#include <vector>

namespace tessarine::testing::parser {

// An aggregate filled by position in the table below, in the order name, text, expected. All three
// fields are strings, so two values written in the wrong order still compile and show up only as a
// failing comparison. Keep the order if a field is added.
struct AdversarialText {
    // Printed by the parser test when an outcome or a time is wrong. It is the practical way to
    // find the entry, since the text itself runs to thousands of bytes. It is never part of what
    // is parsed.
    std::string name;
    // Passed to the parser unchanged, so leading, trailing and repeated white space all count.
    // Several entries differ from a neighbour only in what stands after the spaces.
    std::string text;
    // Compared character for character with what the parser test's describe() writes, without the
    // canonical_expectation() step that corpus lines go through. Numbers must therefore already be
    // in their shortest form: a text with "SL 1.0820" needs "sl=1.082" here, and "sl=1.0820" would
    // fail.
    std::string expected; // in the corpus's result form
};

inline std::string repeat(std::string_view piece, size_t bytes)
{
    std::string out;
    // The size is tested with the next copy already counted, so the result never exceeds the
    // budget and a piece is never cut. Cutting could split a multi-byte character or leave half a
    // keyword, and the text would then test something else.
    while (out.size() + piece.size() <= bytes)
        out += piece;
    // Often a little shorter than asked for: "EURUSD " has 7 bytes, so a budget of 8192 gives 1170
    // copies and 8190 bytes. A budget that is a multiple of the piece is met exactly, as with "BUY
    // " and its 2048 copies.
    return out;
}

// Unlike repeat(), this gives exactly the number of bytes asked for, head and tail included. The
// fill is a single char, so a character of several UTF-8 bytes has to go through repeat() instead.
// Either end may be empty: an empty tail lets the run reach the end of the text, and an empty head
// starts the text with it.
inline std::string padded(std::string_view head, char fill, std::string_view tail, size_t bytes = 8192)
{
    // The explicit construction copies the head, since a string_view does not convert to a string
    // by itself. The appends below then only ever touch this copy.
    std::string out(head);
    // Head and tail together must not be longer than the total. The subtraction is unsigned, so a
    // negative difference would wrap round to a huge count and the append would throw. For "BUY
    // EURUSD SL" with the tail "X" it is 8192 - 13 - 1, which gives 8178 spaces.
    out.append(bytes - head.size() - tail.size(), fill);
    out += tail;
    return out;
}

// Builds every text afresh on each call and returns the table by value, so a caller that measures
// time should call it once, outside the measured part. The parser test does so: its clock starts
// inside the loop, around the parsing of one text, and each text must finish within a second.
// Being inline, the function can be included by several source files of one program without
// clashing definitions.
inline std::vector<AdversarialText> adversarial_texts()
{
    // When adding an entry, take the fixed words off the budget by hand: "BUY EURUSD " has 11
    // bytes, so repeat("SL ", 8181) brings that text to 8192. End a repeated phrase with its own
    // separator, or its copies and the tail run together into one word. Entries that share a head
    // and differ in the tail belong together: "XAUUSD CLOSE" and spaces is a full close when the
    // text ends there, but is ignored when an "X" follows. A change to the parser's rules can
    // alter an outcome here even when matching stays fast.
    return {
        { "SL then spaces", padded("BUY EURUSD SL", ' ', "X"), "REJECTED entry signal has no stop loss or take profit" },
        { "SL then spaces then a level", padded("BUY EURUSD SL", ' ', "1.0820 TP 1.0900"),
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "at then spaces", padded("BUY LIMIT EURUSD SL 1.0820 TP 1.0900 @", ' ', "1.0850"),
            "ENTRY EURUSD BUY BUY_LIMIT entry=1.085 sl=1.082 tp=1.09" },
        { "at then spaces and no number", padded("@", ' ', "X"), "IGNORED no trading instruction" },
        { "move SL then spaces", padded("MOVE SL", ' ', "X"), "IGNORED no trading instruction" },
        { "move SL then spaces then a price", padded("MOVE SL", ' ', "1.0840"), "MANAGE - SET_STOP:1.084" },
        { "set TP then spaces", padded("SET TP", ' ', "X"), "IGNORED no trading instruction" },
        { "close then spaces", padded("CLOSE", ' ', "X"), "MANAGE - CLOSE:FULL" },
        { "close inside a line then spaces", padded("XAUUSD CLOSE", ' ', "X"), "IGNORED no trading instruction" },
        { "close inside a line then spaces to the end", padded("XAUUSD CLOSE", ' ', ""), "MANAGE XAUUSD CLOSE:FULL" },
        { "digits only", std::string(8192, '7'), "IGNORED no trading instruction" },
        { "digits then pips", padded("", '7', " PIPS"), "IGNORED result or recap post" },
        { "signed digits", repeat("+7", 8192), "IGNORED no trading instruction" },
        { "take profit list", "BUY EURUSD TARGETS " + repeat("1,", 8170) + "X", "ENTRY EURUSD BUY MARKET tp=1" },
        { "take profit list with slashes", "BUY EURUSD TPS " + repeat("1/", 8176) + "2", "ENTRY EURUSD BUY MARKET tp=1" },
        { "spaces only", std::string(8192, ' '), "IGNORED message has no readable text" },
        { "SL repeated", "BUY EURUSD " + repeat("SL ", 8181), "REJECTED entry signal has no stop loss or take profit" },
        { "stop moves for later repeated on one line", "BUY EURUSD SL 1.0820 TP 1.0900 " + repeat("MOVE SL TO BE AFTER TP1 ", 8160),
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "stop moves for later repeated a line each", "BUY EURUSD SL 1.0820 TP 1.0900\n" + repeat("MOVE SL TO 1.0850 ONCE TP1\n", 8160),
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "levels repeated", "BUY EURUSD " + repeat("SL 1 ", 8180), "REJECTED multiple stop loss values are ambiguous" },
        { "tokens repeated", repeat("EURUSD ", 8192), "IGNORED no trading instruction" },
        { "side words repeated", repeat("BUY ", 8192), "REJECTED missing or invalid symbol next to trade side" },
        { "pairs repeated", repeat("EUR / USD ", 8192), "IGNORED no trading instruction" },
        { "next line characters", "BUY EURUSD SL" + repeat("\u0085", 4080) + "1.0820 TP 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "line feeds", padded("BUY EURUSD SL", '\n', "1.0820 TP 1.0900"), "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "line feeds after a close", padded("Close EURUSD half", '\n', ""), "MANAGE EURUSD CLOSE:FULL" },
        { "questions repeated", "Close half " + repeat("a?", 8181), "MANAGE - CLOSE:FRACTION:0.5" },
        { "times in brackets repeated", "BUY EURUSD SL 1.0820 TP 1.0900 " + repeat("(open 13:30 ", 8150),
            "REJECTED multiple entry values are ambiguous" },
        { "times on a line of their own repeated", "BUY EURUSD SL 1.0820 TP 1.0900\n" + repeat("at 13:30 ", 8150),
            "REJECTED take profit is on the wrong side of entry" },
        { "questions without their marks repeated", repeat("Should we close half, ", 8192),
            "MANAGE SHOULD CLOSE:FRACTION:0.5" },
        { "closing repeated", repeat("We're closing ", 8192), "IGNORED no trading instruction" },
        { "break-even joined repeated", "Close half " + repeat("+ BE + ", 8180), "MANAGE - CLOSE:FRACTION:0.5" },
        { "times with a point repeated", "BUY EURUSD SL 1.0820 TP 1.0900 " + repeat("news at 13.30 ", 8150),
            "REJECTED take profit is on the wrong side of entry" },
        { "closing all repeated", repeat("We're closing all ", 8192), "IGNORED no trading instruction" },
        { "profits taken repeated", repeat("Taking profits, ", 8180) + "SL to BE", "MANAGE TAKING BREAK_EVEN:0" },
        { "stops in the plural repeated", repeat("Moving stops to ", 8180) + "BE", "IGNORED no trading instruction" },
        { "some profits repeated", repeat("Secure some ", 8192), "IGNORED no trading instruction" },
        { "advice repeated before a close now", repeat("Remember to ", 8180) + "take partials now",
            "MANAGE - CLOSE:DEFAULT" },
        { "to be honest repeated", repeat("SL to be honest ", 8192), "MANAGE HONEST BREAK_EVEN:0" },
        { "clauses for two instruments repeated", repeat("GOLD close now, EURUSD SL to BE, ", 8192),
            "MANAGE GOLD CLOSE:FULL BREAK_EVEN:0" },
        { "clauses for two instruments, one instructing, repeated", repeat("GOLD close now, EURUSD let the rest run, ", 8192),
            "MANAGE GOLD CLOSE:FULL" },
        { "stops without a verb repeated", repeat("SL to ", 8180) + "2345", "IGNORED no trading instruction" },
        { "stops at entry reported hit repeated", repeat("SL to entry was hit ", 8192), "MANAGE - BREAK_EVEN:0" },
        { "stops hit on another instrument repeated", repeat("SL hit on EURUSD ", 8192), "IGNORED result or recap post" },
        { "sides announced closed repeated", repeat("Closing the ", 8180) + "sells now", "IGNORED no trading instruction" },
        { "a list with the rest left running repeated", "GBPJPY, USDJPY: close half" + repeat(", let the rest run", 8100),
            "MANAGE GBPJPY CLOSE:FRACTION:0.5" },
        { "closes after a stop move repeated", repeat("Move SL to BE and close ", 8192),
            "MANAGE - CLOSE:FULL BREAK_EVEN:0" },
        { "stops moved to a price repeated", repeat("Move stops to ", 8180) + "2345", "IGNORED no trading instruction" },
        { "suggestions repeated", repeat("I suggest ", 8180) + "closing half", "IGNORED no trading instruction" },
        { "turns of the session repeated", "BUY EURUSD SL 1.0820 TP 1.0900 " + repeat("at the market ", 8150),
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "targets joined by at repeated", "BUY EURUSD SL 1 " + repeat("TP AT 2 ", 8176),
            "ENTRY EURUSD BUY MARKET entry=2 sl=1" },
        { "targets told in a sentence repeated", "BUY EURUSD SL 1 " + repeat("TARGET IS ", 8170) + "2",
            "ENTRY EURUSD BUY MARKET sl=1" },
        { "targets without a verb repeated", "BUY EURUSD SL 1 " + repeat("TP TO ", 8170) + "2",
            "ENTRY EURUSD BUY MARKET sl=1" },
        { "stops without a verb beside the entry's repeated", "BUY EURUSD SL 1 TP 9 " + repeat("SL TO 2 ", 8160) + "AFTER TP1",
            "ENTRY EURUSD BUY MARKET sl=1 tp=9" },
        { "prices after an offer of a further entry repeated", "BUY EURUSD SL 1 TP 9\nADD " + repeat("@5 ", 8160),
            "ENTRY EURUSD BUY MARKET entry=5 sl=1 tp=9" },
        // Texts that grow when upper-cased, and texts of other scripts.
        { "sharp s", repeat("ß", 8192), "IGNORED no trading instruction" },
        { "ligatures", repeat("\uFB03", 8192), "IGNORED no trading instruction" },
        { "stop moves told as done repeated", repeat("We put SL at 2345 and got stopped out yesterday. ", 8192),
            "IGNORED no trading instruction" },
        { "stop moves with their pips repeated", repeat("SL 2330 -> 2345 +150 pips ", 8192),
            "IGNORED result or recap post" },
        { "stop moves after a past time repeated", "Yesterday " + repeat("SL 2330 -> 2345 SL 2345 -> 2350 ", 8150),
            "IGNORED no trading instruction" },
        { "entries with a cancel if not triggered repeated", repeat("BUY GOLD 2340 SL 2330 TP 2360 cancel if not triggered\n", 8192),
            "REJECTED multiple stop loss values are ambiguous" },
        { "entries closed with a cancel if not triggered repeated", repeat("BUY GOLD closed at TP 2360, cancel if not triggered\n", 8192),
            "IGNORED result or recap post" },
        { "pending entries stopped with a cancel repeated", repeat("BUY LIMIT GOLD @ 2340 SL 2330 TP 2360 stopped ❌ cancel if not triggered\n", 8192),
            "REJECTED multiple stop loss values are ambiguous" },
        { "stop moves told by a speaker with their pips repeated", repeat("We put SL at 2345 +150 pips ", 8192),
            "IGNORED result or recap post" },
        { "Cyrillic", repeat("Купить золото ", 8192), "IGNORED message has no readable text" },
        { "emoji then a signal", repeat("🚀", 8150) + "BUY EURUSD SL 1.0820 TP 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "long chat text then a signal", repeat("Good morning traders, the market looks calm today. ", 8150) + "BUY EURUSD SL 1.0820 TP 1.0900",
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        { "accented letters between levels", "BUY EURUSD SL 1.0820 TP 1.0900 " + repeat("é ", 8150),
            "ENTRY EURUSD BUY MARKET sl=1.082 tp=1.09" },
        // Loops of the patterns that only some posts reach: a close of all kept to some of the trades,
        // an index apart from its take-profit label, a condition, a price with thousands grouping.
        { "a close of all then its words repeated", "CLOSE ALL" + repeat(" THE", 8180) + " X", "MANAGE - CLOSE_ALL" },
        { "closes of all repeated", repeat("CLOSE ALL TRADES ", 8192), "MANAGE TRADES CLOSE_ALL" },
        { "a take-profit index apart then spaces", padded("BUY EURUSD SL 1 TP 1", ' ', ": 2"),
            "ENTRY EURUSD BUY MARKET sl=1 tp=2" },
        { "take-profit indexes apart repeated", "BUY EURUSD SL 1 " + repeat("TP 1 ", 8170),
            "REJECTED stop loss and take profit must be different" },
        { "conditions repeated", "Close half " + repeat("AT TP ", 8180), "MANAGE - CLOSE:FRACTION:0.5" },
        { "conditions after an entry repeated", "BUY EURUSD SL 1 TP 2 close half " + repeat("ONCE AT TARGET ", 8150),
            "ENTRY EURUSD BUY MARKET sl=1 tp=2" },
        { "grouped prices repeated", "BUY EURUSD " + repeat("@ 1,000 ", 8180), "REJECTED price is invalid" },
        { "a side then spaces then a stop loss", padded("BUY EURUSD SL 1 TP 2 BUY", ' ', "STOP LOSS"),
            "ENTRY EURUSD BUY MARKET sl=1 tp=2" },
        { "a stop order then dashes", padded("BUY STOP EURUSD @ 2 SL 1 TP 3", '-', "LOSS"),
            "ENTRY EURUSD BUY BUY_STOP entry=2 sl=1 tp=3" },
        { "levels given at repeated", "BUY EURUSD " + repeat("SL@1 TP@2 ", 8180),
            "REJECTED multiple stop loss values are ambiguous" },
    };
}

}
