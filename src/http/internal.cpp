/*
 * Converts dates, durations, status codes and HTML text into the strings HTTP uses, and parses
 * dates back. httpDate and monthIndex share one English month table, so the parser recognizes the
 * months the formatter writes. The parser tries three layouts in turn and hands the numbers to
 * fromParts for range checks and conversion. formatDuration builds its text from right to left
 * with the help of appendFraction. The functions keep no state between calls.
 */
#include "http/internal.h"

#include <cstdio>
#include <cstring>

namespace mavlet::http::detail {

namespace {

// Fixed English names, because strftime would follow the locale. The order matches tm_wday, where
// Sunday is 0, and tm_mon, where January is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Case matters: "nov" gives -1, which fromParts rejects.
int monthIndex(const char* name) {
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(name, kMonths[i], 3) == 0) return i;
    }
    return -1;
}

// Takes the month counted from 0 and the full year; tm_year counts from 1900, so 1994 is stored as
// 94. Second 60 is let through for leap seconds, and timegm carries it into the next minute.
// timegm reads the fields as UTC, where mktime would apply the local time zone.
std::optional<std::time_t> fromParts(int year, int month, int day, int hour, int minute, int second) {
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// Writes the fraction of v/10^prec without trailing zeros; returns v/10^prec.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
    std::string digits;
    // Digits come lowest first, so zeros are dropped until the first nonzero digit and kept after
    // it. With v 1050 and prec 3 the fraction is ".05" and 1 is returned.
    bool significant = false;
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        significant = significant || digit != 0;
        if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    if (!digits.empty()) out = "." + digits + out;
    return v;
}

}  // namespace

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A form counts as matched only when all seven fields convert and the position stored by %n, which
// is not part of that count, equals the text length. This rejects trailing characters, and also a
// missing GMT, since used then stays 0. The field widths leave room for the terminator in wday and
// mon. The weekday is read but not compared with the date.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::string s(text);
    char wday[16] = {}, mon[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hour, &minute, &second,
                    &used) == 7 &&
        used == static_cast<int>(s.size())) {
        return fromParts(year, monthIndex(mon), day, hour, minute, second);
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    used = 0;
    if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hour, &minute,
                    &second, &used) == 7 &&
        used == static_cast<int>(s.size())) {
        // Two-digit years split at 70: 69 becomes 2069 and 70 becomes 1970.
        return fromParts(year + (year < 70 ? 2000 : 1900), monthIndex(mon), day, hour, minute, second);
    }
    // asctime: Sun Nov  6 08:49:37 1994
    used = 0;
    // %d skips the extra blank that pads a one-digit day.
    if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &hour, &minute, &second, &year,
                    &used) == 7 &&
        used == static_cast<int>(s.size())) {
        return fromParts(year, monthIndex(mon), day, hour, minute, second);
    }
    return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 507:
            return "Insufficient Storage";
        default:
            return "";
    }
}

std::string formatDuration(int64_t nanoseconds) {
    bool negative = nanoseconds < 0;
    // Negating the smallest int64_t would overflow, so 1 is added before negating and again in
    // unsigned arithmetic: -5 gives 4, then 5.
    uint64_t u = negative ? static_cast<uint64_t>(-(nanoseconds + 1)) + 1 : static_cast<uint64_t>(nanoseconds);
    std::string out;
    if (u == 0) return "0s";
    if (u < 1000000000ULL) {
        std::string unit;
        int prec;
        if (u < 1000ULL) {
            unit = "ns";
            prec = 0;
        } else if (u < 1000000ULL) {
            unit = "\xC2\xB5s";  // µs
            prec = 3;
        } else {
            unit = "ms";
            prec = 6;
        }
        // The text grows to the left: 1500000 takes the unit ms, appendFraction makes that ".5ms"
        // and leaves 1, and the result is "1.5ms".
        out = unit;
        u = appendFraction(out, u, prec);
        out = std::to_string(u) + out;
    } else {
        out = "s";
        u = appendFraction(out, u, 9);
        // For 123500000000 this gives "3.5s", and the 2 minutes left make it "2m3.5s". Zero parts
        // below a larger unit are still written: one hour is "1h0m0s".
        out = std::to_string(u % 60) + out;
        u /= 60;
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return negative ? "-" + out : out;
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again. Both quote
// characters are covered, so the result fits attributes quoted either way.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace mavlet::http::detail
