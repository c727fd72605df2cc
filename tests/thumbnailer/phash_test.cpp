#include "thumbnailer/phash.h"

#include <climits>
#include <cmath>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/testsupport.h"
#include "image/image.h"

namespace mavlet::thumbnailer {
namespace {

std::string dataFile(const std::string& name) { return mavlet::test::SourceDir() + "/tests/thumbnailer/data/" + name; }

// Expected hashes of the pictures in data/, computed independently by
// phash_golden.py (pure Python: its own PNG encoder and its own DCT, from the
// written definition of the hash). To regenerate after changing a picture:
//   python3 tests/thumbnailer/phash_golden.py
// and paste its output here.
struct Golden {
    const char* file;
    int64_t hash;
};
const Golden kGolden[] = {
    {"phash_black.png", 0LL},
    {"phash_gradient.png", -9067900958478848202LL},
    {"phash_gradient_interlaced.png", -9067900958478848202LL},
    {"phash_checker.png", -3016723856638159454LL},
    {"phash_checker_fine.png", -9151594959999139585LL},
    {"phash_alpha.png", -8235494745201530198LL},
    {"phash_gray_alpha.png", -6163917571639716011LL},
    {"phash_palette.png", -9040225653283968259LL},
    {"phash_gray16.png", -9210152210222299776LL},
    {"phash_rgb16.png", -6172328248693894360LL},
    {"phash_tiny.png", -3828018867148434976LL},
};

TEST(PHash, MatchesIndependentlyComputedValues) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.file);
        auto h = ComputePHash(dataFile(g.file));
        ASSERT_TRUE(h.ok()) << h.error().message;
        EXPECT_EQ(*h, g.hash);
    }
}

TEST(PHash, OrdinaryPicturesSetTheTopBitAndBlackGivesZero) {
    // The DC term of a picture with any brightness lies far above the AC
    // median: bit 63 is set and the stored number is negative.
    image::Image grey(40, 30);
    std::fill(grey.rgb.begin(), grey.rgb.end(), 90);
    for (int x = 0; x < 20; ++x) grey.row(3)[x * 3] = 250;
    EXPECT_LT(PHashOf(grey), 0);
    EXPECT_EQ(PHashOf(image::Image(17, 9)), 0);
}

TEST(PHash, ExtensionDecidesTheDecoder) {
    test::TempDir dir;
    auto png = platform::ReadFile(dataFile("phash_gradient.png"));
    ASSERT_TRUE(png.ok());
    struct Case {
        const char* name;
        bool ok;
    };
    // A PNG stored under a thumbnail name is not decoded: ".jpg" means JPEG.
    for (const Case& c :
         {Case{"x.jpg", false}, Case{"x.JPEG", false}, Case{"x.png", true}, Case{"x.bin", true}, Case{"noext", true}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        test::writeFile(path, *png);
        auto h = ComputePHash(path);
        EXPECT_EQ(h.ok(), c.ok);
        if (h.ok()) {
            EXPECT_EQ(*h, -9067900958478848202LL);
        } else {
            EXPECT_EQ(h.error().message.rfind("phash: decode " + path + ": ", 0), 0u) << h.error().message;
        }
    }
    auto missing = ComputePHash(dir.file("none.jpg"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("phash: open " + dir.file("none.jpg") + ": ", 0), 0u);

    test::writeFile(dir.file("junk.png"), "not a picture");
    EXPECT_FALSE(ComputePHash(dir.file("junk.png")).ok());
}

TEST(PHash, JPEGThumbnailsHashLikeTheirPixels) {
    // A JPEG that is one flat colour decodes to that colour (within the
    // codec's rounding), so its hash equals that of the flat picture.
    test::TempDir dir;
    image::Image flat(48, 32);
    std::fill(flat.rgb.begin(), flat.rgb.end(), 0);
    ASSERT_TRUE(image::WriteJPEGFile(flat, dir.file("flat.jpg"), 90, 0644).ok());
    auto h = ComputePHash(dir.file("flat.jpg"));
    ASSERT_TRUE(h.ok()) << h.error().message;
    EXPECT_EQ(*h, 0);
}

TEST(PHash, HammingDistance) {
    const int64_t a = -9067900958478848202LL;
    struct Case {
        int64_t x, y;
        int want;
    };
    for (const Case& c : {Case{a, a, 0}, Case{a, ~a, 64}, Case{0, 1, 1}, Case{0, INT64_MIN, 1}, Case{0, -1, 64},
                          Case{0b1011, 0b0110, 3}}) {
        EXPECT_EQ(HammingDistance(c.x, c.y), c.want) << c.x << " " << c.y;
    }
}

TEST(PHash, MedianOf) {
    EXPECT_EQ(medianOf({}), 0);
    EXPECT_EQ(medianOf({3, 1, 2}), 2);
    EXPECT_EQ(medianOf({4, 1, 3, 2}), 2.5);
    std::vector<double> ac;
    for (int i = 63; i >= 1; --i) ac.push_back(i);
    EXPECT_EQ(medianOf(ac), 32);  // the 32nd smallest of 63
}

TEST(PHash, DCTOfAConstantIsItsDCTermOnly) {
    Gray32 in;
    in.fill(100);
    Gray32 out = dct2D(in);
    // Orthonormal: DC = 32 * value.
    EXPECT_NEAR(out[0], 3200, 1e-9);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_NEAR(out[i], 0, 1e-9) << i;
}

TEST(PHash, ResizeSamplesBilinearly) {
    // A 64-wide picture whose columns alternate 0 and 200: each output sample
    // sits exactly between two columns and reads their mean.
    image::Image img(64, 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) std::fill_n(img.row(y) + x * 3, 3, x % 2 ? 200 : 0);
    }
    Gray32 g = resizeToGray32(img);
    for (double v : g) EXPECT_NEAR(v, 100, 1e-9);
    EXPECT_NEAR(luminance(img, 1, 0), 200, 1e-9);
}

}  // namespace
}  // namespace mavlet::thumbnailer
