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
// lacks, the second font cut down to them (/F2), when there is one.
struct Fonts {
    Fonts(const Font& builtIn, const Font* second = nullptr) : main(builtIn), fallback(second) {}
    const Font& main;
    const Font* fallback;
};

// A code point as printed: the font that shows it and the glyph there.
struct PrintedGlyph {
    bool fallback = false;
    uint16_t glyph = 0;
};

// The glyph of a code point; the glyph of "?" for one the font lacks.
uint16_t glyphFor(const Font& font, char32_t cp);
// The built-in font's glyph, else the second font's, else the built-in "?".
PrintedGlyph printedGlyph(const Fonts& fonts, char32_t cp);
// The scaled width (1/1000 em) of a glyph as the width array gives it.
int scaledWidth(const Font& font, uint16_t glyph);
// The entries of Lines cut into printed lines: after 90 code points, or
// before a code point that would run past the right margin.
std::vector<std::u32string> wrapLines(const Fonts& fonts, const std::vector<std::string>& lines);
// The glyph ids of a run of code points that one font shows.
std::string runesToHexGIDs(const Fonts& fonts, std::u32string_view run);
// The content stream of one page (lines starting with MCID 0); a line
// switches to /F2 and back where its letters change font.
std::string buildTaggedUnicodeContentStream(const Fonts& fonts, const std::vector<std::u32string>& pageLines);
std::string buildWArray(const Font& font);
// Glyph ids to their code points, as UTF-16 (pairs above U+FFFF).
std::string buildToUnicodeCMap(const Font& font);

// The code points of `lines` that the built-in font lacks and `second` has,
// each once, in order of appearance.
std::u32string lettersForSecondFont(const Font& builtIn, const Font& second, const std::vector<std::string>& lines);
// The second font of a document: `second` cut down to `letters`, named with a
// subset tag; an error when it cannot be cut.
Result<std::unique_ptr<LoadedFont>> secondFontFor(const Font& second, const std::u32string& letters);

// The document with the built-in font and, when given, a second font for the
// letters the built-in one lacks (null: they print as "?").
Result<std::string> writeUnicode(Document& doc, const Font& builtIn, const Font* second);

}  // namespace mavlet::pdfa
