/*
 * Converts between nanosecond counts since 1970 in UTC and calendar text. Formatting splits an
 * instant into date, second of day and fraction, writes a shared base of date and time, and lets
 * each format add its own fraction and suffix. Parsing runs the other way: fields are checked by
 * position, turned into a day number, shifted by the offset and scaled to nanoseconds.
 */
#include "support/time.hpp"

#include <charconv>

namespace tessarine::support {

namespace {

struct Civil {
    long long year;
    unsigned month;
    unsigned day;
};

// Years are counted from 1 March, which puts the leap day last, within eras of 400 years or 146097
// days. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306, hence 1
// January 1970.
Civil civil_from_days(long long z)
{
    z += 719468;
    // Division truncates toward zero, so a negative day is shifted first to round the era down.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0; each run of five from there has 153 days.
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one.
    return {y + (m <= 2), m, d};
}

struct Split {
    Civil date;
    long long seconds_of_day;
    Nanoseconds fraction;
};

Split split(TimePoint t)
{
    auto ns = t.time_since_epoch().count();
    constexpr long long per_day = 86'400'000'000'000LL;
    long long days = ns / per_day;
    long long rest = ns % per_day;
    // An instant before 1970 leaves a negative rest. Borrowing a day turns -1 ns into day -1,
    // second 86399, fraction 999999999.
    if (rest < 0) {
        rest += per_day;
        --days;
    }
    return {civil_from_days(days), rest / 1'000'000'000LL, Nanoseconds(rest % 1'000'000'000LL)};
}

// `value` as exactly `width` zero-padded digits. Written by hand: a time is written for nearly every
// row, many times over in one transaction. A nanosecond count since 1970 spans the years 1677 to
// 2262, so a year always takes four digits and no field is negative.
void append_digits(std::string& out, long long value, int width)
{
    char digits[9];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

std::string format_base(const Split& s, char separator, std::size_t room)
{
    std::string out;
    // The base takes 19 characters; `room` covers what the caller appends, such as a fraction of
    // up to 10 and its suffix.
    out.reserve(19 + room);
    append_digits(out, s.date.year, 4);
    out += '-';
    append_digits(out, s.date.month, 2);
    out += '-';
    append_digits(out, s.date.day, 2);
    out += separator;
    append_digits(out, s.seconds_of_day / 3600, 2);
    out += ':';
    append_digits(out, (s.seconds_of_day / 60) % 60, 2);
    out += ':';
    append_digits(out, s.seconds_of_day % 60, 2);
    return out;
}

// The shortest of three, six or nine digits that holds the fraction; nothing for a whole second.
void append_fraction(std::string& out, Nanoseconds within_second)
{
    auto ns = within_second.count();
    if (ns == 0)
        return;
    out += '.';
    if (ns % 1'000'000 == 0)
        append_digits(out, ns / 1'000'000, 3);
    else if (ns % 1'000 == 0)
        append_digits(out, ns / 1'000, 6);
    else
        append_digits(out, ns, 9);
}

// Takes exactly `count` digits, with no sign or space; after a failure `out` may hold a partial
// value.
bool digits(std::string_view text, size_t at, size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

}

TimePoint utc_now()
{
    return std::chrono::time_point_cast<Nanoseconds>(std::chrono::system_clock::now());
}

std::optional<TimePoint> time_from_seconds(long long seconds, long long nanoseconds)
{
    // Before 1970 the fraction is borrowed from the next second, so the earliest instant fits too.
    if (seconds < 0 && nanoseconds > 0) {
        // The earliest instant arrives as -9223372037 s and 145224192 ns, whose seconds alone
        // would overflow once scaled; it becomes -9223372036 s and -854775808 ns.
        ++seconds;
        nanoseconds -= 1'000'000'000LL;
    }
    long long scaled = 0;
    long long total = 0;
    if (__builtin_mul_overflow(seconds, 1'000'000'000LL, &scaled) || __builtin_add_overflow(scaled, nanoseconds, &total))
        return std::nullopt;
    return TimePoint(Nanoseconds(total));
}

// The inverse of civil_from_days. It does not check its fields, so the caller must pass a real
// date.
long long days_from_civil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::string format_fraction(Nanoseconds within_second)
{
    std::string out;
    append_fraction(out, within_second);
    return out;
}

std::string format_sql_time(TimePoint t)
{
    auto s = split(t);
    auto out = format_base(s, 'T', 16);
    append_fraction(out, s.fraction);
    out += "+00:00";
    return out;
}

std::string format_json_time(TimePoint t)
{
    auto s = split(t);
    auto out = format_base(s, 'T', 11);
    append_fraction(out, s.fraction);
    out += 'Z';
    return out;
}

std::string format_log_time(TimePoint t)
{
    auto s = split(t);
    auto out = format_base(s, 'T', 8);
    out += '.';
    // Always six digits, cut rather than rounded: 1999 ns gives .000001.
    append_digits(out, s.fraction.count() / 1000, 6);
    out += 'Z';
    return out;
}

std::string format_sqlite_timestamp(TimePoint t)
{
    return format_base(split(t), ' ', 0);
}

std::optional<TimePoint> parse_time(std::string_view text)
{
    int year, month, day, hour, minute, second;
    // `digits` checks its own bounds; the length test must precede the direct indexing, which it
    // covers up to the seconds.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month)
        || text[7] != '-' || !digits(text, 8, 2, day))
        return std::nullopt;
    char sep = text[10];
    if (sep != 'T' && sep != 't' && sep != ' ')
        return std::nullopt;
    if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':'
        || !digits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (static_cast<unsigned>(day) > month_days[month - 1] || (month == 2 && day == 29 && !leap))
        return std::nullopt;

    size_t at = 19;
    long long fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t start = at;
        int scale = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the ninth are read but dropped; shorter fractions are scaled up below,
            // so .5 becomes 500000000.
            if (scale < 9) {
                fraction = fraction * 10 + (text[at] - '0');
                ++scale;
            }
            ++at;
        }
        if (at == start)
            return std::nullopt;
        for (; scale < 9; ++scale)
            fraction *= 10;
    }

    long long offset_seconds = 0;
    if (at == text.size()) {
        // With a space as separator a missing offset means UTC, so format_sqlite_timestamp's
        // output reads back.
        if (sep != ' ')
            return std::nullopt; // an RFC 3339 text needs its offset
    } else if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':'
            || !digits(text, at + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00
        // is 10:00 UTC.
        offset_seconds = (oh * 3600LL + om * 60LL) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    // A leap second counts as second 59, keeping its fraction.
    long long secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL
        + hour * 3600LL + minute * 60LL + (second == 60 ? 59 : second) - offset_seconds;
    // Answers nothing for a date beyond the range of a nanosecond count.
    return time_from_seconds(secs, fraction);
}

}
