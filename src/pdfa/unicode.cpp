#include "pdfa/unicode.h"

#include <cstdint>

namespace mavlet::pdfa {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[pos] and its byte length; length 0 when no valid
// sequence starts there.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    size_t length;
    char32_t cp;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    if (pos + length > text.size()) return {0, 0};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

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
        const auto [cp, length] = decodeAt(text, pos);
        out += length == 0 ? kReplacement : cp;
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
            const uint32_t v = cp - 0x10000;
            appendUnit(out, 0xD800 + (v >> 10));
            appendUnit(out, 0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

}  // namespace mavlet::pdfa
