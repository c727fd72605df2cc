// Character-level work of the packet: UTF-8 checks, escaping, references and
// the date form.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/utf8.h"
#include "xmp/internal.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

using platform::kReplacementUTF8;
// Counts bytes from the "&" on: a ";" further away does not end a reference, and the "&" stays
// plain text.
constexpr size_t kMaxReferenceLength = 32;  // "&", the name or number, ";"

// The characters XML 1.0 allows in a document. Left out are most control characters, the
// surrogates, U+FFFE and U+FFFF; they may not appear even as references, which is why escape
// replaces them.
bool isXMLChar(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Tab, line feed and carriage return are written as references because an XML reader may normalise
// the raw characters, for instance a carriage return to a line feed. Null means the character can
// be copied as it stands.
const char* escapeOf(uint32_t cp) {
    switch (cp) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        case '\t':
            return "&#x9;";
        case '\n':
            return "&#xA;";
        case '\r':
            return "&#xD;";
        default:
            return nullptr;
    }
}

// A numeric reference body ("#38", "#x26") as a code point: NUL, surrogates
// and values past U+10FFFF give U+FFFD; nullopt when it is not a number.
std::optional<uint32_t> numericReference(std::string_view body) {
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    // Only a lowercase "x" marks hexadecimal, as XML requires. With "#X26" the "X" is taken as a
    // decimal digit, fails the test below and yields nullopt.
    const bool hex = body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (value > 0x10FFFF) value = 0x110000;  // saturate: any longer number is out of range too
    }
    // Still a successful result: the reference is consumed and shows as U+FFFD, whereas nullopt
    // would leave its text in place.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    return static_cast<uint32_t>(value);
}

// The five names XML predefines, matched with exact case. Others, including entities a document
// declares itself, give nullopt and stay as written.
std::optional<uint32_t> namedReference(std::string_view name) {
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "quot") return '"';
    if (name == "apos") return '\'';
    return std::nullopt;
}

// Reads exactly n digits at text[pos].
bool readDigits(std::string_view text, size_t& pos, int n, int& out) {
    // On failure neither `pos` nor `out` changes; both are set only after all n characters have
    // proved to be digits.
    if (pos + static_cast<size_t>(n) > text.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[pos + static_cast<size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<size_t>(n);
    out = v;
    return true;
}

// Moves `pos` only on a match, so it also serves as a test for optional parts, such as the
// fraction or one sign after the other in ParseRFC3339.
bool expect(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

// Makes text fit for XML content or a quoted attribute value. It does not recognise existing
// references, so "&amp;" becomes "&amp;amp;"; pass it decoded text, and only once.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t pos = 0;
    while (pos < text.size()) {
        const platform::UTF8Char d = platform::DecodeUTF8At(text, pos);
        // Length 0 marks a byte that starts no valid sequence. One replacement character is
        // written and just that byte skipped, so decoding picks up again at the very next one.
        if (d.length == 0) {
            out += kReplacementUTF8;
            ++pos;
            continue;
        }
        if (!isXMLChar(d.codePoint)) {
            out += kReplacementUTF8;
        } else if (const char* ref = escapeOf(d.codePoint)) {
            out += ref;
        } else {
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

// Decodes in a single pass and never rescans its output: "&amp;lt;" becomes the text "&lt;", not
// "<". Anything unrecognised is copied unchanged.
std::string decodeReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(pos, amp - pos));
        // References are short; a bounded look keeps long texts full of "&" linear.
        const size_t semi = text.substr(0, std::min(text.size(), amp + kMaxReferenceLength)).find(';', amp + 1);
        std::optional<uint32_t> cp;
        if (semi != std::string_view::npos) {
            const std::string_view body = text.substr(amp + 1, semi - amp - 1);
            cp = body.starts_with('#') ? numericReference(body) : namedReference(body);
        }
        if (cp) {
            platform::AppendUTF8(out, *cp);
            pos = semi + 1;
        } else {
            out += '&';
            // Steps past the "&" alone, so a reference that follows closely is still found: in "a
            // & b &lt; c" the first try takes " b &lt" as its body and fails, and the second
            // decodes "<".
            pos = amp + 1;
        }
    }
    out.append(text.substr(pos));
    return out;
}

// Accepts a full date and time with a capital "T" and either "Z" or a signed "hh:mm" offset, and
// returns the instant in UTC. Parts may not be missing or shortened, and a date alone gives
// nullopt.
std::optional<Time> ParseRFC3339(std::string_view text) {
    using namespace std::chrono;
    size_t pos = 0;
    int y, mo, d, h, mi, s;
    if (!(readDigits(text, pos, 4, y) && expect(text, pos, '-') && readDigits(text, pos, 2, mo) &&
          expect(text, pos, '-') && readDigits(text, pos, 2, d) && expect(text, pos, 'T') &&
          readDigits(text, pos, 2, h) && expect(text, pos, ':') && readDigits(text, pos, 2, mi) &&
          expect(text, pos, ':') && readDigits(text, pos, 2, s))) {
        return std::nullopt;
    }
    int64_t micros = 0;
    if (expect(text, pos, '.')) {
        const size_t start = pos;
        // The first digit is worth 100000 microseconds and each later one a tenth of that: ".25"
        // gives 200000 + 50000 = 250000. After six digits the scale is 0.
        int64_t scale = 100000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            micros += (text[pos] - '0') * scale;  // digits past microseconds add nothing
            scale /= 10;
            ++pos;
        }
        // A point must be followed by at least one digit.
        if (pos == start) return std::nullopt;
    }
    int offset = 0;
    if (!expect(text, pos, 'Z')) {
        const int sign = expect(text, pos, '+') ? 1 : (expect(text, pos, '-') ? -1 : 0);
        int oh, om;
        if (sign == 0 || !readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // Seconds ahead of UTC, subtracted below: "12:00:00+02:00" has offset 7200 and becomes
        // 10:00:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
    }
    if (pos != text.size()) return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // readDigits checks only the form, so values are checked here, before the date is converted:
    // 2023-02-29 or hour 24 gives nullopt, as does a leap second written as 60.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return Time{sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} - seconds{offset} +
                microseconds{micros}};
}

std::string FormatUTC(Time t) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so times before 1970 come out right: half a second
    // before the epoch prints as 1969-12-31T23:59:59Z. The fraction is dropped, so parsing the
    // output again does not restore it.
    const auto secs = floor<seconds>(t);
    const auto dayStart = floor<days>(secs);
    const year_month_day date{dayStart};
    const hh_mm_ss clock{secs - dayStart};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buf;
}

}  // namespace mavlet::xmp
