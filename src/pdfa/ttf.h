// TrueType font reader: the metrics, glyph widths and Unicode map that the
// PDF writer needs to embed one font whole as a CID font.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mavlet::pdfa {

struct Font {
    // The whole file, unchanged; refers to the bytes given to ParseTTF.
    std::string_view Raw;
    std::string PostScriptName;  // name id 6, "EmbeddedFont" when none
    uint16_t UnitsPerEm = 0;
    int16_t XMin = 0, YMin = 0, XMax = 0, YMax = 0;
    int16_t Ascent = 0, Descent = 0;
    int16_t CapHeight = 0;
    int StemV = 0;
    double ItalicAngle = 0;
    int Flags = 0;  // 32, or 96 for an italic face
    uint16_t NumGlyphs = 0;
    std::vector<uint16_t> Widths;               // advance width per glyph id
    std::map<uint32_t, uint16_t> UnicodeToGlyph;  // from the chosen cmap subtable
};

// Reads a TrueType file; the bytes must outlive the Font (Raw refers to them).
Result<Font> ParseTTF(std::string_view bytes);

// The built-in Unicode font (Liberation Sans Regular), parsed anew on every
// call; an error only if the build embedded a broken file.
Result<Font> DefaultUnicodeFont();

// The raw bytes of the built-in font.
std::string_view EmbeddedTTF();

}  // namespace mavlet::pdfa
