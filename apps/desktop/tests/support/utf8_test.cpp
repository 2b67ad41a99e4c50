/*
 * These tests check text handling that must work on whole characters while lengths are counted in
 * bytes: cutting to a limit, trimming, changing case and validating. Inputs are spelled as byte
 * escapes to make each sequence's length visible.
 */
#include "support/utf8.hpp"
#include "support/test_support.hpp"

namespace tessarine::support::utf8 {
namespace {

TEST(Utf8, CutNeverSplitsACharacter)
{
    struct Case {
        std::string_view text;
        size_t max;
        std::string_view expected;
    };
    // The limit is in bytes, and a character that does not fit whole is left out, even if nothing
    // remains: three bytes of a four-byte emoji give an empty result.
    Case cases[] = {
        {"abc", 8, "abc"},
        {"abc", 2, "ab"},
        {"a\xc3\xa9", 2, "a"},                 // é is two bytes
        {"a\xc3\xa9", 3, "a\xc3\xa9"},
        {"\xf0\x9f\x93\x88x", 3, ""},          // a four-byte emoji
        {"\xf0\x9f\x93\x88x", 4, "\xf0\x9f\x93\x88"},
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut(c.text, c.max), c.expected);
    // The text is 8191 + 3 = 8194 bytes, so the limit falls after the euro sign's first byte and
    // the cut steps back to 8191.
    std::string long_text(8191, 'a');
    long_text += "\xe2\x82\xac"; // € crosses the 8192 limit
    EXPECT_EQ(cut(long_text, 8192).size(), 8191u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim("  buy  "), "buy");
    EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80gold\xc2\x85\t\n"), "gold"); // NBSP, U+3000, NEL
    EXPECT_EQ(trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");          // zero-width space is not White_Space
    EXPECT_EQ(trim(" \t "), "");
}

TEST(Utf8, FullUpperCasing)
{
    EXPECT_EQ(to_upper("buy gold"), "BUY GOLD");
    // One character may become two. The literal is split because a hex escape would otherwise take
    // the following e as another digit.
    EXPECT_EQ(to_upper("stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(to_upper("\xd0\xbf\xd0\xbe\xd0\xba\xd1\x83\xd0\xbf\xd0\xba\xd0\xb0"), "\xd0\x9f\xd0\x9e\xd0\x9a\xd0\xa3\xd0\x9f\xd0\x9a\xd0\x90");
    EXPECT_EQ(to_upper("\xef\xac\x81x"), "FIX"); // the ﬁ ligature
    EXPECT_EQ(upper_first("\xc3\x9f" "abc"), "SSabc");
    EXPECT_EQ(upper_first("filled"), "Filled");
    // A byte that is not UTF-8 becomes U+FFFD, and the letters around it are still converted.
    EXPECT_EQ(to_upper("a\xff" "b"), "A\xef\xbf\xbd" "B");
    // Lower-casing maps beyond ASCII too.
    EXPECT_EQ(to_lower("\xc3\x80" "B Gold"), "\xc3\xa0" "b gold");
    EXPECT_EQ(to_lower("\xd0\x9f\xd0\x9e\xd0\x9a"), "\xd0\xbf\xd0\xbe\xd0\xba");
    EXPECT_TRUE(is_valid("gold \xf0\x9f\x93\x88"));
    // A lead byte without its continuation byte is invalid.
    EXPECT_FALSE(is_valid("\xc3"));
}

}
}
