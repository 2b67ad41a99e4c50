#pragma once

// UTC time and its written forms:
//  - SQL columns:   2026-03-01T09:30:00.125+00:00  (fraction of 0, 3, 6 or 9 digits, only as needed)
//  - JSON records:  2026-03-01T09:30:00.125Z       (same fraction rule)
//  - log lines:     2026-03-01T09:30:00.125000Z    (always six digits)
//  - SQLite's own CURRENT_TIMESTAMP: 2026-03-01 09:30:00

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::support {

using Nanoseconds = std::chrono::nanoseconds;
using TimePoint = std::chrono::sys_time<Nanoseconds>;

TimePoint utc_now();

std::string format_sql_time(TimePoint);
std::string format_json_time(TimePoint);
std::string format_log_time(TimePoint);
std::string format_sqlite_timestamp(TimePoint);

// Fraction digits "only as needed": 0, 3, 6 or 9.
std::string format_fraction(Nanoseconds within_second);

// The instant seconds (plus nanoseconds, 0 to 999999999) after 1970-01-01T00:00:00Z; none when
// a 64-bit nanosecond count cannot hold it (before late 1677 or after early 2262).
std::optional<TimePoint> time_from_seconds(long long seconds, long long nanoseconds = 0);

// Reads an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm"), a "T", "t" or
// blank separator and 1 to 9 fraction digits, and SQLite's CURRENT_TIMESTAMP form (no offset,
// taken as UTC). Fractions beyond nanoseconds are cut. A time this clock cannot hold is none.
std::optional<TimePoint> parse_time(std::string_view);

// Days since 1970-01-01 of a proleptic Gregorian date, and its inverse.
long long days_from_civil(long long year, unsigned month, unsigned day);

}
