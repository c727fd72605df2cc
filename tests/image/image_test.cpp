// The image codec on its own: a JPEG written and read back keeps its size and
// colour, drawing clips to the window, and bytes that are no picture are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image/image.h"
#include "platform/files.h"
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

}  // namespace
}  // namespace mavlet::image
