// TrueType font reader: the metrics, glyph widths and Unicode map that the
// PDF writer needs to embed a font as a CID font, whole or cut down to the
// glyphs a document uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
    std::vector<uint16_t> Widths;                 // advance width per glyph id
    std::map<uint32_t, uint16_t> UnicodeToGlyph;  // from the chosen cmap subtable
};

// Reads a TrueType file; the bytes must outlive the Font (Raw refers to them).
Result<Font> ParseTTF(std::string_view bytes);

// The built-in Unicode font (Liberation Sans Regular), parsed anew on every
// call; an error only if the build embedded a broken file.
Result<Font> DefaultUnicodeFont();

// The raw bytes of the built-in font.
std::string_view EmbeddedTTF();

// A font read from a file, owning the bytes its Font refers to.
struct LoadedFont {
    explicit LoadedFont(std::string bytes) : Bytes(std::move(bytes)) {}
    LoadedFont(const LoadedFont&) = delete;
    LoadedFont& operator=(const LoadedFont&) = delete;

    const std::string Bytes;
    Font Parsed;
};

// Where the fonts for letters the built-in one lacks are looked for at run
// time, in the order they are asked: the CJK font of the Debian package
// fonts-droid-fallback, then the Korean font of fonts-nanum for the Hangul
// the first one lacks. Both have TrueType outlines.
std::string FallbackFontPath();
std::string HangulFontPath();
std::vector<std::string> FallbackFontPaths();

// The font at `path` (default: FallbackFontPath()) for letters the built-in
// one lacks; null when the file is missing or does not read as a TrueType
// font, so such letters print as "?".
std::unique_ptr<LoadedFont> LoadFallbackFont(const std::string& path = FallbackFontPath());

// A TrueType font with glyf outlines cut down to the glyphs of the code
// points it maps: .notdef stays glyph 0, the glyphs follow from 1 in the order
// of `codePoints`, then the parts of composite glyphs. The cmap maps exactly
// those code points; hinting programs and names stay, layout and vertical
// tables go.
Result<std::string> SubsetTTF(const Font& font, const std::u32string& codePoints);

}  // namespace mavlet::pdfa
