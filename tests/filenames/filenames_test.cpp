/*
 * Checks the string helpers that work on file names: cleaning a name for storage, reading an age
 * and country flags out of it, and splitting it into words. The helpers are called directly with
 * literal names, mostly from tables of input and expected output, and share no state between
 * calls. Lengths are meant in characters and not in bytes, so several inputs contain multi-byte
 * text.
 */
#include <gtest/gtest.h>

#include "filenames/filenames.h"

using namespace mavlet::filenames;

namespace {
const std::string kDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
const std::string kUS = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";
const std::string kCA = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xA6";
const std::string kGlobeAmericas = "\xF0\x9F\x8C\x8E";
}  // namespace

TEST(Filenames, SanitizeReplacesTheNineAndCutsByCodePoints) {
    EXPECT_EQ(sanitizeFilename("a/b\\c:d*e?f\"g<h>i|j"), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(sanitizeFilename(std::string(150, 'x')), std::string(100, 'x'));
    std::string umlauts;
    for (int i = 0; i < 120; ++i) umlauts += "ü";
    const std::string cut = sanitizeFilename(umlauts);
    EXPECT_EQ(cut.size(), 200u);  // 100 two-byte characters, none split
    // Dots are kept and only the slash is replaced, so the result is a single path component even
    // though it still begins with two dots.
    EXPECT_EQ(sanitizeFilename("../x"), ".._x");
}

TEST(Filenames, AgeTable) {
    // The age is returned as written, so "07" keeps its zero. Only the first match counts: "0yo
    // then 30yo" fails on the 0 and does not go on to the 30. The match needs word boundaries on
    // both sides, and an underscore or a further letter is none, hence "_25yo_" and "25yoga" give
    // nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"anna 25yo beach", "25"},
        {"anna 25 years old", "25"},
        {"anna 25 J", "25"},
        {"25 Jahre", "25"},
        {"x 07y.o. y", "07"},
        {"33 YEARS", "33"},
        {"24jr", "24"},
        {"19 ans", "19"},
        {"0yo", ""},
        {"120yo", ""},
        {"_25yo_", ""},
        {"25yoga", ""},
        {"5yo and 30yo", "5"},
        {"0yo then 30yo", ""},
        {"nothing here", ""},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(extractAgeFromFilename(name), want) << name;
}

TEST(Filenames, CountryFlags) {
    // These totals pin the size of the keyword table, so adding or removing a keyword or a flag
    // means changing them here too.
    EXPECT_EQ(countryKeywordCount(), 161u);
    EXPECT_EQ(countryFlagCount(), 42u);
    // Three keywords for the same country yield its flag once.
    EXPECT_EQ(extractCountryFromFilename("german Deutschland GER"), std::vector<std::string>{kDE});
    EXPECT_EQ(extractCountryFromFilename("us can"), (std::vector<std::string>{kUS, kCA}));
    // Brackets and underscores separate words here, unlike in the age rule, and the flags follow
    // the order of the words in the name.
    EXPECT_EQ(extractCountryFromFilename("clip(latina)[usa]_germany"),
              (std::vector<std::string>{kGlobeAmericas, kUS, kDE}));
    // Only whole words match, although "cancun" contains "can" and "bus" contains "us".
    EXPECT_TRUE(extractCountryFromFilename("cancun bus").empty());
}

TEST(Filenames, SplitAtDropsEmptyPiecesAndKeepsBytesOutsideTheSeparators) {
    using Words = std::vector<std::string>;
    // The caller names the separators. With "-._ " the brackets are ordinary characters, so
    // "a(b)[c]" stays one word.
    const std::pair<const char*, Words> cases[] = {
        {"", {}},
        {"--..__", {}},
        {"a", {"a"}},
        {"_Anna-Berg.2024 clip_", {"Anna", "Berg", "2024", "clip"}},
        {"a(b)[c]", {"a(b)[c]"}},
        {"\xC3\xA4rger-\xC3\xBC", {"\xC3\xA4rger", "\xC3\xBC"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(splitAt(text, "-._ "), words) << text;
    EXPECT_EQ(splitAt("x\ty\nz", " \t\n"), (Words{"x", "y", "z"}));
}
