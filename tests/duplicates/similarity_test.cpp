// Name similarity, edit distances and file hashes.
#include <gtest/gtest.h>

#include <random>

#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "support/testsupport.h"

namespace mavlet::duplicates {
namespace {

// Checks the string measures against hand-worked values and against each other: the distance bound
// must agree with the similarity threshold, and the banded distance with the full table. The hash
// test works on a file it writes in its own temporary folder, so the tests share no state.
struct SimilarityCase {
    const char* a;
    const char* b;
    double similarity;
};

TEST(StringSimilarity, LowerCasesThenCountsBytes) {
    const std::vector<SimilarityCase> cases = {
        {"Holiday", "HOLIDAY", 1.0},
        {"ÉTÉ", "été", 1.0},
        {"", "", 1.0},
        {"", "abc", 0.0},
        {"abcdefghij", "abcdefghiX", 0.9},
        {"abcdefghij", "abcdefghXY", 0.8},
        {"kitten", "sitting", 1.0 - 3.0 / 7.0},
        // é and e differ in two bytes against one: the byte length decides.
        {"cafe", "café", 1.0 - 2.0 / 5.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(stringSimilarity(c.a, c.b), c.similarity) << c.a << " / " << c.b;
    }
    EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
    EXPECT_EQ(levenshtein("", "abc"), 3);
    EXPECT_EQ(levenshtein("é", "e"), 2);
}

TEST(NameDistance, BoundMatchesTheThresholdAtEveryLength) {
    // The bound has to be the largest distance that still passes: d reaches the threshold and d +
    // 1 does not. At length 10, d = 1 gives 0.9 and 2 gives 0.8; at length 9 even one edit gives
    // only 0.889.
    for (size_t length = 1; length < 400; ++length) {
        const int64_t d = maxNameDistance(length);
        EXPECT_GE(1.0 - static_cast<double>(d) / static_cast<double>(length), kNameThreshold) << length;
        EXPECT_LT(1.0 - static_cast<double>(d + 1) / static_cast<double>(length), kNameThreshold) << length;
    }
    EXPECT_EQ(maxNameDistance(9), 0);
    EXPECT_EQ(maxNameDistance(10), 1);
}

TEST(BandedLevenshtein, AgreesWithTheFullTableWithinTheBound) {
    // The fixed seed repeats the same strings on every run. Short strings of four letters make
    // small distances, empty strings and k = 0 common.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(0, 14), ch(0, 3), bound(0, 4);
    for (int n = 0; n < 20000; ++n) {
        std::string a, b;
        for (int i = len(rng); i > 0; --i) a += static_cast<char>('a' + ch(rng));
        for (int i = len(rng); i > 0; --i) b += static_cast<char>('a' + ch(rng));
        const int64_t k = bound(rng), full = levenshtein(a, b);
        // Past the bound the result is just k + 1, not the distance: 5 edits with k = 2 give 3.
        EXPECT_EQ(bandedLevenshtein(a, b, k), full <= k ? full : k + 1) << a << " / " << b << " k=" << k;
    }
}

TEST(FileHash, HexDigestOfTheWholeFileOrEmpty) {
    mavlet::test::TempDir dir;
    mavlet::test::writeFile(dir.file("a.bin"), "abc");
    EXPECT_EQ(fileHash(dir.file("a.bin")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(fileHash(dir.file("missing.bin")), "");
    EXPECT_EQ(fileHash(dir.path()), "");  // a folder cannot be read to the end
}

}  // namespace
}  // namespace mavlet::duplicates
