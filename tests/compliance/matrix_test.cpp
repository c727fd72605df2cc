/*
 * Checks the parser that turns a Markdown compliance document into a matrix of entries with counts
 * for each category. Parse without an argument reads the built-in document, whose figures are
 * fixed here and must be changed together with it. Parse with a text is used for odd tables,
 * headings and front matter. NormalizeStatus maps the symbol in a status cell to a word, which
 * decides the counter an entry adds to, and ToJSON gives the result its outside form.
 */
#include <gtest/gtest.h>

#include <map>

#include "compliance/matrix.h"

namespace mavlet::compliance {
namespace {

TEST(MatrixTest, TheBuiltInDocument) {
    Matrix m = Parse();
    EXPECT_EQ(m.Version, "1.2");
    EXPECT_EQ(m.ReviewDate, "2026-05-17");
    EXPECT_EQ(m.Total, 93);
    ASSERT_EQ(m.Entries.size(), 93u);
    struct Counts {
        int total, green, yellow, yellowI, red, na;
    };
    // The order matters, since categories are compared by position. The totals add up to the 93
    // entries above, and in each row the five counts add up to the total because no status is
    // unknown.
    const std::vector<std::pair<std::string, Counts>> expected = {
        {"Security", {23, 22, 0, 0, 0, 1}},     {"Privacy", {7, 7, 0, 0, 0, 0}},
        {"AI", {22, 18, 4, 0, 0, 0}},           {"Governance", {5, 5, 0, 0, 0, 0}},
        {"Quality & UX", {15, 13, 1, 1, 0, 0}}, {"Data Formats", {14, 13, 0, 1, 0, 0}},
        {"Archiving", {4, 4, 0, 0, 0, 0}},      {"Resilience", {3, 3, 0, 0, 0, 0}},
    };
    ASSERT_EQ(m.Categories.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Cat& c = m.Categories[i];
        const Counts& e = expected[i].second;
        EXPECT_EQ(c.Name, expected[i].first);
        EXPECT_EQ(c.Total, e.total) << c.Name;
        EXPECT_EQ(c.Green, e.green) << c.Name;
        EXPECT_EQ(c.Yellow, e.yellow) << c.Name;
        EXPECT_EQ(c.YellowI, e.yellowI) << c.Name;
        EXPECT_EQ(c.Red, e.red) << c.Name;
        EXPECT_EQ(c.NA, e.na) << c.Name;
    }
    for (const auto& e : m.Entries) {
        // This works in both directions: each Security entry must have evidence, and no other
        // entry may have it.
        EXPECT_EQ(!e.Evidence.empty(), e.Category == "Security") << e.Norm << ": evidence only in the first table";
        EXPECT_NE(e.Status, "unknown") << e.Norm;
    }
}

TEST(MatrixTest, StatusSymbols) {
    struct Case {
        const char* cell;
        // Leading spaces and text after the symbol are ignored, but the asterisk counts only
        // directly behind it. With a space between them the status is plain yellow. A word such as
        // "green" is not accepted in place of the symbol.
        const char* status;
    } cases[] = {
        {"\xF0\x9F\x9F\xA2", "green"},
        {" \xF0\x9F\x9F\xA2 done", "green"},
        {"\xF0\x9F\x9F\xA1*", "yellow-intentional"},
        {"\xF0\x9F\x9F\xA1", "yellow"},
        {"\xF0\x9F\x9F\xA1 *", "yellow"},
        {"\xF0\x9F\x94\xB4", "red"},
        {"\xE2\x9A\xAB", "na"},
        {"", "unknown"},
        {"green", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeStatus(c.cell), c.status) << c.cell;
}

TEST(MatrixTest, EdgeRowsOfASmallDocument) {
    // Each row is there for one rule. A row before the first second-level heading, a repeated
    // header in capitals, a row with three cells, a row after a blank line and the Querverweis
    // section are all left out.
    const char* doc =
        "---\n"
        "name: test\n"
        "version : 9.9 \n"
        "review-date: 2030-01-01\n"
        "---\n"
        "# Title\n"
        "| Norm | Titel | Status | Doku |\n"
        "|---|---|---|---|\n"
        "| before | any | \xF0\x9F\x9F\xA2 | x |\n"
        "## First Part (2)\n"
        "| Norm | Titel | Status | Doku | Haupt-Nachweis |\n"
        "|---|---|---|---|---|\n"
        "| A-1 | a | \xF0\x9F\x9F\xA1* | d/a.md | main proof |\n"
        "| NORM | header again | \xF0\x9F\x9F\xA2 | x |\n"
        "| A-2 | three cells | \xF0\x9F\x9F\xA2 |\n"
        "| A-3 | b |  | d/b.md |\n"
        "\n"
        "| A-4 | after a blank line, before a separator | \xF0\x9F\x9F\xA2 | d |\n"
        "## Notes (2026-05-17)\n"
        "|---|\n"
        "| A-5 | belongs to First Part | \xF0\x9F\x94\xB4 | d/c.md |\n"
        "## Querverweis\n"
        "|---|---|---|---|\n"
        "| Q-1 | skipped | \xF0\x9F\x9F\xA2 | q |\n"
        "## Empty\n"
        "no table here\n"
        "## Second (1)   \n"
        "| Norm | Titel | Status | Doku |\n"
        "| --- | --- | --- | --- |\n"
        "| B-1 | t | \xE2\x9A\xAB | d |\n";
    Matrix m = Parse(doc);
    // Spaces around the key and the value are removed, so "version : 9.9 " is still read as the
    // version.
    EXPECT_EQ(m.Version, "9.9");
    EXPECT_EQ(m.ReviewDate, "2030-01-01");
    // The rows that remain are A-1, A-3, A-5 and B-1.
    ASSERT_EQ(m.Total, 4);
    EXPECT_EQ(m.Entries[0].Norm, "A-1");
    EXPECT_EQ(m.Entries[0].Status, "yellow-intentional");
    EXPECT_EQ(m.Entries[0].Evidence, "main proof");
    EXPECT_EQ(m.Entries[1].Norm, "A-3");
    // An empty status cell does not drop the row.
    EXPECT_EQ(m.Entries[1].Status, "unknown");
    EXPECT_EQ(m.Entries[2].Norm, "A-5");
    // The Notes heading opens no category, so the row below it is still counted under the one
    // before.
    EXPECT_EQ(m.Entries[2].Category, "First Part");
    EXPECT_EQ(m.Entries[3].Category, "Second");
    // The section named Empty has no rows and gets no category, and the number in brackets is cut
    // from the names.
    ASSERT_EQ(m.Categories.size(), 2u);
    EXPECT_EQ(m.Categories[0].Total, 3);
    EXPECT_EQ(m.Categories[0].YellowI, 1);
    EXPECT_EQ(m.Categories[0].Red, 1);
    EXPECT_EQ(m.Categories[0].Green, 0) << "an unknown status counts only in the total";
    EXPECT_EQ(m.Categories[1].NA, 1);
}

TEST(MatrixTest, WithoutFrontMatterOrRowsTheListsAreNull) {
    // Front matter counts only when it opens the document, and here a heading stands before it.
    // The second text below starts correctly but never closes the block, so its version is not
    // taken either.
    Matrix m = Parse("# nothing\n---\nversion: 1\n---\n");
    EXPECT_TRUE(m.Version.empty());
    auto j = ToJSON(m);
    // Empty lists are written as null and not as [], and readers of this JSON see that difference.
    EXPECT_EQ(j.dump(), "{\"version\":\"\",\"review_date\":\"\",\"total\":0,\"categories\":null,\"entries\":null}");
    Matrix unclosed = Parse("---\nversion: 1\n");
    EXPECT_TRUE(unclosed.Version.empty());
}

TEST(MatrixTest, JSONForm) {
    auto j = ToJSON(Parse());
    EXPECT_EQ(j["total"], 93);
    EXPECT_EQ(j["categories"][0].dump(),
              "{\"name\":\"Security\",\"total\":23,\"green\":22,\"yellow\":0,\"yellow_intentional\":0,\"red\":0,"
              "\"na\":1}");
    EXPECT_TRUE(j["entries"][0].contains("evidence"));
    // Index 30 lies behind the 23 Security rows, so its evidence is empty and the key is left out
    // altogether.
    EXPECT_FALSE(j["entries"][30].contains("evidence"));
    std::vector<std::string> keys;
    for (auto it = j["entries"][0].begin(); it != j["entries"][0].end(); ++it) keys.push_back(it.key());
    // The keys come in a fixed order, with category last even when evidence is present.
    EXPECT_EQ(keys, (std::vector<std::string>{"norm", "title", "status", "doku", "evidence", "category"}));
}

}  // namespace
}  // namespace mavlet::compliance
