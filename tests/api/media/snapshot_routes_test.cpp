/*
 * Exercises the HTTP routes that take a picture from a media item: looking at a frame, choosing
 * one as the cover, resetting the cover and uploading one. The tests share one fixture, which puts
 * a three second clip on disk and in the database; each test sends requests for it or for media it
 * adds itself. Success is judged in up to three places that have to agree: the reply, the cover
 * file named after the media id, and the thumb_path column. Refusals are checked against a planted
 * cover that must survive them. The last test runs the same routes while the clip's path is being
 * swapped for a link.
 */
#include <gtest/gtest.h>

#include "api/media/snapshot.h"
#include "api/fileops_fixture.h"
#include "image/image.h"
#include "platform/text.h"
#include "support/link_swapper.h"
#include "support/luma.h"
#include "support/media_fixtures.h"

using namespace mavlet;
using api::test::FileopsTest;

namespace {

class SnapshotTest : public FileopsTest {
protected:
    void SetUp() override {
        FileopsTest::SetUp();
        // The file really lasts 3 seconds and its row says 3.0, so the times the tests ask for,
        // such as 0.2, 1.5 or 2.5, lie inside the clip and 60 lies past its end.
        mavlet::test::makeClip(media.file("clip.mp4"), 3);
        clip = addMedia({.path = "clip.mp4", .duration = 3.0});
    }
    // The full path of a cover in the thumbnail folder. The database and the replies hold just the
    // bare file name that coverName gives, so the two must keep the same "<id>.jpg" form: id 7 is
    // "7.jpg" in both.
    std::string cover(int64_t id) const { return cfg->ThumbDir() + "/" + std::to_string(id) + ".jpg"; }
    std::string coverName(int64_t id) const { return std::to_string(id) + ".jpg"; }
    // Only the covers themselves lie in the folder: no temporary file stays.
    void expectOnlyCovers() {
        // Looks for "tmp" anywhere in each name, so a leftover is found whatever its prefix or
        // ending, as long as its name carries those letters. The offending name is printed on
        // failure.
        for (const auto& name : listFolder(cfg->ThumbDir())) EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
    }
    int64_t clip = 0;
};

// rfind with position 0 can match at the start alone, which makes this a prefix test without a
// scan of the whole string. Input shorter than three bytes, an empty string included, is simply no
// JPEG.
bool isJPEG(const std::string& bytes) { return bytes.rfind("\xFF\xD8\xFF", 0) == 0; }

}  // namespace

TEST_F(SnapshotTest, FrameIsAJPEGOfTheVideo640Wide) {
    // Each target is itself the format string for strprintf, so it must hold exactly one %d. The
    // three cover no time at all, a time in seconds and a time written as hours, minutes and
    // seconds.
    for (const std::string target :
         {"/api/media/%d/frame", "/api/media/%d/frame?t=2.5", "/api/media/%d/frame?t=00:00:01"}) {
        auto r = get(strprintf(target.c_str(), static_cast<int>(clip)));
        ASSERT_EQ(r.status, 200) << target << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        ASSERT_TRUE(isJPEG(r.body)) << target;
        // videoWidth measures a file, not bytes in memory, so the reply is first written to the
        // test's own folder, away from the media and the covers.
        mavlet::test::writeFile(dir.file("frame.jpg"), r.body);
        EXPECT_EQ(videoWidth(dir.file("frame.jpg")), 640) << target;
    }
}

TEST_F(SnapshotTest, FrameFailuresAnswerPlainErrors) {
    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/api/media/abc/frame", 400, "invalid id\n"},
        {"/api/media/999/frame", 404, "not found\n"},
        {strprintf("/api/media/%d/frame?t=not-a-time", static_cast<int>(clip)), 500, "ffmpeg error\n"},
        {strprintf("/api/media/%d/frame?t=60", static_cast<int>(clip)), 500, "ffmpeg error\n"},  // past the end
    };
    // EXPECT instead of ASSERT lets the remaining cases run after one fails, and the printed
    // target tells which one it was.
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST_F(SnapshotTest, ChosenFrameBecomesTheCoverOptionallyCropped) {
    // The third crop has a width of 0. It is expected to succeed like the others and to give a
    // cover of the same width, so an empty crop must not reach the client as an error.
    for (const std::string body :
         {"{\"timestamp\":0.2}", "{\"timestamp\":1.5,\"crop\":{\"w\":32,\"h\":24,\"x\":8,\"y\":4}}",
          "{\"timestamp\":1,\"crop\":{\"w\":0,\"h\":24,\"x\":8,\"y\":4}}"}) {
        // Puts the row back before each round. Without this the second and third bodies would find
        // the path and time left by the first, and the checks below would pass even if nothing
        // were written.
        exec("UPDATE media SET thumb_path = NULL, updated_at = '2000-01-01T00:00:00Z'");
        auto r = post(strprintf("/api/media/%d/snapshot", static_cast<int>(clip)), body);
        ASSERT_EQ(r.status, 200) << body << ": " << r.body;
        EXPECT_EQ(r.body, "{\"status\":\"snapshot_set\",\"thumb_path\":\"" + coverName(clip) + "\"}\n");
        EXPECT_TRUE(isJPEG(mavlet::test::readFile(cover(clip))));
        // A cover is 480 wide whatever the crop: the 32 pixel wide cut of the second body is
        // scaled up to the same width as a full frame.
        EXPECT_EQ(videoWidth(cover(clip)), 480) << body;
        EXPECT_EQ(queryText("SELECT thumb_path FROM media WHERE id = " + std::to_string(clip)), coverName(clip));
        EXPECT_NE(queryText("SELECT updated_at FROM media WHERE id = " + std::to_string(clip)), "2000-01-01T00:00:00Z");
    }
    expectOnlyCovers();
}

TEST_F(SnapshotTest, ChosenFrameRefusesBadRequestsAndKeepsTheCoverOnFailure) {
    // Plain text stands in for a cover, so that any write to the file, even of a proper picture,
    // shows when it is compared at the end.
    mavlet::test::writeFile(cover(clip), "old cover");
    const std::string target = strprintf("/api/media/%d/snapshot", static_cast<int>(clip));
    const struct {
        std::string target, body;
        int status;
        std::string reply;  // prefix
    } cases[] = {
        {target, "not json", 400, "invalid json\n"},
        {target, "{\"timestamp\":\"1\"}", 400, "invalid json\n"},
        {target, "{\"timestamp\":1,\"crop\":[1,2]}", 400, "invalid json\n"},
        {target, "{\"timestamp\":1,\"crop\":{\"w\":\"wide\"}}", 400, "invalid json\n"},
        {"/api/media/x/snapshot", "{\"timestamp\":1}", 400, "invalid id\n"},
        {"/api/media/999/snapshot", "{\"timestamp\":1}", 404, "not found\n"},
        // Beyond the end ffmpeg writes nothing: a failure, not an empty cover.
        {target, "{\"timestamp\":60}", 500, "ffmpeg error: "},
    };
    for (const auto& c : cases) {
        auto r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Compares the start of the reply alone, because what follows "ffmpeg error: " is ffmpeg's
        // own text. For the other cases the listed text is the entire expected message, though
        // extra text behind it would not be noticed here.
        EXPECT_EQ(r.body.rfind(c.reply, 0), 0u) << c.body << ": " << r.body;
    }
    EXPECT_EQ(mavlet::test::readFile(cover(clip)), "old cover");
    expectOnlyCovers();
}

TEST_F(SnapshotTest, ResetTakesTheDefaultFrame) {
    // No cover exists yet at this point, so the file measured below must come from this request.
    auto r = call("DELETE", strprintf("/api/media/%d/snapshot", static_cast<int>(clip)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"reset\",\"thumb_path\":\"" + coverName(clip) + "\"}\n");
    EXPECT_EQ(videoWidth(cover(clip)), 480);
    EXPECT_EQ(queryText("SELECT thumb_path FROM media WHERE id = " + std::to_string(clip)), coverName(clip));

    // A second row for the same file, this time without a duration. The file could be read, so the
    // 404 comes from what the row says, and it differs from the photo case below, where a missing
    // duration is accepted.
    const int64_t noDuration = addMedia({.path = "clip.mp4"});
    EXPECT_EQ(call("DELETE", strprintf("/api/media/%d/snapshot", static_cast<int>(noDuration))).status, 404);
    EXPECT_EQ(call("DELETE", "/api/media/999/snapshot").status, 404);
    expectOnlyCovers();
}

// A photo has one frame and a duration of 0 (or none): the reset takes that
// frame instead of seeking past it.
TEST_F(SnapshotTest, ResetOfAPhotoTakesItsOnlyFrame) {
    // The sizes lie on both sides of the cover width: 800 and 640 are scaled down to 480, while 64
    // is scaled up to it. Both ways of having no length, 0.0 and no value, appear.
    const struct {
        const char* name;
        std::optional<double> duration;
        int width, height;
    } cases[] = {
        {"still.png", 0.0, 800, 600},
        {"still.jpg", std::nullopt, 640, 480},
        {"small.png", 0.0, 64, 48},
    };
    for (const auto& c : cases) {
        mavlet::test::makeImage(media.file(c.name), c.width, c.height);
        const int64_t id = addMedia({.path = c.name, .type = "photo", .duration = c.duration});
        // The old text makes the JPEG check below meaningful: it passes only once the reset has
        // really replaced the file.
        mavlet::test::writeFile(cover(id), "old cover");
        auto r = call("DELETE", strprintf("/api/media/%d/snapshot", static_cast<int>(id)));
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, "{\"status\":\"reset\",\"thumb_path\":\"" + coverName(id) + "\"}\n");
        EXPECT_TRUE(isJPEG(mavlet::test::readFile(cover(id)))) << c.name;
        EXPECT_EQ(videoWidth(cover(id)), 480) << c.name;
        EXPECT_EQ(queryText("SELECT thumb_path FROM media WHERE id = " + std::to_string(id)), coverName(id));
    }
    expectOnlyCovers();
}

TEST_F(SnapshotTest, ResetOfAHEIFPhotoTakesItsPictureUpright) {
    // The picture is made as 640x480 but has to come out as 480 wide and 640 high. Had the turn
    // been ignored, a 480 wide cover would be 360 high, so the height is what tells the two apart.
    mavlet::test::makeHEIF(media.file("turned.heic"), 640, 480, 6);
    const int64_t id = addMedia({.path = "turned.heic", .type = "photo"});
    auto r = call("DELETE", strprintf("/api/media/%d/snapshot", static_cast<int>(id)));
    ASSERT_EQ(r.status, 200) << r.body;
    auto img = image::DecodeJPEG(mavlet::test::readFile(cover(id)));
    ASSERT_TRUE(img.ok()) << img.error().message;
    EXPECT_EQ(img->width, 480);
    EXPECT_EQ(img->height, 640);
    expectOnlyCovers();
}

// Each way of taking a video's frame as a picture: as SDR the frames of an
// HDR video would come out grey in the darks and dull in the lights.
TEST_F(SnapshotTest, FramesOfHDRVideosLookLikeTheirSDRTwin) {
    mavlet::test::makeClip(media.file("sdr.mp4"), {.seconds = 3,
                                                   .size = "160x120",
                                                   .tone = false,
                                                   .codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
                                                   .pattern = "testsrc2"});
    mavlet::test::makeHDRClip(media.file("pq.mp4"), "smpte2084", 3);
    mavlet::test::makeHDRClip(media.file("hlg.mp4"), "arib-std-b67", 3);
    // Returns three brightness pairs for one video, in a fixed order: the frame route, the chosen
    // cover and the reset cover. The comparison further down pairs them by index, so the order
    // must be the same for each video.
    const auto pictures = [&](const char* name) {
        const int64_t id = addMedia({.path = name, .duration = 3.0});
        const std::string path = strprintf("/api/media/%d/", static_cast<int>(id));
        std::vector<std::pair<double, double>> ranges;
        auto frame = get(path + "frame?t=1");
        EXPECT_EQ(frame.status, 200) << frame.body;
        EXPECT_EQ(post(path + "snapshot", "{\"timestamp\":1}").status, 200);
        // The chosen cover is read into memory before the DELETE, because the reset writes to the
        // same file. Read later, the second and third shots would be the same picture.
        std::vector<std::string> shots = {frame.body, mavlet::test::readFile(cover(id))};
        EXPECT_EQ(call("DELETE", path + "snapshot").status, 200);
        shots.push_back(mavlet::test::readFile(cover(id)));
        for (const std::string& shot : shots) {
            auto img = image::DecodeJPEG(shot);
            EXPECT_TRUE(img.ok()) << name;
            // A picture that fails to decode still adds a pair of zeros. That keeps three entries
            // per video, so the indexing below stays in range, and the failure is already recorded
            // by the line above.
            ranges.push_back(img ? mavlet::test::lumaRange(*img) : std::pair{0.0, 0.0});
        }
        return ranges;
    };
    const auto sdr = pictures("sdr.mp4");
    for (const char* name : {"pq.mp4", "hlg.mp4"}) {
        SCOPED_TRACE(name);
        const auto hdr = pictures(name);
        for (size_t i = 0; i < sdr.size(); ++i) {
            // The first value may differ by 8 and the second by 25. With 20 and 230 from the SDR
            // clip, for example, an HDR frame passes with 12 to 28 and 205 to 255.
            EXPECT_NEAR(hdr[i].first, sdr[i].first, 8) << i;
            EXPECT_NEAR(hdr[i].second, sdr[i].second, 25) << i;
        }
    }
    expectOnlyCovers();
}

TEST_F(SnapshotTest, UploadStoresJPEGAndPNGByteForByte) {
    for (const char* name : {"up.jpg", "up.png"}) {
        mavlet::test::makeImage(dir.file(name));
        const std::string bytes = mavlet::test::readFile(dir.file(name));
        std::string type;
        // multipartBody also fills type, which postMultipart needs to send along with the body, so
        // the body has to be built before the request.
        const std::string body = multipartBody("image", name, bytes, type);
        auto r = postMultipart(strprintf("/api/media/%d/snapshot-upload", static_cast<int>(clip)), body, type);
        ASSERT_EQ(r.status, 200) << name << ": " << r.body;
        EXPECT_EQ(r.body, "{\"status\":\"snapshot_set\",\"thumb_path\":\"" + coverName(clip) + "\"}\n");
        // The PNG is kept as it is under the ".jpg" name: an upload is neither converted nor
        // scaled, unlike the covers that are taken from a video.
        EXPECT_EQ(mavlet::test::readFile(cover(clip)), bytes) << name;
    }
    EXPECT_EQ(queryText("SELECT thumb_path FROM media WHERE id = " + std::to_string(clip)), coverName(clip));
    expectOnlyCovers();
}

TEST_F(SnapshotTest, UploadRefusesWhatIsNoCoverPicture) {
    mavlet::test::writeFile(cover(clip), "old cover");
    mavlet::test::makeImage(dir.file("ok.png"));
    const std::string png = mavlet::test::readFile(dir.file("ok.png"));
    const std::string target = strprintf("/api/media/%d/snapshot-upload", static_cast<int>(clip));
    std::string type;
    // The text is sent under the name a.jpg, so the refusal has to come from its bytes and not
    // from its name. The oversize body starts like a JPEG and is 3 bytes over the limit (3 +
    // kMaxCoverUploadBytes), so its size is what gets it refused. All cases are later sent with
    // the one type left by the last multipartBody call.
    const struct {
        std::string what, target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"text", target, multipartBody("image", "a.jpg", "just some text", type), 415, "image must be JPEG or PNG\n"},
        {"other field", target, multipartBody("picture", "a.png", png, type), 400, "image required\n"},
        {"oversize", target,
         multipartBody("image", "big.jpg", std::string("\xFF\xD8\xFF", 3) + std::string(api::kMaxCoverUploadBytes, 'x'),
                       type),
         413, "image too large\n"},
        {"no such media", "/api/media/999/snapshot-upload", multipartBody("image", "a.png", png, type), 404,
         "not found\n"},
        {"invalid id", "/api/media/x/snapshot-upload", multipartBody("image", "a.png", png, type), 400, "invalid id\n"},
    };
    for (const auto& c : cases) {
        auto r = postMultipart(c.target, c.body, type);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.reply) << c.what;
    }
    // A request that is no form at all gets the same answer as a form without the image field.
    auto notForm = post(target, "{\"image\":\"x\"}");
    EXPECT_EQ(notForm.status, 400);
    EXPECT_EQ(notForm.body, "image required\n");
    EXPECT_EQ(mavlet::test::readFile(cover(clip)), "old cover");
}

// The video's path keeps flipping to a link to a video outside the media
// root: each frame and cover comes from the user's video or is refused,
// never from the outside one (its frames have another shape).
TEST_F(SnapshotTest, FramesNeverComeFromALinkSwappedIn) {
    // Three kinds of request take turns, so 45 rounds give 15 of each.
    constexpr int kRounds = 45;
    mavlet::test::TempDir elsewhere;
    // At 96x32 the outside video is three times as wide as it is high. Scaled to the widths used
    // here it would give heights of about 213 and 160, not the 480 and 360 expected below, so a
    // picture's size shows which video it came from.
    mavlet::test::makeClip(elsewhere.file("outside.mp4"),
                           mavlet::test::ClipSpec{.seconds = 3, .size = "96x32", .tone = false});
    const std::string outsideBytes = mavlet::test::readFile(elsewhere.file("outside.mp4"));
    const std::string snapshot = strprintf("/api/media/%d/snapshot", static_cast<int>(clip));
    int made = 0;
    {
        // The swapper lives in its own block, so it is gone before the final checks read the
        // outside file and the folders.
        mavlet::test::LinkSwapper swapper(media.file("clip.mp4"), elsewhere.file("outside.mp4"));
        for (int i = 0; i < kRounds; ++i) {
            const int kind = i % 3;  // a chosen frame, the default frame, a frame to look at
            const api::test::Response r = kind == 0   ? post(snapshot, "{\"timestamp\":1}")
                                          : kind == 1 ? call("DELETE", snapshot)
                                                      : get(strprintf("/api/media/%d/frame", static_cast<int>(clip)));
            if (r.status != 200) {
                EXPECT_EQ(r.status, 404) << r.body;  // the name led out when it was looked up
                continue;
            }
            ++made;
            const std::string image = kind == 2 ? dir.file("frame.jpg") : cover(clip);
            if (kind == 2) mavlet::test::writeFile(image, r.body);
            // Covers are 480 wide and looked-at frames 640 wide. The user's clip has a 4:3 shape,
            // hence 480x360 and 640x480.
            EXPECT_EQ(probe(image).Resolution, kind == 2 ? "640x480" : "480x360") << i;
        }
        // Requires more swaps than requests, since a swapper that hardly ran would let the test
        // pass without having tried anything.
        EXPECT_GT(swapper.stop(), kRounds);
    }
    // If each request had been refused, the loop would have checked no picture at all, so at least
    // one has to succeed.
    EXPECT_GT(made, 0);
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("outside.mp4")), outsideBytes);
    // Neither a changed file nor a new one may appear beside the outside video, which would mean
    // that a route wrote through the link.
    EXPECT_EQ(listFolder(elsewhere.path()), std::vector<std::string>{"outside.mp4"});
    expectOnlyCovers();
}
