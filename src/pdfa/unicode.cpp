/*
 * Converts UTF-8 text to code points and code points to UTF-16 bytes. Neither direction reports an
 * error: the decoder puts a replacement character where the input is bad.
 */
#include "pdfa/unicode.h"

#include <cstdint>

#include "platform/utf8.h"

namespace mavlet::pdfa {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUnit(std::string& out, uint32_t unit) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
}

}  // namespace

std::u32string DecodeUTF8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto [cp, length] = platform::DecodeUTF8At(text, pos);
        out += length == 0 ? kReplacement : cp;
        // A length of 0 marks a bad byte; stepping over that one byte keeps the loop moving.
        pos += length == 0 ? 1 : length;
    }
    return out;
}

std::string EncodeUTF16BE(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size() * 2);
    for (char32_t cp : codePoints) {
        if (cp < 0x10000) {
            appendUnit(out, cp);
        } else {
            // U+1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
            // = 0xDE00.
            const uint32_t v = cp - 0x10000;
            appendUnit(out, 0xD800 + (v >> 10));
            appendUnit(out, 0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

}  // namespace mavlet::pdfa
