// The fallback fonts: the CJK font of its Debian package cut down to the
// letters a document prints (checked by fontTools), the Korean font for the
// Hangul it lacks, and documents that print such letters (checked by the
// stdlib checker, qpdf and the poppler tools).
#include <gtest/gtest.h>

#include <regex>

#include "pdfa/icc.h"
#include "pdfa/pdfa.h"
#include "pdfa/pdfa_internal.h"
#include "pdfa/ttf.h"
#include "platform/text.h"
#include "support/pdf_check.h"
#include "support/testsupport.h"

namespace mavlet::pdfa {
namespace {

// 山田太郎 (郎 is a composite of two glyphs) and a letter above U+FFFF.
const std::string kName = "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E";
const std::u32string kLetters = U"\u5C71\u7530\u592A\u90CE\U00010400";

class SecondFont : public ::testing::Test {
protected:
    void SetUp() override {
        second = LoadFallbackFont();
        ASSERT_TRUE(second) << FallbackFontPath() << " does not read: install the Debian package fonts-droid-fallback";
        auto loaded = DefaultUnicodeFont();
        ASSERT_TRUE(loaded.ok());
        builtIn = *loaded;
    }

    std::string written(Document doc, const std::vector<const Font*>& fallbacks, const std::string& name) {
        doc.CreatedAt = *xmp::ParseRFC3339("2026-04-11T09:30:00Z");
        auto bytes = writeUnicode(doc, builtIn, fallbacks);
        EXPECT_TRUE(bytes.ok());
        const std::string path = dir.file(name + ".pdf");
        test::writeFile(path, bytes.ok() ? *bytes : "");
        return path;
    }

    std::unique_ptr<LoadedFont> second;
    Font builtIn;
    test::TempDir dir;
};

TEST_F(SecondFont, TheSubsetKeepsTheOutlinesOfTheLettersAndOfTheirParts) {
    auto bytes = SubsetTTF(second->Parsed, kLetters + U"\uD55C");  // the font has no Hangul: left out
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_LT(bytes->size(), 20000u) << "of " << second->Bytes.size() << " bytes";
    const std::string path = dir.file("subset.ttf");
    test::writeFile(path, *bytes);
    test::ToolRun check = test::runTool({PDFA_FONTTOOLS_PYTHON, std::string(PDFA_TEST_DIR) + "/subset_check.py",
                                         FallbackFontPath(), path, "5c71", "7530", "592a", "90ce", "10400"});
    EXPECT_TRUE(check.ok) << check.out;
    EXPECT_EQ(check.out, "ok\n");

    auto font = ParseTTF(*bytes);
    ASSERT_TRUE(font.ok()) << font.error().message;
    EXPECT_EQ(font->UnicodeToGlyph,
              (std::map<uint32_t, uint16_t>{{0x5C71, 1}, {0x7530, 2}, {0x592A, 3}, {0x90CE, 4}, {0x10400, 5}}));
    EXPECT_EQ(font->NumGlyphs, 8) << ".notdef, five letters and the two parts of the composite one";
    EXPECT_EQ(font->PostScriptName, "DroidSansFallback");
    EXPECT_EQ(font->Widths[1], second->Parsed.Widths[second->Parsed.UnicodeToGlyph.at(0x5C71)]);
}

TEST_F(SecondFont, RunsSwitchFontsAndTheMapsNameTheLetters) {
    auto cut = cutFallbackFont(second->Parsed, U"\u5C71\U00010400");
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    const Font& sub = (*cut)->Parsed;
    EXPECT_TRUE(std::regex_match(sub.PostScriptName, std::regex("[A-Z]{6}\\+DroidSansFallback"))) << sub.PostScriptName;
    EXPECT_EQ(sub.Flags, 4);
    const std::string cmap = buildToUnicodeCMap(sub);
    EXPECT_NE(cmap.find("<0001> <5C71>\n<0002> <D801DC00>\n"), std::string::npos) << cmap;

    const Fonts fonts(builtIn, {&sub});
    // "a" is glyph 68 and "b" 69 of the built-in font.
    EXPECT_EQ(
        buildTaggedUnicodeContentStream(fonts, {U"a\u5C71b", U"\u5C71", U""}),
        "BT\n/F1 14 Tf\n/P <</MCID 0>> BDC\n50 792 Td\n<0044> Tj\n/F2 14 Tf\n<0001> Tj\n/F1 14 Tf\n<0045> Tj\nEMC\n"
        "/P <</MCID 1>> BDC\n0 -16 Td\n/F2 14 Tf\n<0001> Tj\nEMC\n/P <</MCID 2>> BDC\n0 -16 Td\n/F1 14 Tf\n<> Tj\n"
        "EMC\nET");
    // Lines wrap by the widths of the font that prints each letter: a CJK
    // letter is 1 em, 14 pt, so 35 fit in 495 pt.
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "\xE5\xB1\xB1";
    const auto lines = wrapLines(fonts, {sixty});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 35u);
}

TEST_F(SecondFont, ADocumentPrintsTheLettersTheBuiltInFontLacks) {
    Document doc;
    doc.Title = "Auskunft " + kName;
    doc.ICCProfile = std::string(EmbeddedSRGB());
    doc.Lines = {"Person: " + kName, "Deseret \xF0\x90\x90\x80 Zo\xC3\xAB", "emoji \xF0\x9F\x98\x80 end"};
    const std::string path = written(doc, {&second->Parsed}, "cjk");

    std::string out;
    EXPECT_TRUE(test::qpdfCheckPasses(path, &out)) << out;
    const std::string text = test::pdfText(path);
    for (const std::string& expected :
         {"Person: " + kName, std::string("Deseret \xF0\x90\x90\x80 Zo\xC3\xAB"), std::string("emoji ? end")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    }
    test::ToolRun fonts = test::runTool({"pdffonts", path});
    EXPECT_TRUE(std::regex_search(fonts.out, std::regex("LiberationSans +CID TrueType +Identity-H +yes no +yes")))
        << fonts.out;
    EXPECT_TRUE(std::regex_search(fonts.out,
                                  std::regex("[A-Z]{6}\\+DroidSansFallback +CID TrueType +Identity-H +yes yes +yes")))
        << fonts.out;
    test::ToolRun structure =
        test::runTool({PDFA_FONTTOOLS_PYTHON, std::string(PDFA_TEST_DIR) + "/check_pdf.py", path, PDFA_FONT_FILE});
    EXPECT_EQ(structure.out, "ok\n");
    EXPECT_LT(test::readFile(path).size(), 500000u) << "the second font is embedded cut down";
}

TEST_F(SecondFont, WithoutItTheLettersPrintAsBefore) {
    Document doc;
    doc.Lines = {"Person: " + kName};
    const std::string path = written(doc, {}, "without");
    EXPECT_NE(test::pdfText(path).find("Person: ????"), std::string::npos) << test::pdfText(path);
    EXPECT_EQ(test::readFile(path).find("/F2"), std::string::npos);

    // A document whose letters the built-in font has does not use it at all.
    doc.Lines = {"Zo\xC3\xAB M\xC3\xBCller"};
    EXPECT_EQ(test::readFile(written(doc, {&second->Parsed}, "latin")), test::readFile(written(doc, {}, "plain")));
}

TEST_F(SecondFont, ManyPagesShareIt) {
    Document doc;
    for (int i = 0; i < 50; ++i) doc.Lines.push_back(std::to_string(i) + " " + kName);
    const std::string path = written(doc, {&second->Parsed}, "pages");
    const std::string pdf = test::readFile(path);
    // 14 fixed objects, 50 paragraphs, the second page 65 and 66, the font 67 on.
    EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R "
                       "/F2 67 0 R >> >>"),
              std::string::npos);
    EXPECT_NE(
        pdf.find("65 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R "
                 "/F2 67 0 R >> >>"),
        std::string::npos);
    EXPECT_NE(pdf.find("67 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /"), std::string::npos);
    EXPECT_NE(pdf.find("trailer\n<< /Size 72 "), std::string::npos);
    std::string out;
    EXPECT_TRUE(test::qpdfCheckPasses(path, &out)) << out;
    EXPECT_NE(test::pdfText(path).find("49 " + kName), std::string::npos);
}

// Hangul, which the CJK font lacks, comes from the Korean font; ideographs
// still come from the CJK font that is asked first, and a letter that no
// font has prints as "?". The text is read back by pdftotext.
TEST_F(SecondFont, HangulComesFromTheKoreanFontAndWhatNoFontHasPrintsAsAQuestionMark) {
    auto korean = LoadFallbackFont(HangulFontPath());
    ASSERT_TRUE(korean) << HangulFontPath() << " does not read: install the Debian package fonts-nanum";
    EXPECT_EQ(FallbackFontPaths(), (std::vector<std::string>{FallbackFontPath(), HangulFontPath()}));
    const std::string hangul = "\xEA\xB9\x80\xEB\xAF\xBC\xEC\xA4\x80";  // 김민준
    Document doc;
    doc.Lines = {"Person: " + hangul + " " + kName, "Notiz: \xED\x95\x9C\xEA\xB5\xAD <&> \xE1\x88\x80 end"};
    const std::string path = written(doc, {&second->Parsed, &korean->Parsed}, "hangul");

    const std::string text = test::pdfText(path);
    for (const std::string& expected :
         {"Person: " + hangul + " " + kName, std::string("Notiz: \xED\x95\x9C\xEA\xB5\xAD <&> ? end")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    }
    std::string out;
    EXPECT_TRUE(test::qpdfCheckPasses(path, &out)) << out;
    test::ToolRun fonts = test::runTool({"pdffonts", path});
    EXPECT_TRUE(std::regex_search(fonts.out, std::regex("[A-Z]{6}\\+DroidSansFallback +CID TrueType"))) << fonts.out;
    EXPECT_TRUE(std::regex_search(fonts.out, std::regex("[A-Z]{6}\\+NanumGothic +CID TrueType"))) << fonts.out;
    test::ToolRun structure =
        test::runTool({PDFA_FONTTOOLS_PYTHON, std::string(PDFA_TEST_DIR) + "/check_pdf.py", path, PDFA_FONT_FILE});
    EXPECT_EQ(structure.out, "ok\n");
    EXPECT_LT(test::readFile(path).size(), 500000u) << "both fonts are embedded cut down";

    // Without the CJK font the Korean one shows the ideographs it has too
    // (not 郎).
    const std::string alone = written(doc, {&korean->Parsed}, "korean");
    EXPECT_NE(test::pdfText(alone).find("Person: " + hangul + " \xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA?"),
              std::string::npos)
        << test::pdfText(alone);
}

}  // namespace
}  // namespace mavlet::pdfa
