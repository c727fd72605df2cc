// The fallback vectors against the golden values of features_golden.py, an
// independent implementation of the same formulas (bit for bit).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/embedding.h"
#include "ai/local_features.h"
#include "platform/files.h"
#include "support/testsupport.h"
#include "image/image.h"

using namespace mavlet;
using namespace mavlet::ai;

namespace {

// The trailing slash lets callers append a bare file name, so the tests do not depend on the
// working directory.
const std::string kData = mavlet::test::SourceDir() + "/tests/ai/data/";

// Reads the file anew for each caller. If it cannot be opened, the parser throws on the empty
// input, so the test fails instead of passing on no data.
nlohmann::json golden() {
    std::ifstream in(kData + "golden_vectors.json");
    return nlohmann::json::parse(in);
}

// Copies the representation, because comparing floats with == would accept -0.0 for 0.0. The
// golden values are stored as such bit patterns.
uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Hex lets the golden file carry byte strings that are not valid UTF-8 and so could not stand in
// JSON as text. "6162" becomes "ab"; a single digit left at the end is ignored.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The expected vector of a sparse [[index, bits], ...] list.
std::vector<uint32_t> expand(const nlohmann::json& sparse, size_t dim) {
    // Bits of 0 are +0.0, so each index absent from the list must be exactly positive zero in the
    // result. Indices must be below dim, as the write is unchecked.
    std::vector<uint32_t> out(dim, 0);
    for (const auto& pair : sparse) out[pair[0].get<size_t>()] = pair[1].get<uint32_t>();
    return out;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(bitsOf(f));
    return out;
}

}  // namespace

TEST(LocalFeatures, TextVectorsMatchTheGoldenValues) {
    auto g = golden();
    // Keeps the loop below from passing on an empty or shortened list.
    ASSERT_GE(g["clip_text"].size(), 10u);
    for (const auto& c : g["clip_text"]) {
        const std::string text = fromHex(c["hex"]);
        EXPECT_EQ(bitsOf(LocalTextFeatures(text)), expand(c["values"], 512)) << "CLIP text hex " << c["hex"];
    }
    for (const auto& c : g["minilm_text"]) {
        const std::string text = fromHex(c["hex"]);
        EXPECT_EQ(bitsOf(LocalSentenceFeatures(text, 384)), expand(c["values"], 384)) << "MiniLM text hex " << c["hex"];
    }
}

TEST(LocalFeatures, PictureVectorsMatchTheGoldenValues) {
    auto g = golden();
    ASSERT_GE(g["image"].size(), 6u);
    for (const auto& c : g["image"]) {
        auto bytes = platform::ReadFile(kData + c["file"].get<std::string>());
        ASSERT_TRUE(bytes.ok()) << c["file"];
        auto img = image::DecodePNG(*bytes);
        ASSERT_TRUE(img.ok()) << c["file"] << ": " << img.error().message;
        // Pictures store the whole vector as bit patterns, so no expansion is needed here, unlike
        // the sparse text entries.
        EXPECT_EQ(bitsOf(LocalImageFeatures(*img)), c["values"].get<std::vector<uint32_t>>()) << c["file"];
    }
}

TEST(LocalFeatures, GreenBlockAtTheFifthGridRowIsTheUnitVectorAt97) {
    auto bytes = platform::ReadFile(kData + "black_green.png");
    ASSERT_TRUE(bytes.ok());
    auto img = image::DecodePNG(*bytes);
    ASSERT_TRUE(img.ok());
    std::vector<float> expected(512, 0.0f);
    // With a single non-zero component, normalising gives exactly 1, so the floats can be compared
    // without a tolerance.
    expected[97] = 1.0f;
    EXPECT_EQ(LocalImageFeatures(*img), expected);
}

TEST(LocalFeatures, ExamplesOfTheFormulas) {
    // CLIP: "ab" has 1, 1 and 0.5 at 97, 98 and (31*97+98) mod 512 = 33, then normalised.
    std::vector<float> ab(512, 0.0f);
    // The norm is sqrt(1 + 1 + 0.25) = 1.5, giving about 0.667 twice and 0.333 for the pair.
    // Dividing as double and narrowing once fixes the rounding that the exact comparison relies
    // on.
    ab[97] = ab[98] = static_cast<float>(1.0 / 1.5);
    ab[33] = static_cast<float>(0.5 / 1.5);
    EXPECT_EQ(LocalTextFeatures("ab"), ab);
    // Empty text has norm 0; the result stays all zeros and must not become NaN from a division.
    EXPECT_EQ(LocalTextFeatures(""), std::vector<float>(512, 0.0f));
    EXPECT_NE(LocalTextFeatures("AB"), LocalTextFeatures("ab"));  // no case folding

    // MiniLM: 1, 1 and 0.7 at 97, 98 and (37*97+98) mod 384 = 231; "AB" is the same.
    const auto mini = LocalSentenceFeatures("ab", 384);
    for (size_t i = 0; i < mini.size(); ++i) {
        if (i != 97 && i != 98 && i != 231) {
            EXPECT_EQ(mini[i], 0.0f) << i;
        }
    }
    // The weight is 0.7f widened to double, which differs slightly from the double 0.7. The norm
    // is about 1.578, so the letters get about 0.634 and the pair 0.444.
    const double norm = std::sqrt(2.0 + double(0.7f) * double(0.7f));
    EXPECT_EQ(mini[97], static_cast<float>(1.0 / norm));
    EXPECT_EQ(mini[231], static_cast<float>(double(0.7f) / norm));
    EXPECT_EQ(LocalSentenceFeatures("AB", 384), mini);
    EXPECT_EQ(LocalSentenceFeatures("", 384), std::vector<float>(384, 0.0f));
}

TEST(LocalFeatures, EmptyPictureGivesZeros) {
    // Each picture has one side of zero, so neither has pixels to average or a norm to divide by.
    image::Image empty(0, 10);
    EXPECT_EQ(LocalImageFeatures(empty), std::vector<float>(512, 0.0f));
    image::Image flat(10, 0);
    EXPECT_EQ(LocalImageFeatures(flat), std::vector<float>(512, 0.0f));
}

TEST(LocalFeatures, EveryByteOutsideAValidSequenceIsOneReplacement) {
    struct Case {
        std::string bytes;
        std::vector<char32_t> codePoints;
    };
    const char32_t R = 0xFFFD;
    // The first literal is split before "b" because a hex escape takes as many hex digits as
    // follow it: "\x82b" would be read as one escape.
    const Case cases[] = {
        {"a\xe2\x82"
         "b",
         {'a', R, R, 'b'}},                  // truncated three-byte sequence: two bytes, two marks
        {"\xff\xfe", {R, R}},                // never valid
        {"\xed\xa0\x80x", {R, R, R, 'x'}},   // surrogate
        {"\xc0\xaf", {R, R}},                // overlong
        {"\xf4\x90\x80\x80", {R, R, R, R}},  // beyond U+10FFFF
        {"\xc3\xa4\xf0\x9f\x98\x80", {0xE4, 0x1F600}},
        {"x\xe2\x82", {'x', R, R}},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeCodePoints(c.bytes), c.codePoints) << c.bytes;
    // C3 84 is U+00C4 and lowers to U+00E4, so folding works on code points beyond ASCII. The
    // stray FF comes back as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(LowerText("\xc3\x84"
                        "B\xff"),
              "\xc3\xa4"
              "b\xef\xbf\xbd");
}
