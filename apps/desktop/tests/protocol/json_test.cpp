/*
 * Checks JSON parsing and writing against exact bytes, kinds, offsets and error texts. Parsing
 * yields a Value tree that keeps number kinds, member order, duplicates and the place where each
 * value ended; writing turns such a tree back into text, in its own order or sorted. Several tests
 * feed the output of one side into the other, so a change in how numbers or strings are spelled
 * has to suit both. The tests share no state and need no particular order.
 */
#include "support/json.hpp"
#include "support/test_support.hpp"

#include <cmath>
#include <limits>

namespace json = tessarine::support::json;
using json::Kind;
using json::Value;

namespace {

TEST(Json, NumbersKeepTheKindTheyWereWrittenIn)
{
    struct Case {
        const char* text;
        Kind kind;
    };
    // A fraction or exponent makes a double, even for 5.0 and 5e0. Other numbers are unsigned, or
    // signed when negative, until they leave the 64-bit range: 18446744073709551615 still fits,
    // and one more becomes a double instead of an error.
    const Case cases[] = {
        {"5", Kind::U64},
        {"0", Kind::U64},
        {"18446744073709551615", Kind::U64},
        {"-5", Kind::I64},
        {"-9223372036854775808", Kind::I64},
        {"5.0", Kind::F64},
        {"5e0", Kind::F64},
        {"-0", Kind::F64}, // no integer holds a negative zero
        {"18446744073709551616", Kind::F64},
        {"-9223372036854775809", Kind::F64},
    };
    for (const auto& c : cases) {
        ASSERT_OK_AND_ASSIGN(auto value, json::parse(c.text));
        EXPECT_EQ(value.kind(), c.kind) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
    // The sign bit is tested because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(json::parse("-0")->as_f64()));
    // A number too small for a double becomes zero, whereas one too large, such as 1e400, is
    // refused.
    EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);
    EXPECT_EQ(json::parse("0.1")->as_f64(), 0.1);
}

TEST(Json, ObjectsKeepMemberOrderAndDuplicates)
{
    ASSERT_OK_AND_ASSIGN(auto value, json::parse(R"({"b":1,"a":2,"b":[true,null]})"));
    const auto& members = value.as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    // With a repeated key, find returns the first match, here the 1 and not the later array.
    EXPECT_EQ(value.find("b")->as_u64(), 1u);
    EXPECT_EQ(members[2].value, Value(json::Array {true, nullptr}));
    EXPECT_EQ(json::to_string(value), R"({"b":1,"a":2,"b":[true,null]})");
}

TEST(Json, StringsDecodeEscapesAndCheckUtf8)
{
    ASSERT_OK_AND_ASSIGN(auto value, json::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")"));
    EXPECT_EQ(value.as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Json, FaultsNameTheirPosition)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count the bytes read on the current line, so empty input stops at column 0 and the
    // bracket closing "[1,2,]" is at 6. For broken UTF-8 the column is that of the sequence's
    // first byte; ED A0 80 is refused because it encodes a surrogate.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"\n\n  [", "EOF while parsing a list at line 3 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[01]", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto result = json::parse(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().text(), c.error) << c.text;
    }
}

TEST(Json, NestingBeyondTheLimitIsRefused)
{
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(json::max_depth)).has_value());
    // One bracket more than allowed. The expected text has column 129 written out, so changing
    // json::max_depth means changing it too.
    auto deep = json::parse(nested(json::max_depth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
    // Brackets inside strings do not count.
    EXPECT_TRUE(json::parse("[\"" + std::string(1000, '[') + "\"]").has_value());
    // Mixed objects and arrays count alike.
    std::string mixed;
    // This opens 400 levels and closes none, so the limit has to be noticed before the end of the
    // text is.
    for (int i = 0; i < 200; ++i)
        mixed += "{\"a\":[";
    EXPECT_EQ(json::parse(mixed).error().message, "recursion limit exceeded");
}

TEST(Json, ValuesRememberWhereTheyEnded)
{
    std::string text = "{\"a\" : [1, 2],\n \"b\": \"x\"}";
    ASSERT_OK_AND_ASSIGN(auto value, json::parse(text));
    const auto& members = value.as_object();
    // End offsets point one past the last byte: the key "a" with its quotes fills offsets 1 to 3,
    // so it ends at 4.
    EXPECT_EQ(members[0].key_end, 4u);
    EXPECT_EQ(members[0].value.end_offset(), text.find(']') + 1);
    EXPECT_EQ(members[1].value.end_offset(), text.size() - 1);
    EXPECT_EQ(value.end_offset(), text.size());
    // The offset lies just after "x", and nine bytes of the second line come before it.
    EXPECT_EQ(json::position_suffix(text, members[1].value.end_offset()), " at line 2 column 9");
}

TEST(Json, DoublesAreWrittenInShortestRoundTripForm)
{
    struct Case {
        double value;
        const char* text;
    };
    // The text is the shortest that reads back to the same double, always with a point or an
    // exponent. 1e15 is still written out in full and 1e16 is not; 0.0001 is plain and 1e-7 is
    // not.
    const Case cases[] = {
        {1.0, "1.0"},
        {250.0, "250.0"},
        {0.01, "0.01"},
        {1.085, "1.085"},
        {2340.5, "2340.5"},
        {-15.25, "-15.25"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-7"},
        {0.0001, "0.0001"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_double(out, c.value);
        EXPECT_EQ(out, c.text);
        // Non-finite values are written as null and have no number to read back.
        if (std::isfinite(c.value)) {
            ASSERT_OK_AND_ASSIGN(auto back, json::parse(out));
            EXPECT_EQ(back.as_f64(), c.value) << out;
        }
    }
    // Unlike append_double, plain_decimal spells out very small and very large values without an
    // exponent.
    EXPECT_EQ(json::plain_decimal(5.0), "5.0");
    EXPECT_EQ(json::plain_decimal(1e-7), "0.0000001");
    EXPECT_EQ(json::plain_decimal(1e21), "1000000000000000000000.0");
    EXPECT_EQ(json::plain_decimal(-2.5), "-2.5");
}

TEST(Json, StringsAreEscapedExactly)
{
    std::string out;
    json::append_string(out, "q\"b\\s/\x7F\xC3\xA9\b\t\n\f\r\x01\x1F");
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\x7F\xC3\xA9\\b\\t\\n\\f\\r\\u0001\\u001f\"");
}

TEST(Json, WriterPlacesSeparators)
{
    std::string out;
    // The writer appends to the string it was given, which must outlive it. It puts a comma
    // between elements but none between a key and its value, also after an empty object.
    json::Writer w(out);
    w.begin_object()
        .member_string("s", "x")
        .key("a")
        .begin_array()
        .u64(1)
        .i64(-2)
        .f64(3.0)
        .null()
        .boolean(false)
        .begin_object()
        .end_object()
        .end_array()
        .member("v", Value(json::Object {{"k", 1}}))
        .end_object();
    EXPECT_EQ(out, R"({"s":"x","a":[1,-2,3.0,null,false,{}],"v":{"k":1}})");
}

TEST(Json, CompactTextRoundTrips)
{
    const std::string text = R"({"z":[1,-1,1.5,"s\n",{"b":null,"a":true}],"a":{},"m":[]})";
    ASSERT_OK_AND_ASSIGN(auto value, json::parse(text));
    EXPECT_EQ(json::to_string(value), text);
    ASSERT_OK_AND_ASSIGN(auto spaced, json::parse(" {\"z\" :\t[ 1 ,-1, 1.5,\"s\\n\" , {\"b\":null,\"a\":true}],\r\n\"a\":{},\"m\":[]} "));
    // The two texts place their values at different offsets, so this equality also shows that end
    // offsets do not take part in comparison.
    EXPECT_EQ(spaced, value);
}

TEST(Json, SortedRewriteOrdersKeysByBytesAndIsStable)
{
    // Nested objects are sorted too, even inside an array, while the array's own order stays. The
    // two "a" members are an object and then 0, so a sort that is not stable could swap them.
    const std::string text = R"({"b":1,"a":{"z":1,"B":2,"é":3,"_":4},"B":[{"y":1,"x":2}],"a":0})";
    ASSERT_OK_AND_ASSIGN(auto value, json::parse(text));
    std::string sorted = json::to_sorted_string(value);
    // Byte order: "B" (0x42) < "_" (0x5F) < "a" < "é" (0xC3); equal keys keep their order.
    EXPECT_EQ(sorted, R"({"B":[{"x":2,"y":1}],"a":{"B":2,"_":4,"z":1,"é":3},"a":0,"b":1})");
    ASSERT_OK_AND_ASSIGN(auto again, json::parse(sorted));
    EXPECT_EQ(json::to_sorted_string(again), sorted);
    // The value itself is left in its order.
    EXPECT_EQ(json::to_string(value), text);
}

}
