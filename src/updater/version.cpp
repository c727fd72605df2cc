/*
 * Orders release versions. compareVersions parses both texts and lets the first difference decide:
 * major, then minor, then pre-release. Numbers compare as integers, so 1.10 is newer than 1.9, and
 * malformed ones yield 0 instead of an error.
 */
#include "updater/version.h"

#include <charconv>

namespace mavlet::updater {
namespace {

// The digits are checked first because from_chars would accept a minus sign and stop quietly at a
// trailing letter.
int64_t plainInteger(std::string_view s) {
    if (s.empty()) return 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
    }
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;  // beyond int64
    return value;
}

template <typename T>
int compareValues(const T& a, const T& b) {
    return a > b ? 1 : (a < b ? -1 : 0);
}

}  // namespace

std::string_view stripV(std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

ParsedVersion parseVersion(std::string_view text) {
    text = stripV(text);
    ParsedVersion v;
    std::string_view core = text;
    // Cut before the dot is looked for, so dots in the pre-release stay there: "v2.10-rc.1" gives
    // 2, 10 and "rc.1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        v.pre = std::string(text.substr(dash + 1));
    }
    const auto dot = core.find('.');
    v.major = plainInteger(core.substr(0, dot));
    if (dot != std::string_view::npos) v.minor = plainInteger(core.substr(dot + 1));
    return v;
}

int compareVersions(std::string_view a, std::string_view b) {
    const ParsedVersion va = parseVersion(a), vb = parseVersion(b);
    if (int c = compareValues(va.major, vb.major)) return c;
    if (int c = compareValues(va.minor, vb.minor)) return c;
    if (va.pre.empty() != vb.pre.empty()) return va.pre.empty() ? 1 : -1;
    // Byte order puts "rc10" before "rc9".
    return compareValues(va.pre, vb.pre);
}

}  // namespace mavlet::updater
