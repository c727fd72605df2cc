/*
 * Byte-wise string helpers that keep no state and ignore the locale for case, plus the errno test
 * behind Error. Formatting runs through vstrprintf, which quoteText also reaches through strprintf
 * for its hex escapes.
 */
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/result.h"

namespace mavlet {

bool Error::isNotFound() const { return code == ENOENT; }

std::string vstrprintf(const char* fmt, va_list args) {
    va_list copy;
    // The measuring pass uses up a va_list, so it runs on a copy and leaves args intact for the
    // second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting error and an empty result both come back as an empty string.
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    // The size includes the terminator, which lands on the string's own closing null.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string strprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vstrprintf(fmt, args);
    va_end(args);
    return out;
}

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up don't turn negative and pass as control characters; UTF-8
    // text goes through unchanged, while byte 0x1b becomes \x1b.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += strprintf("\\x%02x", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

// Changes only A to Z; bytes of multi-byte UTF-8 characters stay as they are.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    // The length test must come first: without it the subtraction would wrap and substr would
    // throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty part, so
// the result always has an element.
std::vector<std::string> splitString(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so both halves index the table within 0 to 15: byte 0xAF gives 'a', then 'f'.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return msg ? std::string(msg) : std::string("unknown error");
}

}  // namespace mavlet
