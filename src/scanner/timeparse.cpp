/*
 * Parses date texts strictly and computes weekdays and points in time from them. Both parsers move
 * a Cursor over the text through the same date and clock readers, and accept it only if it is used
 * up at the end. parseCaptureDate keeps the calendar fields as written, while parseISO8601 also
 * takes shorter dates and zone offsets and yields a UTC time point.
 */
#include "scanner/timeparse.h"

#include <cstdint>

namespace mavlet::scanner {
namespace {

// Reads a text from left to right; every read either consumes what it
// expects or leaves the cursor failed.
class Cursor {
public:
    // Keeps only a view, so the text must outlive the cursor.
    explicit Cursor(std::string_view s) : s_(s) {}

    bool atEnd() const { return pos_ == s_.size(); }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool accept(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // Exactly n digits.
    bool digits(int n, int& out) {
        // out is written only on success, but digits read before a failure stay consumed. There is
        // no way back, so callers give up after a failed read.
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
            v = v * 10 + (s_[pos_++] - '0');
        }
        out = v;
        return true;
    }
    // One or two digits (the hour may be written unpadded).
    bool shortNumber(int& out) {
        if (!digits(1, out)) return false;
        int more;
        // "9:" gives 9; for "14" the first digit gives 1 and the second makes it 1 * 10 + 4.
        if (pos_ < s_.size() && isDigit(s_[pos_]) && digits(1, more)) out = out * 10 + more;
        return true;
    }
    // Fractional seconds after '.' or ',', as nanoseconds (extra digits dropped).
    bool fraction(int64_t& nanos) {
        // A missing fraction is no error and leaves nanos as the caller set it. A separator
        // without a digit after it fails.
        if (!(accept('.') || accept(','))) return true;
        if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
        // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After
        // nine digits scale is 0, and further digits are consumed without adding anything.
        int64_t scale = 100000000;
        nanos = 0;
        while (pos_ < s_.size() && isDigit(s_[pos_])) {
            nanos += (s_[pos_++] - '0') * scale;
            scale /= 10;
        }
        return true;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    std::string_view s_;
    size_t pos_ = 0;
};

// 2000 is a leap year, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool validDate(const CalendarTime& t) {
    // The month is checked first because daysInMonth uses it as an array index.
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysInMonth(t.year, t.month);
}

// Upper bounds suffice, since the cursor reads no minus sign. A leap second written as 60 is
// refused.
bool validClock(const CalendarTime& t) { return t.hour <= 23 && t.minute <= 59 && t.second <= 59; }

bool readDate(Cursor& c, CalendarTime& t) {
    return c.digits(4, t.year) && c.accept('-') && c.digits(2, t.month) && c.accept('-') && c.digits(2, t.day) &&
           validDate(t);
}

bool readClock(Cursor& c, CalendarTime& t, int64_t& nanos) {
    return c.shortNumber(t.hour) && c.accept(':') && c.digits(2, t.minute) && c.accept(':') && c.digits(2, t.second) &&
           c.fraction(nanos) && validClock(t);
}

// "Z" or "+hh:mm" / "-hh:mm" as seconds east of UTC.
bool readZone(Cursor& c, int& offsetSeconds) {
    if (c.accept('Z')) {
        offsetSeconds = 0;
        return true;
    }
    int sign = c.accept('+') ? 1 : (c.accept('-') ? -1 : 0);
    int hh, mm;
    if (sign == 0 || !c.digits(2, hh) || !c.accept(':') || !c.digits(2, mm) || hh > 23 || mm > 59) return false;
    // "+02:00" gives 7200 and "-05:30" gives -19800.
    offsetSeconds = sign * (hh * 3600 + mm * 60);
    return true;
}

TimePoint toTimePoint(const CalendarTime& t, int64_t nanos, int offsetSeconds) {
    using namespace std::chrono;
    const sys_days day = year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                        std::chrono::day{static_cast<unsigned>(t.day)}};
    const auto local = day + hours{t.hour} + minutes{t.minute} + seconds{t.second};
    // The offset is subtracted to get from local time to UTC: 12:00 at +02:00 is 10:00 UTC.
    return TimePoint{local.time_since_epoch()} + nanoseconds{nanos} - seconds{offsetSeconds};
}

}  // namespace

// Takes a date alone, a date and clock joined by "T" with a closing "Z", or the two joined by a
// space without a zone. Offsets such as "+02:00" are refused, and a fraction is checked but
// dropped.
std::optional<CalendarTime> parseCaptureDate(std::string_view text) {
    Cursor c(text);
    CalendarTime t;
    int64_t nanos = 0;
    if (!readDate(c, t)) return std::nullopt;
    if (c.atEnd()) return t;
    if (c.accept('T')) {
        if (readClock(c, t, nanos) && c.accept('Z') && c.atEnd()) return t;
        return std::nullopt;
    }
    if (c.accept(' ') && readClock(c, t, nanos) && c.atEnd()) return t;
    return std::nullopt;
}

int weekdayOf(const CalendarTime& t) {
    using namespace std::chrono;
    const sys_days day = year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                        std::chrono::day{static_cast<unsigned>(t.day)}};
    // Sunday is 0 and Saturday 6; 2024-02-29, a Thursday, gives 4. The date must be valid, as
    // parseCaptureDate ensures.
    return static_cast<int>(weekday{day}.c_encoding());
}

std::optional<TimePoint> parseISO8601(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Cursor c(text);
    CalendarTime t;
    // Preset for the short forms: "2024" stands for 1 January and "2024-05" for 1 May.
    t.month = 1;
    t.day = 1;
    int64_t nanos = 0;
    if (!c.digits(4, t.year)) return std::nullopt;
    if (c.atEnd()) return toTimePoint(t, 0, 0);
    if (!c.accept('-') || !c.digits(2, t.month) || t.month < 1 || t.month > 12) return std::nullopt;
    if (c.atEnd()) return toTimePoint(t, 0, 0);
    if (!c.accept('-') || !c.digits(2, t.day) || !validDate(t)) return std::nullopt;
    if (c.atEnd()) return toTimePoint(t, 0, 0);
    if (c.accept('T')) {
        int offset = 0;
        // After "T" a zone is required, unlike the form with a space below, which is taken as UTC.
        if (readClock(c, t, nanos) && readZone(c, offset) && c.atEnd()) return toTimePoint(t, nanos, offset);
        return std::nullopt;
    }
    if (c.accept(' ') && readClock(c, t, nanos) && c.atEnd()) return toTimePoint(t, nanos, 0);
    return std::nullopt;
}

}  // namespace mavlet::scanner
