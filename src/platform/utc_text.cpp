/*
 * Writes an instant as fixed-width UTC text and checks such text by a round trip: the digits are
 * read into calendar fields, turned into an instant and written out again, and the text passes if
 * it comes back unchanged.
 */
#include "platform/utc_text.h"

namespace mavlet::platform {

std::string UTCText(std::time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buf;
}

bool IsUTCText(std::string_view text) {
    static constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
    if (text.size() != kShape.size()) return false;
    // A '0' in the shape stands for a digit; the other characters must match exactly.
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = kShape[i] == '0';
        if (digit ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
    }
    const auto number = [&](size_t at, size_t len) {
        int value = 0;
        for (size_t k = at; k < at + len; ++k) value = value * 10 + (text[k] - '0');
        return value;
    };
    std::tm parts{};
    // struct tm counts years from 1900 and months from 0, so "2026-03" is stored as 126 and 2.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    // Out-of-range fields (a 30th of February, a 25th hour) come back moved
    // to another moment, whose text differs.
    return UTCText(::timegm(&parts)) == text;
}

}  // namespace mavlet::platform
