// The UTC calendar fields of an epoch timestamp exactly as the interpreter's
// `datetime.fromtimestamp(seconds, tz=...)` finds them before the zone
// converts them, and the two-digit text the time rules show of a datetime.
// Pure arithmetic: no interpreter objects.
#pragma once

#include <cmath>
#include <ctime>

namespace xlsx_instant {

struct Fields {
    int year, month, day, hour, minute, second, microsecond;
};

// Microseconds are the fraction rounded half to even, carried into the whole
// seconds as the interpreter carries them (so -0.0000005 is the last
// microsecond of the second before). False where the interpreter raises
// (NaN, infinities, beyond the years 1 to 9999): the caller lets it raise.
inline bool utc_fields(double seconds, Fields& f) noexcept {
    if (!std::isfinite(seconds)) return false;
    double whole;
    // volatile: the same double steps as the interpreter's, with no fusing
    volatile double fraction = std::modf(seconds, &whole);
    fraction = fraction * 1e6;
    double rounded = std::round(fraction);
    if (std::fabs(fraction - rounded) == 0.5) rounded = 2.0 * std::round(fraction / 2.0);
    fraction = rounded;
    if (fraction >= 1e6) {
        fraction = fraction - 1e6;
        whole += 1.0;
    } else if (fraction < 0) {
        fraction = fraction + 1e6;
        whole -= 1.0;
    }
    // 0001-01-01T00:00:00 to 9999-12-31T23:59:59 UTC
    if (!(whole >= -62135596800.0 && whole <= 253402300799.0)) return false;
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return false;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.minute = tm.tm_min;
    f.second = tm.tm_sec < 59 ? tm.tm_sec : 59;  // as the interpreter clamps a leap second
    f.microsecond = static_cast<int>(fraction);
    return true;
}

inline char* two_digits(char* out, int n) noexcept {
    out[0] = static_cast<char>('0' + n / 10);
    out[1] = static_cast<char>('0' + n % 10);
    return out + 2;
}

// "%m.%d %H:%M" into out (11 characters).
inline int month_day_time(char* out, int month, int day, int hour, int minute) noexcept {
    char* p = two_digits(out, month);
    *p++ = '.';
    p = two_digits(p, day);
    *p++ = ' ';
    p = two_digits(p, hour);
    *p++ = ':';
    p = two_digits(p, minute);
    return static_cast<int>(p - out);
}

// "%Y-%m-%d" into out (10 characters) for the years 1000 to 9999, whose
// "%Y" is four digits on every platform.
inline int year_month_day(char* out, int year, int month, int day) noexcept {
    char* p = two_digits(out, year / 100);
    p = two_digits(p, year % 100);
    *p++ = '-';
    p = two_digits(p, month);
    *p++ = '-';
    p = two_digits(p, day);
    return static_cast<int>(p - out);
}

}  // namespace xlsx_instant
