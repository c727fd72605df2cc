// Pictures look as the user sees their source: HEIF photos (which ffmpeg
// cannot decode) get thumbnails and hashes, TIFF photos are turned upright,
// and the pictures of HDR videos are tone-mapped instead of washed out.
#include <gtest/gtest.h>

#include "fixture.h"
#include "image/image.h"
#include "support/luma.h"
#include "support/media_fixtures.h"
#include "thumbnailer/phash.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::thumbnailer {
namespace {

using test::Library;

TEST(PictureSources, HEIFAndTIFFPhotosGetUprightThumbnailsAndHashes) {
    const struct {
        const char* name;
        int orientation;
        int width, height;  // of the thumbnail
    } cases[] = {
        {"photo.heic", 1, 480, 360}, {"turned.heic", 6, 480, 640}, {"photo.heif", 1, 480, 360},
        {"photo.tiff", 1, 480, 360}, {"turned.tif", 6, 480, 640},
    };
    Library lib;
    auto t = lib.make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::makePhoto(lib.mediaDir() + "/" + c.name, 640, 480, c.orientation);
        const int64_t id = lib.addMedia("photo", c.name, std::nullopt);
        Status st = t->GenerateSingle(id);
        ASSERT_TRUE(st.ok()) << st.error().message;
        image::Image img = test::decodeJPEGFile(lib.thumbFile(id));
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(img.height, c.height);
        auto hash = ComputePHash(lib.thumbFile(id));
        ASSERT_TRUE(hash.ok());
        EXPECT_EQ(lib.phash(id), *hash);
    }
    // No decoded copy stays behind.
    for (const auto& name : test::listDir(lib.dataDir() + "/thumbs")) EXPECT_EQ(name.find(".ppm"), std::string::npos);
}

// The pictures of one video: its thumbnail, the first tile of its trickplay
// sheet and a frame of its preview clip.
struct Pictures {
    std::pair<double, double> thumb, tile, clip;
    std::string clipFormat;  // pixel format and transfer of the clip
};

Pictures picturesOf(Library& lib, Thumbnailer& t, const std::string& name) {
    const int64_t id = lib.addMedia("video", name, 12.0);
    Pictures p;
    Status st = t.GenerateSingle(id);
    EXPECT_TRUE(st.ok()) << st.error().message;
    p.thumb = test::lumaRange(test::decodeJPEGFile(lib.thumbFile(id)));
    st = t.GenerateSingleTrickplay(id);
    EXPECT_TRUE(st.ok()) << st.error().message;
    p.tile = test::lumaRange(test::decodeJPEGFile(lib.trickFile(id, "jpg")), 160, 90);
    auto clip = t.GeneratePreviewClip(id);
    EXPECT_TRUE(clip.ok()) << clip.error().message;
    p.clipFormat = test::probeStream(lib.previewFile(id), "pix_fmt,color_transfer");
    const std::string frame = lib.dir.file(name + ".jpg");
    EXPECT_TRUE(RealFFmpeg().ExtractFrame(lib.previewFile(id), frame, 1, "iw:ih").ok());
    p.clip = test::lumaRange(test::decodeJPEGFile(frame));
    return p;
}

TEST(PictureSources, HDRVideosLookLikeTheirSDRTwin) {
    Library lib;
    auto t = lib.make();
    // A pattern of gradients and mid tones, whose luma range tells.
    test::makeClip(lib.mediaDir() + "/sdr.mp4", {.seconds = 12,
                                                 .size = "160x120",
                                                 .tone = false,
                                                 .codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
                                                 .pattern = "testsrc2"});
    const Pictures sdr = picturesOf(lib, *t, "sdr.mp4");
    for (const char* transfer : {"smpte2084", "arib-std-b67"}) {
        SCOPED_TRACE(transfer);
        const std::string name = std::string(transfer) + ".mp4";
        test::makeHDRClip(lib.mediaDir() + "/" + name, transfer, 12);
        const Pictures hdr = picturesOf(lib, *t, name);
        // H.264 that a browser plays: 8 bits, BT.709.
        EXPECT_EQ(hdr.clipFormat, "yuv420p,bt709");
        // Shown as SDR the darks come out grey and the whites dull.
        for (const auto& [made, twin] : {std::pair{hdr.thumb, sdr.thumb}, {hdr.tile, sdr.tile}, {hdr.clip, sdr.clip}}) {
            EXPECT_NEAR(made.first, twin.first, 8);
            EXPECT_NEAR(made.second, twin.second, 25);
        }
    }
}

}  // namespace
}  // namespace mavlet::thumbnailer
