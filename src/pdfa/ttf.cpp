/*
 * Turns the bytes of a TrueType file into the Font that the PDF writer measures and embeds, and
 * finds those bytes for the built-in and the fallback fonts. ParseTTF drives the reading:
 * readDirectory cuts the file into tables by tag, then readWidths, readOS2, parsePostScriptName
 * and parseCmap each take what they need from one table. SubsetTTF starts from readDirectory as
 * well. The resulting Font holds a view of its input instead of a copy, so whoever loads a font
 * must keep its bytes in place, which LoadedFont does for files.
 */
#include "pdfa/ttf.h"

#include <algorithm>
#include <optional>

#include "pdfa/ttf_internal.h"
#include "platform/embed/embedded.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::embedded {
std::span<const File> pdfa_assets();
}  // namespace mavlet::embedded

namespace mavlet::pdfa {
namespace {

// The size is 64 bits wide so that a count taken from the file, multiplied by its record size,
// arrives here whole.
bool holds(std::string_view b, uint64_t size) { return b.size() >= size; }

// The empty optional means the tag is absent; a table that is present with no bytes still comes
// back as a view of length 0.
std::optional<std::string_view> table(const Tables& tables, std::string_view tag) {
    auto it = tables.find(tag);
    if (it == tables.end()) return std::nullopt;
    return it->second;
}

Error tooShort(std::string_view tag) { return Error("ttf: table " + quoteText(std::string(tag)) + " too short"); }

// The cast drops the fraction instead of rounding: an ascent of 1854 gives 1297.8 and so 1297.
int16_t truncatedSevenTenths(int16_t ascent) { return static_cast<int16_t>(0.7 * ascent); }

// The widths of every glyph: the advances of the long metrics, then the last
// one read repeated.
Result<std::vector<uint16_t>> readWidths(std::string_view hmtx, uint16_t numberOfHMetrics, uint16_t numGlyphs) {
    std::vector<uint16_t> widths(numGlyphs, 0);
    uint16_t last = 0;
    for (size_t g = 0; g < numGlyphs; ++g) {
        if (g < numberOfHMetrics) {
            // Only the two advance bytes are required, so a last metric without its side bearing
            // still reads.
            if (!holds(hmtx, 4 * g + 2)) return tooShort("hmtx");
            last = u16(hmtx, 4 * g);
        }
        widths[g] = last;
    }
    return widths;
}

void readOS2(const Tables& tables, Font& font) {
    const auto os2 = table(tables, "OS/2");
    if (os2 && os2->size() >= 96) {
        const uint16_t version = u16(*os2, 0);
        const uint16_t weightClass = u16(*os2, 4);
        // The cap height field exists from version 2 of the table on. An older version, or a
        // stored 0, leaves CapHeight at 0 and so takes the estimate from the ascent below.
        if (version >= 2) font.CapHeight = s16(*os2, 88);
        if (font.CapHeight == 0) font.CapHeight = truncatedSevenTenths(font.Ascent);
        font.StemV = static_cast<int>(weightClass) * weightClass / 300 + 50;
    } else {
        font.CapHeight = truncatedSevenTenths(font.Ascent);
        font.StemV = 80;
    }
}

// PDF names may not hold blanks, delimiters or bytes outside "!" to "~":
// those are written as "#" and two hex digits.
std::string pdfNameSafe(std::string_view name) {
    std::string out;
    // The byte must be unsigned: a negative char would be widened and print as more than two hex
    // digits. "#" is itself escaped, so that an escape can't be confused with the name's own text;
    // "A B" becomes "A#20B".
    for (unsigned char c : name) {
        if (c < 0x21 || c > 0x7E ||
            std::string_view("#()<>[]{}/%").find(static_cast<char>(c)) != std::string_view::npos) {
            out += strprintf("#%02X", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

Result<Tables> readDirectory(std::string_view file) {
    if (!holds(file, 12)) return Error("ttf: too small");
    const uint16_t numTables = u16(file, 4);
    if (!holds(file, 12 + 16ull * numTables)) return Error("ttf: table directory truncated");
    Tables tables;
    for (size_t i = 0; i < numTables; ++i) {
        const size_t record = 12 + 16 * i;
        const std::string tag(file.substr(record, 4));
        const uint64_t offset = u32(file, record + 8);
        const uint64_t length = u32(file, record + 12);
        // Both values are 32-bit fields held in 64 bits, so their sum can't wrap around and slip
        // under the file size.
        if (offset + length > file.size()) return Error("ttf: table " + quoteText(tag) + " out of bounds");
        tables[tag] = file.substr(offset, length);  // a later record of the same tag wins
    }
    return tables;
}

// The first readable record with name id 6 decides. Records that point outside the table are
// passed over, and a table too short for its own record list gives an empty name, which ParseTTF
// replaces.
std::string parsePostScriptName(std::string_view name) {
    if (!holds(name, 6)) return {};
    const uint16_t count = u16(name, 2);
    const uint16_t stringOffset = u16(name, 4);
    if (!holds(name, 6 + 12ull * count)) return {};
    for (size_t i = 0; i < count; ++i) {
        const size_t record = 6 + 12 * i;
        const uint16_t platform = u16(name, record);
        const uint16_t encoding = u16(name, record + 2);
        const uint16_t nameID = u16(name, record + 6);
        const uint16_t length = u16(name, record + 8);
        const uint16_t offset = u16(name, record + 10);
        if (nameID != 6) continue;
        const uint64_t start = static_cast<uint64_t>(stringOffset) + offset;
        if (start + length > name.size()) continue;
        const std::string_view text = name.substr(start, length);
        if (platform == 1) return std::string(text);
        if ((platform == 3 && encoding == 1) || platform == 0) {
            std::string ascii;
            // The text is big-endian UTF-16. Units with a zero high byte give their low byte,
            // other units are dropped, and an odd last byte is ignored.
            for (size_t k = 0; k + 1 < text.size(); k += 2) {
                if (text[k] == 0) ascii += text[k + 1];
            }
            if (!ascii.empty()) return ascii;
        }
    }
    return {};
}

Result<CodeMap> parseCmapFormat4(std::string_view sub) {
    if (!holds(sub, 8)) return Error("format 4 truncated");
    // This field is twice the segment count, which is also the byte length of each of the four
    // parallel arrays. They start at 14, 16 + segX2, 16 + 2 * segX2 and 16 + 3 * segX2; the extra
    // 2 after the first is a padding word.
    const uint32_t segX2 = u16(sub, 6);
    // The idRangeOffset array ends at 16 + 4 * segCountX2.
    if (!holds(sub, 16 + 4ull * segX2)) return Error("format 4 truncated");
    CodeMap map;
    for (uint32_t i = 0; i < segX2 / 2; ++i) {
        const uint32_t end = u16(sub, 14 + 2 * i);
        const uint32_t start = u16(sub, 16 + segX2 + 2 * i);
        const uint16_t delta = u16(sub, 16 + 2 * segX2 + 2 * i);
        const size_t rangeOffsetAt = 16 + 3 * segX2 + 2 * i;
        const uint16_t rangeOffset = u16(sub, rangeOffsetAt);
        if (start == 0xFFFF && end == 0xFFFF) break;
        // The counter is wider than the 16-bit codes, so a segment ending at 0xFFFF still ends the
        // loop. A segment whose start lies after its end adds nothing.
        for (uint32_t c = start; c <= end; ++c) {
            uint16_t glyph;
            if (rangeOffset == 0) {
                // The sum is taken modulo 65536, which lets delta act as a negative number: code
                // 65 with delta 65507 gives 65572, which wraps to glyph 36.
                glyph = static_cast<uint16_t>(c + delta);
            } else {
                // The range offset counts bytes from its own position in the array, not from the
                // start of the subtable. An entry past the end of the data counts as glyph 0 and
                // is not mapped.
                const uint64_t at = rangeOffsetAt + rangeOffset + 2ull * (c - start);
                const uint16_t value = at + 2 <= sub.size() ? u16(sub, at) : 0;
                glyph = value == 0 ? 0 : static_cast<uint16_t>(value + delta);
            }
            if (glyph != 0) map[c] = glyph;
        }
    }
    return map;
}

Result<CodeMap> parseCmapFormat12(std::string_view sub) {
    if (!holds(sub, 16)) return Error("format 12 too short");
    const uint64_t numGroups = u32(sub, 12);
    if (!holds(sub, 16 + 12 * numGroups)) return Error("format 12 truncated");
    CodeMap map;
    for (uint64_t g = 0; g < numGroups; ++g) {
        const size_t at = 16 + 12 * g;
        const uint64_t start = u32(sub, at);
        const uint64_t end = std::min<uint64_t>(u32(sub, at + 4), 0x10FFFF);  // nothing past Unicode
        const uint64_t startGlyph = u32(sub, at + 8);
        // Codes whose glyph would pass 0xFFFF enter nothing, so a group never
        // runs longer than the glyph range.
        for (uint64_t c = start; c <= end && startGlyph + (c - start) <= 0xFFFF; ++c) {
            map[static_cast<uint32_t>(c)] = static_cast<uint16_t>(startGlyph + (c - start));
        }
    }
    return map;
}

// Format 12 ranks above format 4 because it can hold code points above 0xFFFF. Only a higher rank
// replaces the choice, so the first of equals stays. If the chosen subtable then fails to parse,
// that error is returned and no lower-ranked one is tried.
Result<CodeMap> parseCmap(std::string_view cmap) {
    if (!holds(cmap, 4)) return Error("too short");
    const uint16_t numTables = u16(cmap, 2);
    if (!holds(cmap, 4 + 8ull * numTables)) return Error("subtable directory truncated");
    int bestRank = 0;
    size_t bestOffset = 0;
    uint16_t bestFormat = 0;
    for (size_t i = 0; i < numTables; ++i) {
        const size_t record = 4 + 8 * i;
        const uint16_t platform = u16(cmap, record);
        const uint16_t encoding = u16(cmap, record + 2);
        const uint64_t offset = u32(cmap, record + 4);
        if (offset + 2 > cmap.size()) continue;
        const uint16_t format = u16(cmap, offset);
        int rank = 0;
        if (format == 12 && ((platform == 3 && encoding == 10) || platform == 0)) rank = 3;
        if (format == 4 && ((platform == 3 && encoding == 1) || platform == 0)) rank = 2;
        if (rank > bestRank) {
            bestRank = rank;
            bestOffset = offset;
            bestFormat = format;
        }
    }
    if (bestRank == 0) return Error("no supported cmap subtable");
    // The view runs to the end of the whole table, not to the subtable's own stated length.
    const std::string_view sub = cmap.substr(bestOffset);
    if (bestFormat == 4) return parseCmapFormat4(sub);
    if (bestFormat == 12) return parseCmapFormat12(sub);
    return Error(strprintf("unexpected cmap format %d", bestFormat));
}

Result<Font> ParseTTF(std::string_view bytes) {
    if (bytes.size() < 12) return Error("ttf: too small");
    const uint32_t scaler = u32(bytes, 0);
    // OpenType fonts with CFF outlines start with "OTTO" and are turned away here.
    if (scaler != 0x00010000 && bytes.substr(0, 4) != "true") {
        return Error(strprintf("ttf: unsupported scaler type 0x%08x", scaler));
    }
    auto tables = readDirectory(bytes);
    if (!tables) return tables.error();
    for (const char* tag : {"head", "hhea", "maxp", "hmtx", "cmap"}) {
        if (!table(*tables, tag)) return Error("ttf: missing required table " + quoteText(tag));
    }
    const std::string_view head = *table(*tables, "head");
    const std::string_view hhea = *table(*tables, "hhea");
    const std::string_view maxp = *table(*tables, "maxp");
    if (!holds(head, 46)) return tooShort("head");
    if (!holds(hhea, 36)) return tooShort("hhea");
    if (!holds(maxp, 6)) return tooShort("maxp");

    Font font;
    font.Raw = bytes;
    font.UnitsPerEm = u16(head, 18);
    font.XMin = s16(head, 36);
    font.YMin = s16(head, 38);
    font.XMax = s16(head, 40);
    font.YMax = s16(head, 42);
    const uint16_t macStyle = u16(head, 44);
    font.Ascent = s16(hhea, 4);
    font.Descent = s16(hhea, 6);
    const uint16_t numberOfHMetrics = u16(hhea, 34);
    font.NumGlyphs = u16(maxp, 4);

    auto widths = readWidths(*table(*tables, "hmtx"), numberOfHMetrics, font.NumGlyphs);
    if (!widths) return widths.error();
    font.Widths = std::move(*widths);
    // Must come after Ascent is set, since the estimated cap height is computed from it.
    readOS2(*tables, font);
    if (const auto post = table(*tables, "post"); post && post->size() >= 16) {
        // The angle is a 16.16 fixed-point number: a signed whole part plus an unsigned fraction.
        // For -12.5 the halves are -13 and 32768, and -13 + 0.5 gives the angle.
        font.ItalicAngle = s16(*post, 4) + u16(*post, 6) / 65536.0;
    }
    // 32 marks a nonsymbolic font in a PDF font descriptor, and 96 adds the italic bit, 64. Either
    // the style bit in head or a nonzero angle is enough.
    font.Flags = (macStyle & 2) != 0 || font.ItalicAngle != 0 ? 96 : 32;
    if (const auto name = table(*tables, "name"); name && name->size() > 5) {
        font.PostScriptName = pdfNameSafe(parsePostScriptName(*name));
    }
    if (font.PostScriptName.empty()) font.PostScriptName = "EmbeddedFont";
    auto map = parseCmap(*table(*tables, "cmap"));
    if (!map) return map.error().wrap("ttf: cmap");
    font.UnicodeToGlyph = std::move(*map);
    return font;
}

std::string_view EmbeddedTTF() {
    const auto* file = embedded::findFile(embedded::pdfa_assets(), "LiberationSans-Regular.ttf");
    return file ? file->data : std::string_view();
}

std::string FallbackFontPath() { return MAVLET_PDFA_FALLBACK_FONT; }
std::string HangulFontPath() { return MAVLET_PDFA_HANGUL_FONT; }
std::vector<std::string> FallbackFontPaths() { return {FallbackFontPath(), HangulFontPath()}; }

std::unique_ptr<LoadedFont> LoadFallbackFont(const std::string& path) {
    auto bytes = platform::ReadFile(path);
    if (!bytes) return nullptr;
    auto loaded = std::make_unique<LoadedFont>(std::move(*bytes));
    // Parsing waits until the bytes are in their final place inside the LoadedFont, because the
    // Font's Raw will point at them.
    auto font = ParseTTF(loaded->Bytes);
    if (!font) return nullptr;
    loaded->Parsed = std::move(*font);
    return loaded;
}

Result<Font> DefaultUnicodeFont() {
    // An asset that isn't found arrives as an empty view, which ParseTTF rejects as too small, so
    // it is reported here like a broken font.
    auto font = ParseTTF(EmbeddedTTF());
    if (!font) return Error("pdfa: embedded Liberation Sans is invalid: " + font.error().message);
    return font;
}

}  // namespace mavlet::pdfa
