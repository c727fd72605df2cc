#include "platform/utf8.h"

#include <cstdint>

namespace mavlet::platform {

UTF8Char DecodeUTF8At(std::string_view text, size_t pos) {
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
        return {};
    }
    if (pos + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

std::string ToValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const UTF8Char c = DecodeUTF8At(text, pos);
        if (c.length == 0) {
            out += kReplacementUTF8;
            ++pos;
        } else {
            out.append(text.substr(pos, c.length));
            pos += c.length;
        }
    }
    return out;
}

void AppendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsValidUTF8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = DecodeUTF8At(text, pos).length;
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

namespace {

// Windows-1252 from 0x80 to 0x9F; the five bytes it leaves undefined keep
// their Latin-1 meaning, as browsers read them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// UTF-16 after its byte order mark: surrogate pairs join, a lone surrogate
// or an odd last byte becomes U+FFFD.
std::string fromUTF16(std::string_view bytes, bool bigEndian) {
    const auto unitAt = [&](size_t i) {
        const auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += kReplacementUTF8;
        } else {
            AppendUTF8(out, unit);
        }
    }
    if (i < bytes.size()) out += kReplacementUTF8;
    return out;
}

std::string fromWindows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        AppendUTF8(out, byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte);
    }
    return out;
}

// Whether text that is not valid UTF-8 was still written as UTF-8: its valid
// multi-byte sequences outnumber the bytes that start none. Windows-1252 text
// almost never forms a valid multi-byte sequence by chance (an accented
// letter is followed by ASCII), so such a file has a few damaged bytes, and
// one mostly of stray bytes is Windows-1252.
bool mostlyUTF8(std::string_view text) {
    size_t valid = 0, invalid = 0;
    for (size_t pos = 0; pos < text.size();) {
        const UTF8Char c = DecodeUTF8At(text, pos);
        if (c.length == 0) {
            ++invalid;
            ++pos;
        } else {
            if (c.length > 1) ++valid;
            pos += c.length;
        }
    }
    return valid > invalid;
}

}  // namespace

std::string TextFileAsUTF8(std::string_view bytes) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.starts_with("\xFF\xFE")) return fromUTF16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return fromUTF16(bytes.substr(2), true);
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    if (IsValidUTF8(bytes)) return std::string(bytes);
    if (mostlyUTF8(bytes)) return ToValidUTF8(bytes);
    return fromWindows1252(bytes);
}

}  // namespace mavlet::platform
