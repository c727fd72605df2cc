// The steps of the PDF writer, open to its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdfa/pdfa.h"
#include "pdfa/ttf.h"

namespace mavlet::pdfa {

// Page geometry: A4, 14 pt text from (50, 792) down by 16 pt to y 50.
inline constexpr int kLinesPerPage = 47;
inline constexpr size_t kMaxLineCodePoints = 90;
inline constexpr int kTextWidthPoints = 495;  // x 50 to 545
inline constexpr int kFontSize = 14;

std::string buildXMPMetadata(const Document& doc);
std::string buildInfo(const Document& doc);
std::string docID(const Document& doc);
// ( ) \ escaped; code points below 256 as one byte, others as "?".
std::string escapePDFString(std::string_view text);
// An Info or catalog string: "(...)" for ASCII text, else <FEFF...> in UTF-16BE.
std::string pdfTextString(std::string_view text);

// The fonts of a document: the built-in one (/F1) and, for the letters it
// lacks, the fallback fonts cut down to them (/F2, /F3, ...), when there are
// any; a letter comes from the first font that has it.
struct Fonts {
    Fonts(const Font& builtIn, std::vector<const Font*> extra = {}) : main(builtIn), fallbacks(std::move(extra)) {}
    const Font& main;
    std::vector<const Font*> fallbacks;

    // 0: the built-in font; k: fallbacks[k - 1].
    const Font& at(size_t font) const { return font == 0 ? main : *fallbacks[font - 1]; }
};

// A code point as printed: the font that shows it and the glyph there.
struct PrintedGlyph {
    size_t font = 0;  // as Fonts::at counts
    uint16_t glyph = 0;
};

// The glyph of a code point; the glyph of "?" for one the font lacks.
uint16_t glyphFor(const Font& font, char32_t cp);
// The built-in font's glyph, else the first fallback's that has one, else
// the built-in "?".
PrintedGlyph printedGlyph(const Fonts& fonts, char32_t cp);
// The scaled width (1/1000 em) of a glyph as the width array gives it.
int scaledWidth(const Font& font, uint16_t glyph);
// The entries of Lines cut into printed lines: after 90 code points, or
// before a code point that would run past the right margin.
std::vector<std::u32string> wrapLines(const Fonts& fonts, const std::vector<std::string>& lines);
// The glyph ids of a run of code points that one font shows.
std::string runesToHexGIDs(const Fonts& fonts, std::u32string_view run);
// The content stream of one page (lines starting with MCID 0); a line
// switches font where its letters change font.
std::string buildTaggedUnicodeContentStream(const Fonts& fonts, const std::vector<std::u32string>& pageLines);
std::string buildWArray(const Font& font);
// Glyph ids to their code points, as UTF-16 (pairs above U+FFFF).
std::string buildToUnicodeCMap(const Font& font);

// For each of `fallbacks`, the code points of `lines` that it is the first
// to have (the built-in font and the fallbacks before it lack them), each
// once, in order of appearance.
std::vector<std::u32string> lettersForFallbacks(const Font& builtIn, const std::vector<const Font*>& fallbacks,
                                                const std::vector<std::string>& lines);
// A fallback font of a document: `font` cut down to `letters`, named with a
// subset tag; an error when it cannot be cut.
Result<std::unique_ptr<LoadedFont>> cutFallbackFont(const Font& font, const std::u32string& letters);

// The document with the built-in font and the fallback fonts for the letters
// the built-in one lacks (none: they print as "?").
Result<std::string> writeUnicode(Document& doc, const Font& builtIn, const std::vector<const Font*>& fallbacks);

}  // namespace mavlet::pdfa
