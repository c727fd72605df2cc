/*
 * Turns a document's text lines into the bytes of one PDF/A file, with embedded fonts and each
 * printed line tagged as a paragraph. WriteUnicode loads the fonts; writeUnicode then cuts the
 * fallbacks down, wraps the lines and writes the objects. Layout works out object numbers before
 * anything is written, so objects can refer to later ones, while Writer numbers them by the order
 * of its add calls; the two agree only while that order is kept. Wrapping and page text share
 * printedGlyph, and the metadata packet, info dictionary and file ID share one creation time.
 */
#include "pdfa/pdfa.h"

#include <algorithm>
#include <map>
#include <set>

#include "db/writer.h"
#include "pdfa/pdfa_internal.h"
#include "pdfa/unicode.h"
#include "platform/text.h"
#include "xmp/xmp.h"

namespace mavlet::pdfa {
namespace {

constexpr std::string_view kPDFAIDNamespace = "http://www.aiim.org/pdfa/ns/id/";
constexpr std::string_view kPDFNamespace = "http://ns.adobe.com/pdf/1.3/";
// Serves as a search anchor in the packet from xmp::Marshal, so it must match that text character
// for character.
constexpr std::string_view kLastNamespace = "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"";

std::string trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = s.find_first_not_of(blanks);
    // Text of blanks alone ends here; past this point a last non-blank character exists, so the
    // length below cannot wrap.
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

// Shared by the info dictionary and the XMP packet, because PDF/A wants the keywords to read the
// same in both.
std::string joinedKeywords(const Document& doc) { return joinStrings(doc.Keywords, ", "); }

std::string pdfDate(xmp::Time t) {
    // 2024-03-05T14:30:00Z -> 20240305143000Z
    std::string digits;
    for (char c : xmp::FormatUTC(t)) {
        if (c >= '0' && c <= '9') digits += c;
    }
    return "D:" + digits + "Z";
}

std::string upperHex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would be widened to an int and print as FFFFFFE9
    // instead of E9.
    for (unsigned char c : bytes) out += strprintf("%02X", c);
    return out;
}

// Indirect references as they stand in an array: {15, 16} gives "15 0 R 16 0 R", and an empty list
// gives an empty text.
std::string refs(const std::vector<int>& objects) {
    std::vector<std::string> parts;
    parts.reserve(objects.size());
    for (int n : objects) parts.push_back(std::to_string(n) + " 0 R");
    return joinStrings(parts, " ");
}

// The dictionary must already carry a /Length equal to data.size(). The line break before
// "endstream" is not part of that length.
std::string streamBody(const std::string& dictionary, std::string_view data) {
    std::string body = dictionary;
    body += "\nstream\n";
    body.append(data);
    body += "\nendstream";
    return body;
}

// The file being assembled: each object's offset is recorded before it is
// written, its number being its place in the list.
class Writer {
public:
    // Slot 0 stands for the free entry that heads the cross-reference table, so the first added
    // object gets number 1.
    Writer() { offsets_.push_back(0); }
    std::string& bytes() { return out_; }

    // The number is the list size before the push, and the offset is taken before the object's
    // header is appended. Offsets count from the start of out_, so the file header must be in
    // place before the first call.
    int add(const std::string& body) {
        const int number = static_cast<int>(offsets_.size());
        offsets_.push_back(out_.size());
        out_ += std::to_string(number) + " 0 obj\n";
        out_ += body;
        out_ += "\nendobj\n";
        return number;
    }

    void finish(const std::string& id) {
        const size_t xref = out_.size();
        out_ += strprintf("xref\n0 %zu\n", offsets_.size());
        out_ += "0000000000 65535 f \n";
        // Each entry must be exactly 20 bytes long, as readers seek straight to entry i; the blank
        // before the line break is part of that.
        for (size_t i = 1; i < offsets_.size(); ++i) out_ += strprintf("%010zu 00000 n \n", offsets_[i]);
        // The catalog must have been added first and the info dictionary seventh. Both halves of
        // the ID are equal, as in a file that was never updated.
        out_ += strprintf("trailer\n<< /Size %zu /Root 1 0 R /Info 7 0 R /ID [%s %s] >>\n", offsets_.size(), id.c_str(),
                          id.c_str());
        out_ += strprintf("startxref\n%zu\n%%%%EOF\n", xref);
    }

private:
    std::string out_;
    std::vector<size_t> offsets_;
};

// Where every object of a document goes: 14 fixed objects (16 with a
// profile), one paragraph element per printed line, then a page object and
// its content stream for every page after the first, and last five objects
// for each fallback font the document uses.
struct Layout {
    bool withProfile;
    int lines;
    int pages;
    int fallbackFonts = 0;

    int fixedObjects() const { return withProfile ? 16 : 14; }
    int paragraph(int line) const { return fixedObjects() + 1 + line; }
    // With 14 fixed objects and 60 lines on two pages, the paragraphs are 15 to 74, the second
    // page is object 75, its content 76, and the first fallback font starts at 77.
    int pageObject(int page) const { return page == 0 ? 3 : fixedObjects() + lines + 1 + 2 * (page - 1); }
    int contentObject(int page) const { return page == 0 ? 4 : pageObject(page) + 1; }
    int pageOf(int line) const { return line / kLinesPerPage; }
    // The Type0 font of fallback font k (from 0); its descendant, descriptor,
    // font file and ToUnicode map follow.
    int fallbackFont(int k) const { return fixedObjects() + lines + 2 * (pages - 1) + 1 + 5 * k; }

    std::vector<int> paragraphsOfPage(int page) const {
        std::vector<int> out;
        // The upper bound is cut to the line count, so a last page that is not full lists just its
        // own lines.
        for (int i = page * kLinesPerPage; i < std::min(lines, (page + 1) * kLinesPerPage); ++i) {
            out.push_back(paragraph(i));
        }
        return out;
    }
};

std::string pageDictionary(const Layout& layout, int contents, int structParents) {
    std::string fallbacks;
    for (int k = 0; k < layout.fallbackFonts; ++k)
        fallbacks += strprintf(" /F%d %d 0 R", k + 2, layout.fallbackFont(k));
    return strprintf(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R%s >> >> /Contents %d 0 R "
        "/StructParents %d >>",
        fallbacks.c_str(), contents, structParents);
}

// The objects of an embedded TrueType font, each given the numbers of the
// objects it refers to.
std::string type0Font(const Font& font, int descendant, int toUnicode) {
    // Identity-H reads the shown text as two-byte codes and passes them on as CIDs, which is why
    // the page text is written as four hex digits per glyph.
    return strprintf(
        "<< /Type /Font /Subtype /Type0 /BaseFont /%s /Encoding /Identity-H /DescendantFonts [%d 0 R] "
        "/ToUnicode %d 0 R >>",
        font.PostScriptName.c_str(), descendant, toUnicode);
}

std::string cidFont(const Font& font, int descriptor) {
    // The Identity map makes each CID a glyph index of the embedded file, so the widths in /W are
    // listed by glyph index too.
    return strprintf(
               "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /%s /CIDSystemInfo << /Registry (Adobe) "
               "/Ordering (Identity) /Supplement 0 >> /FontDescriptor %d 0 R /CIDToGIDMap /Identity /W ",
               font.PostScriptName.c_str(), descriptor) +
           buildWArray(font) + " >>";
}

std::string fontDescriptor(const Font& font, int fontFile) {
    return strprintf(
        "<< /Type /FontDescriptor /FontName /%s /Flags %d /FontBBox [%d %d %d %d] /ItalicAngle %d "
        "/Ascent %d /Descent %d /CapHeight %d /StemV %d /FontFile2 %d 0 R >>",
        font.PostScriptName.c_str(), font.Flags, font.XMin, font.YMin, font.XMax, font.YMax,
        static_cast<int>(font.ItalicAngle), font.Ascent, font.Descent, font.CapHeight, font.StemV, fontFile);
}

std::string fontFileStream(const Font& font) {
    // The font is stored without a filter, so the stored length and the decoded length (/Length1)
    // are the same.
    return streamBody(strprintf("<< /Length %zu /Length1 %zu >>", font.Raw.size(), font.Raw.size()), font.Raw);
}

std::string toUnicodeStream(const Font& font) {
    const std::string cmap = buildToUnicodeCMap(font);
    return streamBody(strprintf("<< /Length %zu >>", cmap.size()), cmap);
}

// The five objects of a fallback font from number `first` on, in the order
// Type0 font, CID font, descriptor, font file, ToUnicode map.
void addFallbackFont(Writer& w, int first, const Font& font) {
    // `first` must be the next number the writer will give out; the references are computed from
    // it and the numbers returned by add are not compared.
    w.add(type0Font(font, first + 1, first + 4));
    w.add(cidFont(font, first + 2));
    w.add(fontDescriptor(font, first + 3));
    w.add(fontFileStream(font));
    w.add(toUnicodeStream(font));
}

// Six capital letters naming a font subset by the letters it holds.
std::string subsetTag(const std::u32string& letters) {
    uint64_t hash = 14695981039346656037ull;
    // An FNV-1a style hash over whole code points, wrapping at 64 bits. The same letters in the
    // same order give the same tag, so equal input yields equal names.
    for (char32_t cp : letters) hash = (hash ^ cp) * 1099511628211ull;
    std::string tag;
    for (int i = 0; i < 6; ++i, hash /= 26) tag += static_cast<char>('A' + hash % 26);
    return tag;
}

// Key p matches the /StructParents of page p, and the place of a reference in its array is the
// MCID of that line on the page. A page without lines gets an empty array.
std::string parentTree(const Layout& layout) {
    std::vector<std::string> entries;
    for (int p = 0; p < layout.pages; ++p)
        entries.push_back(strprintf("%d [%s]", p, refs(layout.paragraphsOfPage(p)).c_str()));
    return "<< /Nums [" + joinStrings(entries, " ") + "] >>";
}

}  // namespace

std::string escapePDFString(std::string_view text) {
    std::string out;
    for (char32_t cp : DecodeUTF8(text)) {
        // Brackets and the backslash have a meaning inside a literal string and would end or alter
        // it unescaped. Code points up to 255 become one byte each, and higher ones turn into "?".
        if (cp == '(' || cp == ')' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 256) {
            out += static_cast<char>(cp);
        } else {
            out += '?';
        }
    }
    return out;
}

std::string pdfTextString(std::string_view text) {
    const std::u32string cps = DecodeUTF8(text);
    // Plain ASCII stays a readable literal string. Otherwise the text becomes UTF-16BE hex behind
    // the byte order mark FEFF, so "é" is written as <FEFF00E9> and nothing is lost to "?".
    if (std::all_of(cps.begin(), cps.end(), [](char32_t cp) { return cp < 128; })) {
        return "(" + escapePDFString(text) + ")";
    }
    return "<FEFF" + upperHex(EncodeUTF16BE(cps)) + ">";
}

std::string buildXMPMetadata(const Document& doc) {
    xmp::Metadata m;
    m.Title = doc.Title;
    if (!doc.Author.empty()) m.Creator = {doc.Author};
    m.Description = doc.Subject;
    m.Subject = doc.Keywords;
    m.CreatorTool = doc.CreatorTool;
    // All three dates are the creation time, which buildInfo also uses for both of its dates, so
    // the two sets of metadata agree.
    m.CreateDate = m.ModifyDate = m.MetadataDate = doc.CreatedAt;
    std::string packet = xmp::Marshal(m);

    // The pdfaid and pdf prefixes must be declared on the element that uses them, so they go in
    // right behind the last namespace. This relies on the packet holding that exact text.
    const size_t close = packet.find(kLastNamespace) + kLastNamespace.size();
    packet.insert(close, "\n    xmlns:pdfaid=\"" + std::string(kPDFAIDNamespace) + "\"\n    xmlns:pdf=\"" +
                             std::string(kPDFNamespace) + "\"\n    ");

    std::string own = "    <pdfaid:part>2</pdfaid:part>\n    <pdfaid:conformance>U</pdfaid:conformance>\n";
    own += "    <pdf:Producer>" + xmp::escape(kProducer) + "</pdf:Producer>\n";
    if (!doc.Keywords.empty()) own += "    <pdf:Keywords>" + xmp::escape(joinedKeywords(doc)) + "</pdf:Keywords>\n";
    // The end line is looked up after the first insert, which has moved everything behind it; a
    // position taken earlier would be stale.
    packet.insert(packet.find(std::string(xmp::kDescriptionEndLine) + "\n"), own);
    return packet;
}

std::string buildInfo(const Document& doc) {
    std::string out = "<<\n";
    const auto entry = [&](const char* key, const std::string& value) {
        out += std::string("/") + key + " " + pdfTextString(value) + "\n";
    };
    if (!doc.Title.empty()) entry("Title", doc.Title);
    if (!doc.Author.empty()) entry("Author", doc.Author);
    if (!doc.Subject.empty()) entry("Subject", doc.Subject);
    if (!doc.Keywords.empty()) entry("Keywords", joinedKeywords(doc));
    // Creator and Producer are written even when empty, unlike the entries above; writeUnicode
    // fills in CreatorTool before it gets here.
    entry("Creator", doc.CreatorTool);
    entry("Producer", kProducer);
    const std::string date = pdfDate(doc.CreatedAt.value_or(xmp::Time{}));
    out += "/CreationDate (" + date + ")\n";
    out += "/ModDate (" + date + ")\n";
    out += ">>";
    return out;
}

std::string docID(const Document& doc) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(doc.CreatedAt.value_or(xmp::Time{}));
    // Title and whole seconds make the ID, so the same document at the same second gets the same
    // one. Title "A" at second 0 gives the three bytes of "A-0", six digits, padded with zeros to
    // 32; longer titles are not cut.
    std::string digits = hexEncode(doc.Title + "-" + std::to_string(seconds.time_since_epoch().count()));
    while (digits.size() < 32) digits += "00";
    return "<" + digits + ">";
}

// A missing letter falls back to the font's "?", and without that to glyph 0, the glyph TrueType
// fonts keep for missing characters.
uint16_t glyphFor(const Font& font, char32_t cp) {
    if (auto it = font.UnicodeToGlyph.find(cp); it != font.UnicodeToGlyph.end()) return it->second;
    if (auto it = font.UnicodeToGlyph.find('?'); it != font.UnicodeToGlyph.end()) return it->second;
    return 0;
}

PrintedGlyph printedGlyph(const Fonts& fonts, char32_t cp) {
    // The bound is inclusive because index 0 is the built-in font and the fallbacks follow from 1.
    // The first font with the letter wins, so the order of the fallbacks is their priority.
    for (size_t k = 0; k <= fonts.fallbacks.size(); ++k) {
        const auto& map = fonts.at(k).UnicodeToGlyph;
        if (auto it = map.find(cp); it != map.end()) return {k, it->second};
    }
    return {0, glyphFor(fonts.main, cp)};
}

int scaledWidth(const Font& font, uint16_t glyph) {
    if (font.UnitsPerEm == 0 || glyph >= font.Widths.size()) return 0;
    // Rounds to the nearest 1/1000 em: a width of 1130 in a font of 2048 units gives 551.76 and so
    // 552. The /W array and the line wrapping both use this value, which keeps measured and
    // displayed widths equal.
    return static_cast<int>(1000.0 / font.UnitsPerEm * font.Widths[glyph] + 0.5);
}

// Breaks each entry wherever the next glyph would not fit, without looking for word boundaries.
// Widths depend on the font that prints each letter, so the fonts must be final before this runs.
std::vector<std::u32string> wrapLines(const Fonts& fonts, const std::vector<std::string>& lines) {
    constexpr int64_t kLimit = int64_t(kTextWidthPoints) * 1000;  // in 1/1000 em at 1 pt
    std::vector<std::u32string> out;
    for (const auto& entry : lines) {
        const std::u32string cps = DecodeUTF8(entry);
        // An empty entry skips the loop below, so its blank line is kept here.
        if (cps.empty()) out.emplace_back();
        size_t i = 0;
        while (i < cps.size()) {
            const size_t start = i;
            int64_t width = 0;
            while (i < cps.size() && i - start < kMaxLineCodePoints) {
                const PrintedGlyph g = printedGlyph(fonts, cps[i]);
                const int64_t next = scaledWidth(fonts.at(g.font), g.glyph);
                // The first glyph of a line is taken even when it is too wide by itself; otherwise
                // i would not advance and the loop would not end.
                if (i > start && (width + next) * kFontSize > kLimit) break;
                width += next;
                ++i;
            }
            out.push_back(cps.substr(start, i - start));
        }
    }
    return out;
}

// The hex digits carry no font, so the run must hold letters of one font only; the caller splits
// the line for that.
std::string runesToHexGIDs(const Fonts& fonts, std::u32string_view run) {
    std::string out;
    out.reserve(run.size() * 4);
    for (char32_t cp : run) out += strprintf("%04X", printedGlyph(fonts, cp).glyph);
    return out;
}

std::string buildTaggedUnicodeContentStream(const Fonts& fonts, const std::vector<std::u32string>& pageLines) {
    std::string out = "BT\n/F1 14 Tf\n";
    // A font choice lasts until the next Tf, across line ends too, so this is set once per stream
    // and not per line. It starts at 0 because the stream opens with /F1.
    size_t inUse = 0;  // as Fonts::at counts
    for (size_t i = 0; i < pageLines.size(); ++i) {
        // MCIDs restart at 0 on each page and must equal the /K value that writeUnicode gives the
        // line's paragraph element.
        out += strprintf("/P <</MCID %zu>> BDC\n", i);
        // Td moves relative to the start of the current line: the first three lines sit at heights
        // 792, 776 and 760.
        out += i == 0 ? "50 792 Td\n" : "0 -16 Td\n";
        const std::u32string_view line = pageLines[i];
        size_t start = 0;
        // The body runs at least once, so an empty line still shows an empty string inside its
        // marked content.
        do {
            const size_t runFont = line.empty() ? 0 : printedGlyph(fonts, line[start]).font;
            size_t end = start;
            while (end < line.size() && printedGlyph(fonts, line[end]).font == runFont) ++end;
            if (runFont != inUse) out += strprintf("/F%zu 14 Tf\n", runFont + 1);
            inUse = runFont;
            out += "<" + runesToHexGIDs(fonts, line.substr(start, end - start)) + "> Tj\n";
            start = end;
        } while (start < line.size());
        out += "EMC\n";
    }
    out += "ET";
    return out;
}

// Lists the widths in groups headed by their first glyph index: 250 glyphs give groups starting at
// 0, 100 and 200.
std::string buildWArray(const Font& font) {
    std::string out = "[";
    for (size_t start = 0; start < font.Widths.size(); start += 100) {
        out += strprintf(" %zu [", start);
        const size_t end = std::min(font.Widths.size(), start + 100);
        for (size_t g = start; g < end; ++g) {
            if (g > start) out += ' ';
            out += std::to_string(scaledWidth(font, static_cast<uint16_t>(g)));
        }
        out += "]";
    }
    out += " ]";
    return out;
}

std::string buildToUnicodeCMap(const Font& font) {
    // The smallest code point of each glyph (the map is ordered by code point).
    std::map<uint16_t, uint32_t> codeOfGlyph;
    // emplace keeps the entry already there, so later code points that share a glyph are ignored.
    for (const auto& [cp, glyph] : font.UnicodeToGlyph) codeOfGlyph.emplace(glyph, cp);

    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    auto it = codeOfGlyph.begin();
    while (it != codeOfGlyph.end()) {
        // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100,
        // 100 and 50.
        const size_t block = std::min<size_t>(100, static_cast<size_t>(std::distance(it, codeOfGlyph.end())));
        out += strprintf("%zu beginbfchar\n", block);
        for (size_t k = 0; k < block; ++k, ++it) {
            out +=
                strprintf("<%04X> <%s>\n", it->first, upperHex(EncodeUTF16BE(std::u32string(1, it->second))).c_str());
        }
        out += "endbfchar\n";
    }
    out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
    return out;
}

// Gives each letter the built-in font lacks to the first fallback that has it, once and in order
// of appearance. The result runs parallel to `fallbacks`; an empty text means that font is not
// needed, and letters no font has are in none of them.
std::vector<std::u32string> lettersForFallbacks(const Font& builtIn, const std::vector<const Font*>& fallbacks,
                                                const std::vector<std::string>& lines) {
    std::vector<std::u32string> letters(fallbacks.size());
    std::set<char32_t> seen;
    for (const auto& line : lines) {
        for (char32_t cp : DecodeUTF8(line)) {
            if (builtIn.UnicodeToGlyph.count(cp) || !seen.insert(cp).second) continue;
            for (size_t k = 0; k < fallbacks.size(); ++k) {
                if (!fallbacks[k]->UnicodeToGlyph.count(cp)) continue;
                letters[k] += cp;
                break;
            }
        }
    }
    return letters;
}

Result<std::unique_ptr<LoadedFont>> cutFallbackFont(const Font& source, const std::u32string& letters) {
    auto bytes = SubsetTTF(source, letters);
    if (!bytes) return bytes.error();
    auto subset = std::make_unique<LoadedFont>(std::move(*bytes));
    // Parsing reads the bytes at their final place in the heap object, and the result describes
    // the cut file, whose glyph numbers the page text must use.
    auto parsed = ParseTTF(subset->Bytes);
    if (!parsed) return parsed.error();
    subset->Parsed = std::move(*parsed);
    Font& font = subset->Parsed;
    font.PostScriptName = subsetTag(letters) + "+" + font.PostScriptName;
    // Only the italic bit (64) is kept from the source, so flags of 96 become 68.
    font.Flags = (font.Flags & 64) | 4;  // symbolic: glyphs beyond the standard Latin set
    return subset;
}

Result<std::string> writeUnicode(Document& doc, const Font& font, const std::vector<const Font*>& fallbacks) {
    // Missing values are written back into the document before any output, so the XMP packet, the
    // info dictionary and the file ID see the same ones. A second call on the same document reuses
    // that time.
    if (!doc.CreatedAt) doc.CreatedAt = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    if (doc.CreatorTool.empty()) doc.CreatorTool = kProducer;

    // Each fallback cut down to the letters it is the first to have; one that
    // is not needed or cannot be cut is left out (its letters print as "?").
    std::vector<std::unique_ptr<LoadedFont>> subsets;
    std::vector<const Font*> used;
    const auto letters = lettersForFallbacks(font, fallbacks, doc.Lines);
    for (size_t k = 0; k < fallbacks.size(); ++k) {
        if (letters[k].empty()) continue;
        auto cut = cutFallbackFont(*fallbacks[k], letters[k]);
        if (!cut) continue;
        subsets.push_back(std::move(*cut));
        // The pointer leads to the heap object and not into the vector, so it stays good when
        // `subsets` grows.
        used.push_back(&subsets.back()->Parsed);
    }
    const Fonts fonts(font, used);

    const std::vector<std::u32string> printed = wrapLines(fonts, doc.Lines);
    const int lineCount = static_cast<int>(printed.size());
    const Layout layout{!doc.ICCProfile.empty(), lineCount,
                        std::max(1, (lineCount + kLinesPerPage - 1) / kLinesPerPage), static_cast<int>(used.size())};
    const auto pageLines = [&](int page) {
        const auto first = printed.begin() + std::min(lineCount, page * kLinesPerPage);
        const auto last = printed.begin() + std::min(lineCount, (page + 1) * kLinesPerPage);
        return std::vector<std::u32string>(first, last);
    };
    std::string language = trimmed(doc.Language);
    if (language.empty()) language = "de-CH";

    std::vector<int> kids, allParagraphs;
    for (int p = 0; p < layout.pages; ++p) kids.push_back(layout.pageObject(p));
    for (int i = 0; i < lineCount; ++i) allParagraphs.push_back(layout.paragraph(i));

    Writer w;
    // The four bytes above 127 in the comment mark the file as binary for tools that would
    // otherwise treat it as text.
    w.bytes() = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    // From here on the order of the add calls is the numbering. The literal numbers in these
    // dictionaries are those of the fixed objects, so inserting or moving one means changing them,
    // fixedObjects and the trailer.
    w.add("<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R /Lang " + pdfTextString(language) +
          " /MarkInfo << /Marked true >> /StructTreeRoot 12 0 R" +
          (layout.withProfile ? " /OutputIntents [16 0 R]" : "") + " >>");
    w.add(strprintf("<< /Type /Pages /Kids [%s] /Count %d >>", refs(kids).c_str(), layout.pages));
    w.add(pageDictionary(layout, 4, 0));
    const std::string firstContent = buildTaggedUnicodeContentStream(fonts, pageLines(0));
    w.add(streamBody(strprintf("<< /Length %zu >>", firstContent.size()), firstContent));
    w.add(type0Font(font, 8, 11));
    const std::string packet = buildXMPMetadata(doc);
    w.add(streamBody(strprintf("<< /Type /Metadata /Subtype /XML /Length %zu >>", packet.size()), packet));
    w.add(buildInfo(doc));
    w.add(cidFont(font, 9));
    w.add(fontDescriptor(font, 10));
    w.add(fontFileStream(font));
    w.add(toUnicodeStream(font));
    // Pages use the parent tree keys 0 to pages - 1, so the next free key is the page count.
    w.add(
        strprintf("<< /Type /StructTreeRoot /K [13 0 R] /ParentTree 14 0 R /ParentTreeNextKey %d /RoleMap << /Mavlet "
                  "/P >> >>",
                  layout.pages));
    w.add("<< /Type /StructElem /S /Document /P 12 0 R /K [" + refs(allParagraphs) + "] >>");
    w.add(parentTree(layout));
    if (layout.withProfile) {
        // /N 3 declares three colour components, so the profile passed in has to be an RGB one.
        w.add(streamBody(strprintf("<< /N 3 /Length %zu >>", doc.ICCProfile.size()), doc.ICCProfile));
        w.add(
            "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1) /Info (sRGB "
            "IEC61966-2.1) /DestOutputProfile 15 0 R >>");
    }
    // These elements come before the later pages, yet already name their page objects; Layout
    // knows those numbers ahead of time.
    for (int i = 0; i < lineCount; ++i) {
        w.add(strprintf("<< /Type /StructElem /S /P /P 13 0 R /Pg %d 0 R /K %d >>", layout.pageObject(layout.pageOf(i)),
                        i % kLinesPerPage));
    }
    // Page object and content stream alternate, two numbers per page, as pageObject and
    // contentObject reckon.
    for (int p = 1; p < layout.pages; ++p) {
        w.add(pageDictionary(layout, layout.contentObject(p), p));
        const std::string content = buildTaggedUnicodeContentStream(fonts, pageLines(p));
        w.add(streamBody(strprintf("<< /Length %zu >>", content.size()), content));
    }
    // Fallback fonts go last because their numbers depend on the line and page counts alone; the
    // page dictionaries above already refer to them.
    for (size_t k = 0; k < used.size(); ++k) addFallbackFont(w, layout.fallbackFont(static_cast<int>(k)), *used[k]);
    w.finish(docID(doc));
    return std::move(w.bytes());
}

Result<std::string> Document::WriteUnicode() {
    auto loaded = DefaultUnicodeFont();
    if (!loaded) return loaded.error();
    // The fallback fonts are large: each is read only while the document has
    // letters that none of the fonts before it has.
    std::vector<std::unique_ptr<LoadedFont>> read;
    std::vector<const Font*> fallbacks;
    // Captures `fallbacks` by reference, so each font added below counts at once in the next
    // check.
    const auto shown = [&](char32_t cp) {
        return loaded->UnicodeToGlyph.count(cp) > 0 ||
               std::any_of(fallbacks.begin(), fallbacks.end(),
                           [&](const Font* f) { return f->UnicodeToGlyph.count(cp) > 0; });
    };
    const auto lacking = [&] {
        return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& line) {
            const std::u32string cps = DecodeUTF8(line);
            return !std::all_of(cps.begin(), cps.end(), shown);
        });
    };
    for (const std::string& path : FallbackFontPaths()) {
        // Checked again before each load, so a document the built-in font covers reads no
        // fallback, while a letter that no font has leads to all of them being tried.
        if (!lacking()) break;
        // A font that fails to load is passed over and does not fail the document.
        if (auto font = LoadFallbackFont(path)) {
            // The pointer is taken before the owner moves into `read`, which keeps the font alive
            // until writeUnicode has returned.
            fallbacks.push_back(&font->Parsed);
            read.push_back(std::move(font));
        }
    }
    return writeUnicode(*this, *loaded, fallbacks);
}

}  // namespace mavlet::pdfa
