// The steps of the PDF writer, open to its tests.
#pragma once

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

// The glyph of a code point; the glyph of "?" for one the font lacks.
uint16_t glyphFor(const Font& font, char32_t cp);
// The scaled width (1/1000 em) of a glyph as the width array gives it.
int scaledWidth(const Font& font, uint16_t glyph);
// The entries of Lines cut into printed lines: after 90 code points, or
// before a code point that would run past the right margin.
std::vector<std::u32string> wrapLines(const Font& font, const std::vector<std::string>& lines);
std::string runesToHexGIDs(const Font& font, std::u32string_view line);
// The content stream of one page (lines starting with MCID 0).
std::string buildTaggedUnicodeContentStream(const Font& font, const std::vector<std::u32string>& pageLines);
std::string buildWArray(const Font& font);
std::string buildToUnicodeCMap(const Font& font);

}  // namespace mavlet::pdfa
