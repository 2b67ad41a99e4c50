/*
 * These tests fix the text forms of a time and the way back from text to a nanosecond count, then
 * the clock that tests set by hand. Expected values are built from plain epoch seconds, so the
 * formatter and parser are each checked against numbers rather than only against each other.
 */
#include "support/clock.hpp"
#include "support/time.hpp"
#include "support/test_support.hpp"

namespace tessarine::support {
namespace {

// Counts from 1970-01-01T00:00:00Z, with nanos added on top of the whole seconds.
TimePoint at(long long seconds, long long nanos = 0) { return TimePoint(Nanoseconds(seconds * 1'000'000'000LL + nanos)); }

TEST(Time, WrittenFormsUseTheShortestFractionOfThreeSixOrNineDigits)
{
    struct Case {
        TimePoint time;
        const char* sql;
        const char* json;
        const char* log;
    };
    const long long base = 1772357400; // 2026-03-01T09:30:00Z
    // The SQL and JSON forms drop an empty fraction, while the log form keeps six digits whatever
    // the value, so one nanosecond shows there as .000000. The last row is the second before the
    // leap day of 2000.
    Case cases[] = {
        {at(base), "2026-03-01T09:30:00+00:00", "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.000000Z"},
        {at(base, 120'000'000), "2026-03-01T09:30:00.120+00:00", "2026-03-01T09:30:00.120Z", "2026-03-01T09:30:00.120000Z"},
        {at(base, 123'456'000), "2026-03-01T09:30:00.123456+00:00", "2026-03-01T09:30:00.123456Z", "2026-03-01T09:30:00.123456Z"},
        {at(base, 1), "2026-03-01T09:30:00.000000001+00:00", "2026-03-01T09:30:00.000000001Z", "2026-03-01T09:30:00.000000Z"},
        {at(0), "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z"},
        {at(951782400 - 1), "2000-02-28T23:59:59+00:00", "2000-02-28T23:59:59Z", "2000-02-28T23:59:59.000000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_sql_time(c.time), c.sql);
        EXPECT_EQ(format_json_time(c.time), c.json);
        EXPECT_EQ(format_log_time(c.time), c.log);
    }
    // The fraction is cut, not rounded: 999'999'999 ns past 09:30:00 still reads 09:30:00.
    EXPECT_EQ(format_sqlite_timestamp(at(base, 999'999'999)), "2026-03-01 09:30:00");
}

TEST(Time, ReadsTheFormsItWritesAndOffsets)
{
    const long long base = 1772357400;
    struct Case {
        const char* text;
        std::optional<TimePoint> expected;
    };
    // An offset is subtracted to reach UTC: 11:30 at +02:00 and 04:00 at -05:30 are both 09:30.
    // Digits past the ninth are ignored. A missing zone is accepted only in the form with a space,
    // which is read as UTC; with a T it is refused.
    Case cases[] = {
        {"2026-03-01T09:30:00+00:00", at(base)},
        {"2026-03-01T09:30:00.5Z", at(base, 500'000'000)},
        {"2026-03-01t09:30:00.123456789z", at(base, 123'456'789)},
        {"2026-03-01T09:30:00.1234567891Z", at(base, 123'456'789)},
        {"2026-03-01T11:30:00+02:00", at(base)},
        {"2026-03-01T04:00:00-05:30", at(base)},
        {"2026-03-01 09:30:00", at(base)},
        {"2026-03-01T09:30:00", std::nullopt},
        {"2026-02-29T09:30:00Z", std::nullopt},
        {"2026-13-01T09:30:00Z", std::nullopt},
        {"2026-03-01T09:30:00.Z", std::nullopt},
        {"2026-03-01T09:30:00Zjunk", std::nullopt},
        {"", std::nullopt},
        // The ends of a 64-bit nanosecond count; a time beyond either is refused, not wrapped.
        {"2262-04-11T23:47:16.854775807Z", TimePoint::max()},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"1677-09-21T00:12:43.145224192Z", TimePoint::min()},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"2300-01-01T00:00:00+00:00", std::nullopt},
        {"1600-01-01T00:00:00+00:00", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_time(c.text), c.expected) << c.text;
    auto now = utc_now();
    // Nine fraction digits hold a full nanosecond count, so the round trip must be exact.
    EXPECT_EQ(parse_time(format_sql_time(now)), now);
}

TEST(Time, ManualClockMovesOnlyWhenTold)
{
    ManualClock clock(at(100));
    EXPECT_EQ(clock.now(), at(100));
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(clock.now(), at(105));
    // Setting may also move the clock backwards, here from 105 to 7.
    clock.set(at(7));
    EXPECT_EQ(clock.now(), at(7));
}

}
}
