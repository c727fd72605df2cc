// Written documents checked by independent readers: the stdlib checker in
// this folder, qpdf and the poppler tools.
#include <gtest/gtest.h>

#include <regex>

#include "pdfa/icc.h"
#include "pdfa/pdfa.h"
#include "support/pdf_check.h"
#include "support/testsupport.h"

namespace mavlet::pdfa {
namespace {

using test::ToolRun;
ToolRun run(std::vector<std::string> argv) { return test::runTool(std::move(argv)); }

// Thirty blocks of ten characters, "abcdefghi0", "abcdefghi1" and so on, give 300 characters
// without a single blank, so a line that has to wrap finds no word gap to break at. The changing
// digit shows which block went missing if text is lost.
const std::string kLong300 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "abcdefghi" + std::to_string(i % 10);
    return s;
}();

struct Sample {
    std::string name;
    Document doc;
    int pages;
    std::vector<std::string> texts;  // pdftotext must give these back (line breaks ignored)
};

// Each sample pairs a document with what the readers must report about it. The page count of
// "long" ties it to the layout: if each of the 120 lines takes one row, 3 pages hold only when a
// page takes 40 to 59 rows. Change the line count or the layout and this number has to follow.
std::vector<Sample> samples() {
    Document names;
    names.Title = "Auskunft Zo\xC3\xAB M\xC3\xBCller";
    names.Author = "\xC5\x81ukasz";
    names.Subject = "Datenauskunft (Art. 15)";
    names.Keywords = {"Auskunft", "Zo\xC3\xAB"};
    names.ICCProfile = std::string(EmbeddedSRGB());
    // The emoji, the empty line and the byte 0xFF, which is not valid UTF-8, are missing from the
    // expected texts. They only have to pass through the writer without an error and leave a file
    // the readers accept.
    names.Lines = {
        "Zo\xC3\xAB M\xC3\xBC"
        "ller",
        "\xC5\x81ukasz",
        kLong300,
        "a(b)\\c \xE2\x82\xAC",
        "emoji \xF0\x9F\x98\x80 end",
        "",
        "bad \xFF byte"};

    Document longDoc;
    longDoc.Title = "Long";
    for (int i = 0; i < 120; ++i) longDoc.Lines.push_back("line " + std::to_string(i));

    // A document with no title and no lines still counts as one page.
    Document empty;
    return {{"names", names, 1, {"Zo\xC3\xAB M\xC3\xBCller", "\xC5\x81ukasz", kLong300, "a(b)\\c \xE2\x82\xAC"}},
            {"long", longDoc, 3, {"line 0", "line 46", "line 47", "line 119"}},
            {"empty", empty, 1, {}}};
}

// gtest builds the fixture anew for each test, so every test writes its own set of files and none
// depends on another. A fatal failure in SetUp keeps the test body from running on a half-filled
// list.
class WrittenDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& s : samples()) {
            auto bytes = s.doc.WriteUnicode();
            ASSERT_TRUE(bytes.ok());
            const std::string path = dir.file(s.name + ".pdf");
            test::writeFile(path, *bytes);
            written.push_back({path, s});
        }
    }
    test::TempDir dir;
    std::vector<std::pair<std::string, Sample>> written;
};

TEST_F(WrittenDocuments, StructureChecker) {
    for (const auto& [path, s] : written) {
        ToolRun r = run({PDFA_FONTTOOLS_PYTHON, std::string(PDFA_TEST_DIR) + "/check_pdf.py", path, PDFA_FONT_FILE});
        EXPECT_TRUE(r.ok) << s.name << ": " << r.out;
        // The whole output must match, so an extra message fails the test even when the run itself
        // succeeds.
        EXPECT_EQ(r.out, "ok\n") << s.name;
    }
}

TEST_F(WrittenDocuments, QpdfCheck) {
    for (const auto& [path, s] : written) {
        std::string out;
        EXPECT_TRUE(test::qpdfCheckPasses(path, &out)) << s.name << ": " << out;
    }
}

TEST_F(WrittenDocuments, FontIsEmbeddedWhole) {
    for (const auto& [path, s] : written) {
        ToolRun r = run({"pdffonts", path});
        EXPECT_TRUE(r.ok) << r.out;
        // The three words at the end are pdffonts' columns emb, sub and uni: embedded, not a
        // subset, and with a map back to Unicode.
        EXPECT_TRUE(std::regex_search(r.out, std::regex("LiberationSans +CID TrueType +Identity-H +yes no +yes")))
            << r.out;
    }
}

TEST_F(WrittenDocuments, InfoAndMetadata) {
    for (const auto& [path, s] : written) {
        ToolRun info = run({"pdfinfo", path});
        EXPECT_TRUE(info.ok) << info.out;
        for (const std::string& pattern :
             {std::string("PDF version: +1\\.7"), std::string("Tagged: +yes"), "Pages: +" + std::to_string(s.pages),
              std::string("Page size: +595 x 842 pts")}) {
            EXPECT_TRUE(std::regex_search(info.out, std::regex(pattern))) << s.name << " " << pattern << "\n"
                                                                          << info.out;
        }
        if (!s.doc.Title.empty()) {
            // This is a plain search, so the blanks must equal pdfinfo's column padding. The
            // newline makes sure nothing follows the title.
            EXPECT_NE(info.out.find("Title:           " + s.doc.Title + "\n"), std::string::npos) << info.out;
        }
        ToolRun meta = run({"pdfinfo", "-meta", path});
        EXPECT_TRUE(meta.ok) << meta.out;
        // Part 2 with conformance U is the metadata's claim to be PDF/A-2u.
        for (const char* part : {"<pdfaid:part>2</pdfaid:part>", "<pdfaid:conformance>U</pdfaid:conformance>",
                                 "<pdf:Producer>MAVLET PDF/A Writer 1.0</pdf:Producer>"}) {
            EXPECT_NE(meta.out.find(part), std::string::npos) << s.name << " " << part;
        }
    }
}

TEST_F(WrittenDocuments, TextComesBack) {
    for (const auto& [path, s] : written) {
        const std::string text = test::pdfText(path);
        for (const auto& t : s.texts) EXPECT_NE(text.find(t), std::string::npos) << s.name << ": " << t;
    }
}

}  // namespace
}  // namespace mavlet::pdfa
