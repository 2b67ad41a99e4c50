/*
 * Checks that TRY and TRY_ASSIGN leave a function at the first error and convert it to that
 * function's own error type.
 */
#include "support/result.hpp"
#include "support/test_support.hpp"

namespace tessarine {
namespace {

struct OuterError {
    std::string text;
    OuterError(TextError e) : text("outer: " + e.message) {}
};

Result<int, TextError> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return fail(TextError {"not a digit"});
    return c - '0';
}

Result<int, OuterError> sum(std::string_view digits)
{
    int total = 0;
    for (char c : digits) {
        TRY_ASSIGN(int value, parse_digit(c));
        total += value;
    }
    // Covers TRY without a value: empty input skips the loop, so 'x' forces the error here;
    // otherwise the first digit passes again.
    TRY(parse_digit(digits.empty() ? 'x' : digits.front()));
    return total;
}

TEST(Result, TryPropagatesAndConvertsErrors)
{
    EXPECT_EQ(sum("123"), 6);
    auto bad = sum("1a3");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "outer: not a digit");
    EXPECT_EQ(sum("").error().text, "outer: not a digit");
}

}
}
