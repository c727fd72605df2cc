// GET /api/media/{id}/stream?transcode=1 of a photo a browser cannot show
// (HEIC, HEIF, TIFF): a JPEG of the whole picture, upright.
#include <filesystem>
#include <gtest/gtest.h>

#include "api/stream_fixture.h"
#include "image/image.h"
#include "platform/text.h"
#include "support/media_fixtures.h"

using namespace mavlet;
using namespace std::string_literals;
using api::test::StreamRoutesTest;

namespace {

std::string renderingURL(int64_t id) {
    return strprintf("/api/media/%lld/stream?transcode=1", static_cast<long long>(id));
}

}  // namespace

TEST_F(StreamRoutesTest, PhotosABrowserCannotShowAreRenderedAsUprightJPEG) {
    const struct {
        const char* name;
        int orientation;
        int width, height;  // of the rendering
    } cases[] = {
        {"photo.heic", 1, 64, 48}, {"turned.HEIC", 6, 48, 64}, {"photo.heif", 8, 48, 64},
        {"photo.tiff", 1, 64, 48}, {"turned.tiff", 6, 48, 64}, {"upside.tif", 3, 64, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = media.file(c.name);
        mavlet::test::makePhoto(path, 64, 48, c.orientation);
        const int64_t id = addMedia(c.name, "photo");
        auto r = fetch(renderingURL(id));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
        auto img = image::DecodeJPEG(r.body);
        ASSERT_TRUE(img.ok()) << img.error().message;
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
        // The file itself is still what the plain stream serves.
        EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(id))).body,
                  mavlet::test::readFile(path));
    }
    // No decoded copy stays behind in the data directory.
    for (const auto& entry : std::filesystem::directory_iterator(cfg->DataDir)) {
        EXPECT_NE(entry.path().extension(), ".ppm") << entry.path();
    }
}

TEST_F(StreamRoutesTest, APhotoThatDoesNotDecodeIsAFailure) {
    mavlet::test::writeFile(media.file("broken.heic"),
                            "\0\0\0\x18"
                            "ftypheic\0\0\0\0mif1heic"s);
    mavlet::test::writeFile(media.file("broken.tiff"), "II*\0\x08\0\0\0 this is no picture"s);
    for (const char* name : {"broken.heic", "broken.tiff"}) {
        SCOPED_TRACE(name);
        auto r = fetch(renderingURL(addMedia(name, "photo")));
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(startsWith(r.body, "rendering failed: ")) << r.body;
    }
}
