// The PDF writer: golden bytes of small documents (the font, its width array
// and Unicode map taken from fontTools' reading of the font file, the profile
// from its file), the steps' edge cases and the pagination.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "pdfa/icc.h"
#include "pdfa/pdfa.h"
#include "pdfa/pdfa_internal.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/testsupport.h"

namespace mavlet::pdfa {
namespace {

// Parsed once and dereferenced, so the literal must be valid RFC 3339. A fixed time keeps the
// output repeatable, since it reaches the info dates, the XMP dates and the file identifier, where
// it stands as the Unix seconds 1775899800.
const xmp::Time kCreated = *xmp::ParseRFC3339("2026-04-11T09:30:00Z");

// fontTools' reading of the built-in font, once per test run.
const nlohmann::json& fontDump() {
    // The static runs the lambda on the first call and keeps its result, an empty object after a
    // failure included, so a failed run is not tried again.
    static const nlohmann::json dump = [] {
        platform::ProcessOptions opts;
        opts.argv = {PDFA_FONTTOOLS_PYTHON, std::string(PDFA_TEST_DIR) + "/font_dump.py", PDFA_FONT_FILE};
        auto run = platform::RunProcess(opts);
        // An empty object stands for "not readable". A later at() on it throws, which is why the
        // golden tests assert that the dump is not empty before they build anything from it.
        if (!run || !run->success()) return nlohmann::json::object();
        return nlohmann::json::parse(run->out);
    }();
    return dump;
}

// The width array as the writer must give it, from fontTools' widths.
std::string expectedWArray() {
    // Indexed by glyph number, in the font's own units; the PDF wants thousandths of an em.
    const auto widths = fontDump().at("widths").get<std::vector<int>>();
    const double upem = fontDump().at("units_per_em").get<double>();
    std::string out = "[";
    // Each run covers up to 100 consecutive glyphs and is headed by the number of its first glyph,
    // as in " 100 [w100 w101 ...]". The last run may be shorter.
    for (size_t s = 0; s < widths.size(); s += 100) {
        out += " " + std::to_string(s) + " [";
        for (size_t g = s; g < std::min(widths.size(), s + 100); ++g) {
            // Adding 0.5 before the cut to int rounds widths to the nearest unit. At 2048 units
            // per em a width of 1139 scales to 556.15 and prints as 556.
            out += (g > s ? " " : "") + std::to_string(static_cast<int>(1000.0 / upem * widths[g] + 0.5));
        }
        out += "]";
    }
    return out + " ]";
}

// The ToUnicode map as the writer must give it, from fontTools' cmap.
std::string expectedCMap() {
    // Ordered by glyph, so the bfchar lines come out in ascending glyph order.
    std::map<int, int> codeOfGlyph;
    for (const auto& [cp, glyph] : fontDump().at("cmap").items()) {
        const int code = std::stoi(cp);
        auto [it, fresh] = codeOfGlyph.emplace(glyph.get<int>(), code);
        // Several code points may share one glyph, and the map can name just one: the smallest.
        // The min is needed because the JSON keys are strings and come in text order, where "160"
        // precedes "32"; keeping the first one seen would pick 160.
        if (!fresh) it->second = std::min(it->second, code);
    }
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<int, int>> entries(codeOfGlyph.begin(), codeOfGlyph.end());
    // A bfchar block may hold at most 100 entries, so 250 entries would give blocks of 100, 100
    // and 50, each headed by its own count.
    for (size_t b = 0; b < entries.size(); b += 100) {
        const size_t n = std::min<size_t>(100, entries.size() - b);
        out += std::to_string(n) + " beginbfchar\n";
        for (size_t k = b; k < b + n; ++k) out += strprintf("<%04X> <%04X>\n", entries[k].first, entries[k].second);
        out += "endbfchar\n";
    }
    return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
}

// The search resumes behind the inserted value, so a value that contains the token is not expanded
// again and the loop ends.
void replaceAll(std::string& text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
}

// The golden text with its tokens filled and the cross-reference table,
// trailer and startxref appended: offsets are found object by object.
std::string assemble(std::string golden, const std::string& xmpPacket, const std::string& content, int objects,
                     const std::string& id) {
    // The font and the profile go into the PDF as raw, uncompressed file bytes, so the files
    // themselves supply both the streams and their lengths.
    const std::string font = test::readFile(PDFA_FONT_FILE);
    const std::string icc = test::readFile(PDFA_ICC_FILE);
    const std::string cmap = expectedCMap();
    // The lengths count the stream data alone, without the newline the template puts before
    // "endstream". The closing brace is part of each token, so "{CONTENT}" does not match inside
    // "{CONTENTLEN}".
    replaceAll(golden, "{XMPLEN}", std::to_string(xmpPacket.size()));
    replaceAll(golden, "{CONTENTLEN}", std::to_string(content.size()));
    replaceAll(golden, "{FONTLEN}", std::to_string(font.size()));
    replaceAll(golden, "{CMAPLEN}", std::to_string(cmap.size()));
    replaceAll(golden, "{ICCLEN}", std::to_string(icc.size()));
    replaceAll(golden, "{W}", expectedWArray());
    replaceAll(golden, "{CONTENT}", content);
    replaceAll(golden, "{XMP}", xmpPacket);
    replaceAll(golden, "{CMAP}", cmap);
    replaceAll(golden, "{ICC}", icc);
    replaceAll(golden, "{FONT}", font);  // last: the font bytes may hold anything

    // Entry 0 is the head of the free list, so the table has one entry more than there are
    // objects. Each entry must be exactly 20 bytes, which is why a space stands before the
    // newline.
    std::string xref = strprintf("xref\n0 %d\n0000000000 65535 f \n", objects + 1);
    size_t from = 0;
    for (int n = 1; n <= objects; ++n) {
        // The text before the number is part of the search, so that "1 0 obj" is not found inside
        // "11 0 obj". Object 1 follows the header line, the others follow the "endobj" of the
        // object before them.
        const std::string start = n == 1 ? "\n1 0 obj\n" : "endobj\n" + std::to_string(n) + " 0 obj\n";
        // Starting at the previous offset requires the objects to stand in ascending order in the
        // file.
        const size_t at = golden.find(start, from);
        EXPECT_NE(at, std::string::npos) << "object " << n;
        // Skips the matched prefix, one newline or the 7 bytes of "endobj\n", because the table
        // must point at the first digit of the object number.
        const size_t offset = at + (n == 1 ? 1 : 7);
        xref += strprintf("%010zu 00000 n \n", offset);
        from = offset;
    }
    // The golden text ends with "endobj\n", so its size is the offset of the "xref" keyword, which
    // startxref has to name. It is taken before the table is appended.
    const size_t xrefAt = golden.size();
    // /Size is the highest object number plus one. Both halves of /ID are the same identifier, and
    // the doubled percent signs print as "%%EOF".
    return golden + xref +
           strprintf("trailer\n<< /Size %d /Root 1 0 R /Info 7 0 R /ID [%s %s] >>\n", objects + 1, id.c_str(),
                     id.c_str()) +
           strprintf("startxref\n%zu\n%%%%EOF\n", xrefAt);
}

// Takes a copy, because WriteUnicode fills empty fields of the document it is called on. On
// failure the test is marked as failed and gets an empty string to go on with; ASSERT cannot be
// used in a function that returns a value.
std::string write(Document doc) {
    auto bytes = doc.WriteUnicode();
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? *bytes : std::string();
}

// Objects 1 to 14, whose numbers are the same in both golden documents. {PARAGRAPHS} occurs twice,
// as the children of the Document element and as the parent tree's array for page 0, and both must
// list the same references. Objects from 15 on are appended by the test that needs them.
const char* kFixedObjects =
    "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R /Lang ({LANG}) /MarkInfo << /Marked true >> "
    "/StructTreeRoot 12 0 R{INTENTS} >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
    "/Contents 4 0 R /StructParents 0 >>\nendobj\n"
    "4 0 obj\n<< /Length {CONTENTLEN} >>\nstream\n{CONTENT}\nendstream\nendobj\n"
    "5 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /LiberationSans /Encoding /Identity-H /DescendantFonts [8 0 R] "
    "/ToUnicode 11 0 R >>\nendobj\n"
    "6 0 obj\n<< /Type /Metadata /Subtype /XML /Length {XMPLEN} >>\nstream\n{XMP}\nendstream\nendobj\n"
    "7 0 obj\n{INFO}\nendobj\n"
    "8 0 obj\n<< /Type /Font /Subtype /CIDFontType2 /BaseFont /LiberationSans /CIDSystemInfo << /Registry (Adobe) "
    "/Ordering (Identity) /Supplement 0 >> /FontDescriptor 9 0 R /CIDToGIDMap /Identity /W {W} >>\nendobj\n"
    "9 0 obj\n<< /Type /FontDescriptor /FontName /LiberationSans /Flags 32 /FontBBox [-1114 -621 2666 2007] "
    "/ItalicAngle 0 /Ascent 1854 /Descent -434 /CapHeight 1409 /StemV 583 /FontFile2 10 0 R >>\nendobj\n"
    "10 0 obj\n<< /Length {FONTLEN} /Length1 {FONTLEN} >>\nstream\n{FONT}\nendstream\nendobj\n"
    "11 0 obj\n<< /Length {CMAPLEN} >>\nstream\n{CMAP}\nendstream\nendobj\n"
    "12 0 obj\n<< /Type /StructTreeRoot /K [13 0 R] /ParentTree 14 0 R /ParentTreeNextKey 1 /RoleMap << /Mavlet /P >> "
    ">>\nendobj\n"
    "13 0 obj\n<< /Type /StructElem /S /Document /P 12 0 R /K [{PARAGRAPHS}] >>\nendobj\n"
    "14 0 obj\n<< /Nums [0 [{PARAGRAPHS}]] >>\nendobj\n";

// All namespaces are declared whether or not a property uses them; Iptc4xmpCore has none in these
// packets. A test puts its property lines between this head and the tail.
const char* kXMPHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"MAVLET XMP Writer 1.0\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"\n"
    "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
    "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
    "    >\n";
const char* kXMPTail =
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

// The smallest document: just a title and a time. Language, creator tool and producer come from
// defaults, no output intent is written, and the page still has a content stream that selects the
// font.
TEST(WriteUnicode, GoldenWithoutLinesOrProfile) {
    ASSERT_FALSE(fontDump().empty()) << "fontTools not readable";
    std::string golden = kFixedObjects;
    replaceAll(golden, "{LANG}", "de-CH");
    replaceAll(golden, "{INTENTS}", "");
    replaceAll(golden, "{PARAGRAPHS}", "");
    replaceAll(golden, "{INFO}",
               "<<\n/Title (T)\n/Creator (MAVLET PDF/A Writer 1.0)\n/Producer (MAVLET PDF/A Writer 1.0)\n"
               "/CreationDate (D:20260411093000Z)\n/ModDate (D:20260411093000Z)\n>>");
    const std::string packet = std::string(kXMPHead) +
                               "    <dc:title>\n     <rdf:Alt>\n      <rdf:li xml:lang=\"x-default\">T</rdf:li>\n"
                               "     </rdf:Alt>\n    </dc:title>\n"
                               "    <xmp:CreatorTool>MAVLET PDF/A Writer 1.0</xmp:CreatorTool>\n"
                               "    <xmp:CreateDate>2026-04-11T09:30:00Z</xmp:CreateDate>\n"
                               "    <xmp:ModifyDate>2026-04-11T09:30:00Z</xmp:ModifyDate>\n"
                               "    <xmp:MetadataDate>2026-04-11T09:30:00Z</xmp:MetadataDate>\n"
                               "    <pdfaid:part>2</pdfaid:part>\n    <pdfaid:conformance>U</pdfaid:conformance>\n"
                               "    <pdf:Producer>MAVLET PDF/A Writer 1.0</pdf:Producer>\n" +
                               kXMPTail;
    // The stream has no trailing newline: 3 bytes for "BT\n", 10 for the font line and 2 for "ET".
    const std::string content = "BT\n/F1 14 Tf\nET";
    ASSERT_EQ(content.size(), 15u);
    // The identifier is the hex form of "T-1775899800", 12 bytes, padded with four zero bytes to
    // 16.
    const std::string want = assemble(golden, packet, content, 14, "<542d3137373538393938303000000000>");

    Document doc;
    doc.Title = "T";
    doc.CreatedAt = kCreated;
    const std::string got = write(doc);
    // Compared by size and by a plain bool, so a failure reports the first differing byte instead
    // of printing the whole binary file.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

// Fills every optional part, so the order of the info entries, of the XMP properties and of the
// extra objects is pinned as well.
TEST(WriteUnicode, GoldenOneLineWithProfile) {
    ASSERT_FALSE(fontDump().empty()) << "fontTools not readable";
    std::string golden = kFixedObjects;
    replaceAll(golden, "{LANG}", "en-GB");
    replaceAll(golden, "{INTENTS}", " /OutputIntents [16 0 R]");
    // The profile and its output intent take 15 and 16, which moves the first paragraph to 17.
    replaceAll(golden, "{PARAGRAPHS}", "17 0 R");
    replaceAll(
        golden, "{INFO}",
        "<<\n/Title (T)\n/Author (Ann)\n/Subject (S)\n/Keywords (k1, k2)\n/Creator (Tool)\n"
        "/Producer (MAVLET PDF/A Writer 1.0)\n/CreationDate (D:20260411093000Z)\n/ModDate (D:20260411093000Z)\n>>");
    // Must be appended before assemble runs, which fills the ICC tokens and looks up the offsets
    // of objects 15 to 17.
    golden +=
        "15 0 obj\n<< /N 3 /Length {ICCLEN} >>\nstream\n{ICC}\nendstream\nendobj\n"
        "16 0 obj\n<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1) "
        "/Info (sRGB IEC61966-2.1) /DestOutputProfile 15 0 R >>\nendobj\n"
        "17 0 obj\n<< /Type /StructElem /S /P /P 13 0 R /Pg 3 0 R /K 0 >>\nendobj\n";
    const std::string packet =
        std::string(kXMPHead) +
        "    <dc:title>\n     <rdf:Alt>\n      <rdf:li xml:lang=\"x-default\">T</rdf:li>\n"
        "     </rdf:Alt>\n    </dc:title>\n"
        "    <dc:creator>\n     <rdf:Seq>\n      <rdf:li>Ann</rdf:li>\n     </rdf:Seq>\n"
        "    </dc:creator>\n"
        "    <dc:description>\n     <rdf:Alt>\n      <rdf:li xml:lang=\"x-default\">S</rdf:li>\n"
        "     </rdf:Alt>\n    </dc:description>\n"
        "    <dc:subject>\n     <rdf:Bag>\n      <rdf:li>k1</rdf:li>\n      <rdf:li>k2</rdf:li>\n"
        "     </rdf:Bag>\n    </dc:subject>\n"
        "    <xmp:CreatorTool>Tool</xmp:CreatorTool>\n"
        "    <xmp:CreateDate>2026-04-11T09:30:00Z</xmp:CreateDate>\n"
        "    <xmp:ModifyDate>2026-04-11T09:30:00Z</xmp:ModifyDate>\n"
        "    <xmp:MetadataDate>2026-04-11T09:30:00Z</xmp:MetadataDate>\n"
        "    <pdfaid:part>2</pdfaid:part>\n    <pdfaid:conformance>U</pdfaid:conformance>\n"
        "    <pdf:Producer>MAVLET PDF/A Writer 1.0</pdf:Producer>\n"
        "    <pdf:Keywords>k1, k2</pdf:Keywords>\n" +
        kXMPTail;
    // H is glyph 43, i glyph 76.
    const std::string content = "BT\n/F1 14 Tf\n/P <</MCID 0>> BDC\n50 792 Td\n<002B004C> Tj\nEMC\nET";
    // Same identifier as in the other golden document, as title and time are the same; author,
    // keywords and lines do not enter it.
    const std::string want = assemble(golden, packet, content, 17, "<542d3137373538393938303000000000>");

    Document doc;
    doc.Title = "T";
    doc.Author = "Ann";
    doc.Subject = "S";
    // Written two ways: as separate items in the XMP bag, and joined to "k1, k2" in the info
    // dictionary and in pdf:Keywords.
    doc.Keywords = {"k1", "k2"};
    doc.CreatedAt = kCreated;
    doc.Lines = {"Hi"};
    doc.CreatorTool = "Tool";
    doc.ICCProfile = std::string(EmbeddedSRGB());
    // The blanks around the tag are trimmed: the catalog must read /Lang (en-GB).
    doc.Language = " en-GB ";
    const std::string got = write(doc);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

// An empty document is accepted, and the defaults are stored in the caller's object, not just in
// the bytes. The time is the current one, so it is checked within five minutes.
TEST(WriteUnicode, FillsCreatedAtAndCreatorTool) {
    Document doc;
    ASSERT_TRUE(doc.WriteUnicode().ok());
    ASSERT_TRUE(doc.CreatedAt.has_value());
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *doc.CreatedAt), std::chrono::minutes(5));
    EXPECT_EQ(doc.CreatorTool, "MAVLET PDF/A Writer 1.0");
}

TEST(WriteUnicode, BuiltInProfileIsTheDebianFile) {
    EXPECT_EQ(EmbeddedSRGB(), test::readFile(PDFA_ICC_FILE));
    // An ICC header carries this signature in bytes 36 to 39, the same place LoadICCProfile is
    // tested on below.
    EXPECT_EQ(EmbeddedSRGB().substr(36, 4), "acsp");
}

Font builtIn() {
    auto f = DefaultUnicodeFont();
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Font{};
}

// A line breaks at whichever limit comes first, 90 code points or 495 pt, the page width of 595
// less 50 on each side. The letter "l" is narrow enough to reach the count first.
TEST(Steps, WrapAfter90CodePointsAndByWidth) {
    const Font font = builtIn();
    // Gives the number of code points in each printed line, not the number of bytes.
    const auto sizes = [&](const std::vector<std::string>& lines) {
        std::vector<size_t> out;
        for (const auto& l : wrapLines(font, lines)) out.push_back(l.size());
        return out;
    };
    EXPECT_EQ(sizes({std::string(91, 'l')}), std::vector<size_t>({90, 1}));
    // An exact multiple leaves no empty line at the end.
    EXPECT_EQ(sizes({std::string(180, 'l')}), std::vector<size_t>({90, 90}));
    EXPECT_EQ(sizes({std::string(90, 'l')}), std::vector<size_t>({90}));
    // An empty line stays a printed line of its own, so blank lines keep their place on the page.
    EXPECT_EQ(sizes({""}), std::vector<size_t>({0}));
    // "x" is 500/1000 em: 7 pt at 14 pt, so 70 fit in 495 pt and the 71st does not.
    EXPECT_EQ(sizes({std::string(300, 'x')}), std::vector<size_t>({70, 70, 70, 70, 20}));
    // Five bytes of UTF-8 that are two code points, and two input lines that are not joined though
    // both would fit in one.
    EXPECT_EQ(sizes({"\xC3\xA9\xE2\x82\xAC", "ab"}), std::vector<size_t>({2, 2}));
}

TEST(Steps, GlyphStrings) {
    const Font font = builtIn();
    // Four hex digits for each glyph: 43 is 002B and 76 is 004C.
    EXPECT_EQ(runesToHexGIDs(font, U"Hi"), "002B004C");
    EXPECT_EQ(runesToHexGIDs(font, U""), "");
    // Code points without a glyph (an emoji, a private-use one, an invalid byte
    // read as U+FFFD when the font lacks it) print the glyph of "?", never 0.
    const uint16_t question = font.UnicodeToGlyph.at('?');
    for (char32_t cp : {char32_t(0x1F600), char32_t(0xE000)}) EXPECT_EQ(glyphFor(font, cp), question);
    // Holds whether the font has its own glyph for U+FFFD or falls back to that of "?"; glyph 0 is
    // .notdef.
    EXPECT_NE(glyphFor(font, 0xFFFD), 0);
}

TEST(Steps, ContentStreamOfEdgeLines) {
    const Font font = builtIn();
    // Three printed lines, so three marked paragraphs with MCID 0 to 2. The first Td sets the
    // start at 50 792, the later ones move 16 pt down from the line before. The empty line still
    // shows "<>", which keeps its paragraph.
    const std::string content = buildTaggedUnicodeContentStream(font, wrapLines(font, {std::string(91, 'l'), ""}));
    std::string l90;
    for (int i = 0; i < 90; ++i) l90 += "004F";
    EXPECT_EQ(content, "BT\n/F1 14 Tf\n/P <</MCID 0>> BDC\n50 792 Td\n<" + l90 +
                           "> Tj\nEMC\n/P <</MCID 1>> BDC\n0 -16 Td\n<004F> Tj\nEMC\n/P <</MCID 2>> BDC\n0 -16 Td\n<> "
                           "Tj\nEMC\nET");
}

TEST(Steps, Strings) {
    const std::pair<std::string, std::string> escapes[] = {
        {"a(b)\\c", "a\\(b\\)\\\\c"}, {"\xC3\xA9", "\xE9"}, {"\xE2\x82\xAC", "?"}, {"\xFF", "?"}, {"plain", "plain"},
    };
    // This form gives single Latin-1 bytes: é becomes E9, while the euro sign and an invalid byte
    // become "?".
    for (const auto& [in, out] : escapes) EXPECT_EQ(escapePDFString(in), out) << in;
    EXPECT_EQ(pdfTextString("a(b)"), "(a\\(b\\))");
    // One non-ASCII letter switches the whole string to UTF-16BE in hex, led by the byte order
    // mark FEFF.
    EXPECT_EQ(pdfTextString("Zo\xC3\xAB"), "<FEFF005A006F00EB>");
    // U+1F600 needs a surrogate pair: less 0x10000 it is F600, whose upper ten bits give D83D and
    // lower ten bits DE00.
    EXPECT_EQ(pdfTextString("\xF0\x9F\x98\x80"), "<FEFFD83DDE00>");
    // The invalid byte is read as U+FFFD, so the mark FEFF is followed by FFFD.
    EXPECT_EQ(pdfTextString("\xFF"), "<FEFFFFFD>");
}

TEST(Steps, DocumentIdentifier) {
    Document doc;
    doc.Title = "abc";
    doc.CreatedAt = *xmp::ParseRFC3339("1970-01-01T00:00:10Z");
    // Hex of "abc-10", title, dash and Unix seconds, 6 bytes filled up with ten zero bytes.
    EXPECT_EQ(docID(doc), "<6162632d313000000000000000000000>");
    doc.Title = std::string(40, 'z');  // never cut
    // 43 bytes are past the 16-byte minimum, so nothing is padded either.
    EXPECT_EQ(docID(doc), "<" + hexEncode(std::string(40, 'z') + "-10") + ">");
}

TEST(Steps, InfoUsesUTF16ForNonASCII) {
    Document doc;
    doc.Title = "Zo\xC3\xAB";
    doc.Author = "a(b)";
    doc.Keywords = {"\xC5\x81ukasz", "x"};
    doc.CreatorTool = "Tool";
    doc.CreatedAt = kCreated;
    // The form is chosen field by field: the author stays an escaped literal while the title goes
    // to UTF-16. The keywords are joined first, so the Ł of the first one also turns ", x" into
    // UTF-16.
    EXPECT_EQ(
        buildInfo(doc),
        "<<\n/Title <FEFF005A006F00EB>\n/Author (a\\(b\\))\n/Keywords <FEFF01410075006B00610073007A002C00200078>\n"
        "/Creator (Tool)\n/Producer (MAVLET PDF/A Writer 1.0)\n/CreationDate (D:20260411093000Z)\n"
        "/ModDate (D:20260411093000Z)\n>>");
}

TEST(Steps, LanguageOfBlanksIsTheDefault) {
    Document doc;
    doc.CreatedAt = kCreated;
    doc.Language = "  ";
    EXPECT_NE(write(doc).find("/Lang (de-CH) "), std::string::npos);
    doc.Language = "x(y";
    // The tag is escaped like other literal strings, else its parenthesis would unbalance the
    // catalog entry.
    EXPECT_NE(write(doc).find("/Lang (x\\(y) "), std::string::npos);
}

TEST(Steps, WidthArrayAndCMapOfTheBuiltInFont) {
    const Font font = builtIn();
    const std::string w = buildWArray(font);
    EXPECT_TRUE(startsWith(w, "[ 0 [750 0 278 278")) << w.substr(0, 40);
    EXPECT_EQ(std::count(w.begin(), w.end(), '['), 28);  // the array and 27 runs
    // The last run starts at glyph 2600, so with 27 runs the font has between 2601 and 2700
    // glyphs.
    EXPECT_NE(w.find(" 2600 ["), std::string::npos);
    EXPECT_EQ(w, expectedWArray());
    const std::string cmap = buildToUnicodeCMap(font);
    // The searched text is 54 bytes long, so this pins the end of the fixed header at byte 238,
    // where the first bfchar block begins.
    EXPECT_EQ(cmap.find("1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n") + 54, 238u);
    EXPECT_EQ(cmap, expectedCMap());
}

TEST(Steps, XMPDeclaresEveryPrefix) {
    Document doc;
    doc.Title = "t";
    doc.Author = "a";
    doc.Keywords = {"k"};
    doc.CreatorTool = "c";
    doc.CreatedAt = kCreated;
    const std::string packet = buildXMPMetadata(doc);
    std::set<std::string> used, declared;
    // The first pattern matches opening tags only, as "/" and "?" are not in its class; prefixes
    // used just on attributes, such as xml:lang, are not collected.
    const std::regex element("<([A-Za-z0-9]+):"), declaration("xmlns:([A-Za-z0-9]+)=");
    for (std::sregex_iterator it(packet.begin(), packet.end(), element), end; it != end; ++it) used.insert((*it)[1]);
    for (std::sregex_iterator it(packet.begin(), packet.end(), declaration), end; it != end; ++it)
        declared.insert((*it)[1]);
    EXPECT_EQ(used, (std::set<std::string>{"dc", "xmp", "pdfaid", "pdf", "x", "rdf"}));
    for (const auto& prefix : used) EXPECT_TRUE(declared.count(prefix)) << prefix;
    // Declared though no element uses it, hence absent from the exact set above.
    EXPECT_TRUE(declared.count("Iptc4xmpCore"));
}

// Object numbers of a document with `lines` printed lines and no profile.
TEST(Pagination, FiftyLinesOnTwoPages) {
    Document doc;
    doc.CreatedAt = kCreated;
    // Short enough not to wrap, so each input line is one printed line and one paragraph object.
    for (int i = 0; i < 50; ++i) doc.Lines.push_back("line " + std::to_string(i));
    const std::string pdf = write(doc);
    // 14 fixed objects, paragraphs 15..64, the second page 65 and its content 66.
    EXPECT_NE(pdf.find("2 0 obj\n<< /Type /Pages /Kids [3 0 R 65 0 R] /Count 2 >>"), std::string::npos);
    // The next free key equals the number of pages, as each page takes one key.
    EXPECT_NE(pdf.find("/ParentTreeNextKey 2 "), std::string::npos);
    // A page holds 47 lines: the first sits at 792 and the 47th at 792 - 46 * 16 = 56, while a
    // 48th would fall to 40. That leaves three of the 50 for the second page.
    std::vector<std::string> first, second;
    for (int n = 15; n <= 61; ++n) first.push_back(std::to_string(n) + " 0 R");
    for (int n = 62; n <= 64; ++n) second.push_back(std::to_string(n) + " 0 R");
    // The keys 0 and 1 are the pages' /StructParents, and the position in each array is the MCID,
    // so the references must stand in line order.
    EXPECT_NE(
        pdf.find("14 0 obj\n<< /Nums [0 [" + joinStrings(first, " ") + "] 1 [" + joinStrings(second, " ") + "]] >>"),
        std::string::npos);
    // Object 61 is the last paragraph of page one: 61 - 15 gives MCID 46.
    EXPECT_NE(pdf.find("61 0 obj\n<< /Type /StructElem /S /P /P 13 0 R /Pg 3 0 R /K 46 >>"), std::string::npos);
    // MCIDs start again at 0 on each page, and /Pg has to name the page that shows the paragraph.
    EXPECT_NE(pdf.find("62 0 obj\n<< /Type /StructElem /S /P /P 13 0 R /Pg 65 0 R /K 0 >>"), std::string::npos);
    EXPECT_NE(pdf.find("64 0 obj\n<< /Type /StructElem /S /P /P 13 0 R /Pg 65 0 R /K 2 >>"), std::string::npos);
    EXPECT_NE(
        pdf.find("65 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R "
                 ">> >> /Contents 66 0 R /StructParents 1 >>"),
        std::string::npos);
    // The first page's stream holds the same operators, so the search is narrowed to the text from
    // object 66 on.
    const size_t secondContent = pdf.find("66 0 obj\n");
    ASSERT_NE(secondContent, std::string::npos);
    const std::string tail = pdf.substr(secondContent);
    // A new page starts with the absolute position again, not with the step of -16.
    EXPECT_NE(tail.find("/P <</MCID 0>> BDC\n50 792 Td\n"), std::string::npos);
    EXPECT_NE(tail.find("/P <</MCID 2>> BDC\n0 -16 Td\n"), std::string::npos);
    EXPECT_EQ(tail.find("/P <</MCID 3>>"), std::string::npos);
    EXPECT_NE(pdf.find("trailer\n<< /Size 67 "), std::string::npos);
}

TEST(Pagination, HundredTwentyLinesOnThreePages) {
    Document doc;
    doc.CreatedAt = kCreated;
    // The profile and its output intent take two numbers, so everything behind them moves up by
    // two compared with the test above.
    doc.ICCProfile = std::string(EmbeddedSRGB());
    for (int i = 0; i < 120; ++i) doc.Lines.push_back("line " + std::to_string(i));
    const std::string pdf = write(doc);
    // 16 fixed objects, paragraphs 17..136, pages 137 and 139.
    EXPECT_NE(pdf.find("<< /Type /Pages /Kids [3 0 R 137 0 R 139 0 R] /Count 3 >>"), std::string::npos);
    EXPECT_NE(pdf.find("/ParentTreeNextKey 3 "), std::string::npos);
    // 120 lines split into 47, 47 and 26. The last one is object 17 + 119 = 136 and has MCID 25 on
    // the third page.
    EXPECT_NE(pdf.find("136 0 obj\n<< /Type /StructElem /S /P /P 13 0 R /Pg 139 0 R /K 25 >>"), std::string::npos);
    // Each further page takes two numbers, itself and then its content: 137 and 138, 139 and 140.
    EXPECT_NE(pdf.find("/Contents 140 0 R /StructParents 2 >>"), std::string::npos);
    EXPECT_NE(pdf.find("trailer\n<< /Size 141 "), std::string::npos);
}

TEST(LoadICCProfile, Cases) {
    test::TempDir dir;
    // The smallest input that loads: 128 bytes, the length of an ICC header, all zero but for the
    // signature.
    std::string good(128, '\0');
    good.replace(36, 4, "acsp");
    std::string noSignature = good;
    noSignature.replace(36, 4, "xxxx");
    test::writeFile(dir.file("good.icc"), good);
    // Still carries the signature, so only the length check can refuse it.
    test::writeFile(dir.file("short.icc"), good.substr(0, 127));
    test::writeFile(dir.file("nosig.icc"), noSignature);

    // An empty path means "no profile": it succeeds with empty bytes rather than failing to open a
    // file.
    auto none = LoadICCProfile("");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
    auto loaded = LoadICCProfile(dir.file("good.icc"));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, good);
    auto system = LoadICCProfile(PDFA_ICC_FILE);
    ASSERT_TRUE(system.ok());
    EXPECT_EQ(*system, EmbeddedSRGB());

    // The messages are compared whole, with the path in each. The last one ends in the system's
    // own text for a file that does not exist.
    const std::pair<std::string, std::string> refusals[] = {
        {dir.file("short.icc"), "ICC profile \"" + dir.file("short.icc") + "\" too small (<128 bytes)"},
        {dir.file("nosig.icc"), "ICC profile \"" + dir.file("nosig.icc") + "\" missing 'acsp' signature"},
        {dir.file("missing.icc"), "load ICC profile \"" + dir.file("missing.icc") + "\": open " +
                                      dir.file("missing.icc") + ": No such file or directory"},
    };
    for (const auto& [path, message] : refusals) {
        auto r = LoadICCProfile(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().message, message);
    }
}

}  // namespace
}  // namespace mavlet::pdfa
