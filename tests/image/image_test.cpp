// The image codec on its own: a JPEG written and read back keeps its size and
// colour, drawing clips to the window, and bytes that are no picture are refused;
// HEIF photos decode turned as their files say, TIFF orientation tags read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "image/image.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"

namespace mavlet::image {
namespace {

TEST(ImageCodec, JPEGRoundTripKeepsSizeAndColour) {
    test::TempDir dir;
    Image red(24, 16);
    for (int y = 0; y < red.height; ++y) {
        for (int x = 0; x < red.width; ++x) red.row(y)[x * 3] = 200;
    }
    const std::string path = dir.file("red.jpg");
    ASSERT_TRUE(WriteJPEGFile(red, path, 90, 0644).ok());
    auto bytes = platform::ReadFile(path);
    ASSERT_TRUE(bytes.ok());
    auto back = DecodeJPEG(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->width, 24);
    EXPECT_EQ(back->height, 16);
    EXPECT_NEAR(back->row(8)[12 * 3], 200, 8);
    EXPECT_NEAR(back->row(8)[12 * 3 + 1], 0, 8);
}

TEST(ImageCodec, DrawIntoCutsOffOutsideTheWindow) {
    Image dst(4, 4);
    Image src(3, 3);
    for (auto& byte : src.rgb) byte = 255;
    DrawInto(dst, src, 2, 2, 2, 2);
    EXPECT_EQ(dst.row(2)[2 * 3], 255);
    EXPECT_EQ(dst.row(3)[3 * 3], 255);
    EXPECT_EQ(dst.row(1)[1 * 3], 0);
    EXPECT_EQ(dst.row(2)[1 * 3], 0);
}

TEST(ImageCodec, RefusesBytesThatAreNoPicture) {
    for (const std::string& bytes : {std::string(), std::string("not a picture"), std::string("\xff\xd8\xff", 3),
                                     std::string("\x89PNG\r\n\x1a\n", 8)}) {
        EXPECT_FALSE(DecodeJPEG(bytes).ok());
        EXPECT_FALSE(DecodePNG(bytes).ok());
    }
}

bool reddish(const Image& img, int x, int y) {
    const uint8_t* p = img.row(y) + static_cast<size_t>(x) * 3;
    return p[0] > 170 && p[1] < 90 && p[2] < 90;
}

TEST(HEIF, DecodesTurnedAsTheFileSays) {
    test::TempDir dir;
    // Stored 64x48 with the red quadrant at the top left.
    const struct {
        int orientation, width, height;
        int redX, redY;  // the red quadrant's centre once turned
    } cases[] = {
        {1, 64, 48, 16, 12},
        {3, 64, 48, 48, 36},  // 180 degrees
        {6, 48, 64, 36, 16},  // 90 degrees clockwise
        {8, 48, 64, 12, 48},  // 90 degrees counter-clockwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string path = dir.file(strprintf("o%d.heic", c.orientation));
        test::makeHEIF(path, 64, 48, c.orientation);
        auto bytes = platform::ReadFile(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_TRUE(LooksLikeHEIF(*bytes));
        auto img = DecodeHEIF(*bytes);
        ASSERT_TRUE(img.ok()) << img.error().message;
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
        EXPECT_TRUE(reddish(*img, c.redX, c.redY));
        EXPECT_FALSE(reddish(*img, c.width - 1 - c.redX, c.height - 1 - c.redY));
    }
}

TEST(HEIF, OtherFilesAreNoHEIF) {
    test::TempDir dir;
    test::makeClip(dir.file("clip.mp4"), 1);
    test::makeImage(dir.file("photo.jpg"));
    for (const char* name : {"clip.mp4", "photo.jpg"}) {
        SCOPED_TRACE(name);
        auto bytes = platform::ReadFile(dir.file(name));
        ASSERT_TRUE(bytes.ok());
        EXPECT_FALSE(LooksLikeHEIF(*bytes));
        EXPECT_FALSE(DecodeHEIF(*bytes).ok());
    }
    EXPECT_FALSE(LooksLikeHEIF(""));
    EXPECT_FALSE(DecodeHEIF("not a picture").ok());
}

int orientationOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int orientation = TIFFOrientation(fd);
    if (fd >= 0) ::close(fd);
    return orientation;
}

TEST(TIFF, OrientationTagAsWritten) {
    test::TempDir dir;
    const std::string plain = dir.file("plain.tiff");
    test::makeImage(plain);
    EXPECT_EQ(orientationOf(plain), 1);
    for (int orientation : {1, 3, 5, 6, 8}) {
        SCOPED_TRACE(orientation);
        const std::string path = dir.file(strprintf("o%d.tiff", orientation));
        test::makeImage(path);
        test::setEXIFOrientation(path, orientation);
        EXPECT_EQ(orientationOf(path), orientation);
    }
    // Only a TIFF says anything here.
    const std::string jpeg = dir.file("turned.jpg");
    test::makeImage(jpeg);
    test::setEXIFOrientation(jpeg, 6);
    EXPECT_EQ(orientationOf(jpeg), 1);
    EXPECT_EQ(orientationOf(dir.file("missing.tiff")), 1);
}

TEST(PPM, HoldsTheHeaderAndEveryPixel) {
    test::TempDir dir;
    Image img(5, 3);
    img.row(2)[4 * 3 + 2] = 77;
    ASSERT_TRUE(WritePPMFile(img, dir.file("a.ppm"), 0600).ok());
    const std::string bytes = test::readFile(dir.file("a.ppm"));
    const std::string header = "P6\n5 3\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 5 * 3 * 3);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 77);
    EXPECT_FALSE(WritePPMFile(img, dir.file("no/such/folder.ppm"), 0600).ok());
}

}  // namespace
}  // namespace mavlet::image
