// Person portraits made with real ffmpeg from generated videos, their
// geometry checked with ffprobe and by sampling the decoded pixels; uploads
// stored byte for byte; the reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/library/person_images.h"
#include "api/persons_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/media_fixtures.h"

namespace mavlet::api::test {
namespace {

struct RGB {
    int r, g, b;
};
const RGB kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

std::string run(std::vector<std::string> argv) {
    auto r = platform::RunProcess({.argv = argv, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.ok() && r->success()) << argv[0] << ": " << (r ? r->describe() : r.error().message);
    return r ? r->out : "";
}

void makeVideo(const std::vector<std::string>& inputs, const std::string& filter, const std::string& out) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (const auto& in : inputs) argv.insert(argv.end(), {"-f", "lavfi", "-i", in});
    argv.insert(argv.end(),
                {"-filter_complex", filter, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out});
    run(argv);
}

std::string colour(const char* c, int w, int h, double d) {
    return strprintf("color=c=%s:s=%dx%d:r=10:d=%g", c, w, h, d);
}

// A decoded picture.
struct Picture {
    int width = 0, height = 0;
    std::string rgb;
    RGB at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

Picture decode(const std::string& path) {
    Picture p;
    std::string size = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                            "-of", "csv=p=0:s=x", path});
    if (std::sscanf(size.c_str(), "%dx%d", &p.width, &p.height) != 2) ADD_FAILURE() << "ffprobe: " << size;
    p.rgb = run({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(p.rgb.size(), static_cast<size_t>(p.width) * p.height * 3) << path;
    return p;
}

bool near(RGB a, RGB b) { return std::abs(a.r - b.r) < 60 && std::abs(a.g - b.g) < 60 && std::abs(a.b - b.b) < 60; }

struct Sample {
    int x, y;
    RGB want;
};

void expectPicture(const std::string& path, int width, int height, const std::vector<Sample>& samples,
                   const std::string& what) {
    Picture p = decode(path);
    EXPECT_EQ(p.width, width) << what;
    EXPECT_EQ(p.height, height) << what;
    if (p.rgb.size() != static_cast<size_t>(p.width) * p.height * 3) return;
    for (const auto& s : samples) {
        RGB got = p.at(s.x, s.y);
        EXPECT_TRUE(near(got, s.want)) << what << " at " << s.x << "," << s.y << ": " << got.r << " " << got.g << " "
                                       << got.b;
    }
}

std::vector<Sample> all(RGB c, int w, int h) {
    return {{20, 20, c}, {w - 20, 20, c}, {20, h - 20, c}, {w - 20, h - 20, c}, {w / 2, h / 2, c}};
}

std::string multipart(const std::string& field, const std::string& data) {
    return "--XyZBoundary\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"face.png\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
           "\r\n--XyZBoundary--\r\n";
}
const std::string kMultipartType = "Content-Type: multipart/form-data; boundary=XyZBoundary";

class PersonImagesTest : public PersonsTest {
protected:
    // The generated sources, made once for all tests.
    static void SetUpTestSuite() {
        sources = std::make_unique<mavlet::test::TempDir>();
        // Four 960x540 quadrants: red, lime / blue, yellow.
        makeVideo({colour("red", 960, 540, 1), colour("0x00FF00", 960, 540, 1), colour("blue", 960, 540, 1),
                   colour("yellow", 960, 540, 1)},
                  "[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack", sources->file("quadrants.mp4"));
        // Vertical bands: red 420, lime 1080, blue 420.
        makeVideo({colour("red", 420, 1080, 1), colour("0x00FF00", 1080, 1080, 1), colour("blue", 420, 1080, 1)},
                  "[0][1][2]hstack=inputs=3", sources->file("bands.mp4"));
        // Red until 0.4 s, lime until 1 s, blue until 2 s.
        makeVideo({colour("red", 320, 240, 0.4), colour("0x00FF00", 320, 240, 0.6), colour("blue", 320, 240, 1)},
                  "[0][1][2]concat=n=3:v=1:a=0", sources->file("timeline.mp4"));
    }
    static void TearDownTestSuite() { sources.reset(); }

    // A media row for a generated source copied under the media root.
    int64_t mediaOf(const std::string& source, std::optional<std::string> thumb = std::nullopt) {
        std::filesystem::copy_file(sources->file(source), mediaRoot() + "/" + source,
                                   std::filesystem::copy_options::overwrite_existing);
        return addMedia({.path = source, .thumb = thumb});
    }
    // A 64x48 thumbnail file in the data folder.
    std::string makeThumb(const std::string& name) {
        mavlet::test::makeImage(thumbDir() + "/" + name);
        return name;
    }
    Response portrait(const std::string& route, int64_t personID, const json& body) {
        return post("/api/persons/" + sid(personID) + "/" + route, body.dump());
    }
    std::string portraitFile(int64_t personID) { return thumbDir() + "/person_" + sid(personID) + ".jpg"; }
    std::string updatedReply(const std::string& name) {
        return R"({"profile_image_path":")" + name + R"(","status":"updated"})" + "\n";
    }
    json storedPortrait(int64_t personID) { return getJSON("/api/persons/" + sid(personID))["profile_image_path"]; }

    static std::unique_ptr<mavlet::test::TempDir> sources;
};
std::unique_ptr<mavlet::test::TempDir> PersonImagesTest::sources;

TEST(PortraitGeometry, ClampAndNumberForms) {
    struct Case {
        double x, y, zoom;
        double wantX, wantY, wantZoom;
    };
    const Case cases[] = {
        {0.5, 0.5, 2, 0.5, 0.5, 2},    {-0.3, 1.7, 25, 0, 1, 20}, {0, 0, 0, 0, 0, 1},
        {0.2, 0.8, 0.05, 0.2, 0.8, 1}, {1, 0, 0.1, 1, 0, 0.1},    {0.3, 0.3, 20, 0.3, 0.3, 20},
    };
    for (const auto& c : cases) {
        PortraitCrop crop = ClampPortraitCrop(c.x, c.y, c.zoom);
        EXPECT_DOUBLE_EQ(crop.x, c.wantX);
        EXPECT_DOUBLE_EQ(crop.y, c.wantY);
        EXPECT_DOUBLE_EQ(crop.zoom, c.wantZoom);
    }
    const std::pair<double, const char*> numbers[] = {{2.5, "2.5"},       {20, "20"}, {0.333, "0.333"},
                                                      {1e-05, "1e-05"},   {0, "0"},   {1.0 / 3, "0.3333333333333333"},
                                                      {0.0001, "0.0001"}, {1, "1"}};
    for (const auto& [v, want] : numbers) EXPECT_EQ(formatShortest(v), want) << v;
    EXPECT_EQ(MediaPortraitFilter({0.5, 0.25, 2}), "crop=iw/2:ih/2:(iw-iw/2)*0.5:(ih-ih/2)*0.25,scale=480:-2");
    EXPECT_EQ(FramePortraitFilter({0, 1, 2}),
              "crop='min(iw,ih)/2':'min(iw,ih)/2':'(iw-min(iw,ih)/2)*0':'(ih-min(iw,ih)/2)*1',scale=480:480");
    EXPECT_EQ(FramePortraitFilter({0.9, 0.9, 1}),
              "crop='min(iw,ih)':'min(iw,ih)':'(iw-min(iw,ih))*0.5':'(ih-min(iw,ih))*0.5',scale=480:480");
}

TEST_F(PersonImagesTest, MediaItemZoomCropsAWindowOfTheFirstFrame) {
    const int64_t media = mediaOf("quadrants.mp4", makeThumb("q.jpg"));
    const int64_t person = addPerson("Vera");
    struct Case {
        json body;
        int height;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        // 960x540 at (480, 270): a quarter of each quadrant.
        {{{"crop_zoom", 2}, {"crop_x", 0.5}, {"crop_y", 0.5}},
         270,
         {{60, 30, kRed}, {420, 30, kLime}, {60, 240, kBlue}, {420, 240, kYellow}}},
        {{{"crop_zoom", 2}, {"crop_x", 0}, {"crop_y", 0}}, 270, all(kRed, 480, 270)},
        // Zoom 25 acts as 20, crop_x 1.7 as 1: the bottom-right corner.
        {{{"crop_zoom", 25}, {"crop_x", 1.7}, {"crop_y", 1}}, 270, all(kYellow, 480, 270)},
        // crop_x -0.3 acts as 0.
        {{{"crop_zoom", 4}, {"crop_x", -0.3}, {"crop_y", 1}}, 270, all(kBlue, 480, 270)},
    };
    for (const auto& c : cases) {
        json body = c.body;
        body["media_id"] = media;
        Response r = portrait("profile-image", person, body);
        ASSERT_EQ(r.status, 200) << body.dump() << ": " << r.body;
        EXPECT_EQ(r.body, updatedReply("person_" + sid(person) + ".jpg"));
        expectPicture(portraitFile(person), 480, c.height, c.samples, body.dump());
        EXPECT_EQ(storedPortrait(person), "person_" + sid(person) + ".jpg");
    }
    // Only the portrait itself lies in the folder: no temporary files stay.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(thumbDir())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

TEST_F(PersonImagesTest, PhotosAreCroppedAsTheyAreShown) {
    // 640x480 as stored, red at the top left, shown turned a quarter clockwise
    // (480x640): the shown top right is red.
    const std::string heic = mediaRoot() + "/turned.heic";
    mavlet::test::makeHEIF(heic, 640, 480, 6);
    const std::string tiff = mediaRoot() + "/turned.tiff";
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:s=640x480,drawbox=w=320:h=240:c=red:t=fill",
         "-frames:v", "1", tiff});
    mavlet::test::setEXIFOrientation(tiff, 6);
    const int64_t person = addPerson("Xena");
    for (const char* name : {"turned.heic", "turned.tiff"}) {
        SCOPED_TRACE(name);
        const json body = {{"media_id", addMedia({.path = name})}, {"crop_zoom", 2}, {"crop_x", 1}, {"crop_y", 0}};
        Response r = portrait("profile-image", person, body);
        ASSERT_EQ(r.status, 200) << r.body;
        expectPicture(portraitFile(person), 480, 640, all(kRed, 480, 640), name);
    }
    for (const auto& e : std::filesystem::directory_iterator(thumbDir())) {
        EXPECT_NE(e.path().extension(), ".ppm") << e.path();
    }
}

TEST_F(PersonImagesTest, MediaItemWithoutZoomReusesItsThumbnail) {
    const int64_t media = mediaOf("quadrants.mp4", makeThumb("q.jpg"));
    const int64_t person = addPerson("Willi");
    const json bodies[] = {{}, {{"crop_zoom", 0}}, {{"crop_zoom", 0.05}}, {{"crop_zoom", 1}}, {{"crop_zoom", 0.5}}};
    for (json body : bodies) {
        body["media_id"] = media;
        Response r = portrait("profile-image", person, body);
        EXPECT_EQ(r.body, updatedReply("q.jpg")) << body.dump();
        EXPECT_EQ(storedPortrait(person), "q.jpg");
    }
    EXPECT_FALSE(std::filesystem::exists(portraitFile(person)));

    // An item without a thumbnail yet gets an uncropped portrait of its own.
    const int64_t bare = mediaOf("quadrants.mp4");
    Response r = portrait("profile-image", person, {{"media_id", bare}});
    EXPECT_EQ(r.body, updatedReply("person_" + sid(person) + ".jpg"));
    expectPicture(portraitFile(person), 480, 270,
                  {{60, 30, kRed}, {420, 30, kLime}, {60, 240, kBlue}, {420, 240, kYellow}}, "uncropped");
}

TEST_F(PersonImagesTest, MediaItemRequestsThatAreRefused) {
    const int64_t person = addPerson("Xaver");
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"/api/persons/" + sid(person) + "/profile-image", "", 400, "media_id required"},
        {"/api/persons/" + sid(person) + "/profile-image", "{}", 400, "media_id required"},
        {"/api/persons/" + sid(person) + "/profile-image", R"({"media_id":0})", 400, "media_id required"},
        {"/api/persons/" + sid(person) + "/profile-image", R"({"media_id":"1"})", 400, "media_id required"},
        {"/api/persons/" + sid(person) + "/profile-image", R"({"media_id":999})", 404, "media not found"},
        {"/api/persons/" + sid(person) + "/profile-image-frame", R"({"media_id":0})", 400, "media_id required"},
        {"/api/persons/" + sid(person) + "/profile-image-frame", R"({"media_id":999})", 404, "media not found"},
        {"/api/persons/p/profile-image", R"({"media_id":1})", 400, "invalid id"},
        {"/api/persons/p/profile-image-frame", R"({"media_id":1})", 400, "invalid id"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", c.target, c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, errorText(c.reply)) << c.target << " " << c.body;
    }
    EXPECT_TRUE(storedPortrait(person).is_null());
}

TEST_F(PersonImagesTest, MediaItemFallsBackToTheThumbnailWhenTheFileIsGone) {
    const int64_t gone = addMedia({.thumb = makeThumb("g.jpg")});
    const int64_t person = addPerson("Yvonne");
    Response r = portrait("profile-image", person, {{"media_id", gone}, {"crop_zoom", 2}});
    EXPECT_EQ(r.status, 200) << r.body;
    expectPicture(portraitFile(person), 480, 360, {}, "from thumbnail");

    // Neither file nor thumbnail: the ffmpeg failure is reported, nothing changes.
    const int64_t nothing = addMedia();
    const int64_t other = addPerson("Zora");
    Response failed = portrait("profile-image", other, {{"media_id", nothing}, {"crop_zoom", 2}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(startsWith(failed.body, "ffmpeg error: exit status ")) << failed.body;
    EXPECT_NE(failed.body.find(" \u2014 "), std::string::npos);
    EXPECT_TRUE(storedPortrait(other).is_null());
    EXPECT_FALSE(std::filesystem::exists(portraitFile(other)));
}

TEST_F(PersonImagesTest, FramePortraitIsASquareOfTheChosenPart) {
    const int64_t bands = mediaOf("bands.mp4");
    const int64_t quadrants = mediaOf("quadrants.mp4");
    const int64_t person = addPerson("Anton");
    struct Case {
        int64_t media;
        json crop;
        RGB everywhere;
    };
    const Case cases[] = {
        // Zoom 1: the centred 1080 square at (420, 0); crop_x and crop_y play no part.
        {bands, json::object(), kLime},
        {bands, {{"crop_x", 0}, {"crop_y", 0}, {"crop_zoom", 1}}, kLime},
        // Zoom 2 at (0, 1): the 540 square at (0, 540).
        {quadrants, {{"crop_x", 0}, {"crop_y", 1}, {"crop_zoom", 2}}, kBlue},
        {quadrants, {{"crop_x", 1}, {"crop_y", 0}, {"crop_zoom", 2}}, kLime},
    };
    for (const auto& c : cases) {
        json body = c.crop;
        body["media_id"] = c.media;
        Response r = portrait("profile-image-frame", person, body);
        ASSERT_EQ(r.status, 200) << body.dump() << ": " << r.body;
        EXPECT_EQ(r.body, updatedReply("person_" + sid(person) + ".jpg"));
        expectPicture(portraitFile(person), 480, 480, all(c.everywhere, 480, 480), body.dump());
    }
    EXPECT_EQ(storedPortrait(person), "person_" + sid(person) + ".jpg");
}

TEST_F(PersonImagesTest, FramePortraitSeeksToTheTimestampButNotBeforeHalfASecond) {
    const int64_t media = mediaOf("timeline.mp4");
    const int64_t person = addPerson("Berta");
    struct Case {
        json timestamp;
        RGB want;
    };
    const Case cases[] = {{0, kLime}, {-2, kLime}, {0.2, kLime}, {nullptr, kLime}, {1.5, kBlue}};
    for (const auto& c : cases) {
        Response r = portrait("profile-image-frame", person, {{"media_id", media}, {"timestamp", c.timestamp}});
        ASSERT_EQ(r.status, 200) << c.timestamp.dump() << ": " << r.body;
        expectPicture(portraitFile(person), 480, 480, all(c.want, 480, 480), "ts " + c.timestamp.dump());
    }
    // Beyond the end ffmpeg writes no picture: a failure, the last portrait stays.
    const std::string before = mavlet::test::readFile(portraitFile(person));
    Response late = portrait("profile-image-frame", person, {{"media_id", media}, {"timestamp", 12.34}});
    EXPECT_EQ(late.status, 500);
    EXPECT_TRUE(startsWith(late.body, "ffmpeg error: ")) << late.body;
    EXPECT_EQ(mavlet::test::readFile(portraitFile(person)), before);
}

TEST_F(PersonImagesTest, FramePortraitOfAMissingFileCropsTheThumbnailWithoutSeeking) {
    const int64_t gone = addMedia({.thumb = makeThumb("still.jpg")});
    const int64_t person = addPerson("Carl");
    // A seek on a single picture would yield nothing; the thumbnail is used as it is.
    Response r = portrait("profile-image-frame", person, {{"media_id", gone}, {"timestamp", 5}});
    EXPECT_EQ(r.status, 200) << r.body;
    expectPicture(portraitFile(person), 480, 480, {}, "thumbnail square");

    const int64_t nothing = addMedia();
    Response failed = portrait("profile-image-frame", person, {{"media_id", nothing}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(startsWith(failed.body, "ffmpeg error: ")) << failed.body;
}

TEST_F(PersonImagesTest, UploadStoresJPEGOrPNGBytesUnchanged) {
    const int64_t person = addPerson("Dieter");
    const std::string target = "/api/persons/" + sid(person) + "/profile-image-upload";
    const std::string uploaded = R"({"profile_image_path":"person_)" + sid(person) +
                                 R"(.jpg","status":"uploaded"})"
                                 "\n";
    for (const char* name : {"face.png", "face.jpg"}) {
        mavlet::test::makeImage(dir.file(name));
        const std::string bytes = mavlet::test::readFile(dir.file(name));
        Response r = call("POST", target, multipart("image", bytes), {kMultipartType});
        EXPECT_EQ(r.body, uploaded) << name;
        EXPECT_EQ(mavlet::test::readFile(portraitFile(person)), bytes) << name;
        EXPECT_EQ(storedPortrait(person), "person_" + sid(person) + ".jpg");
    }
    const std::string last = mavlet::test::readFile(portraitFile(person));

    const std::string png = "\x89PNG\r\n\x1A\n";
    struct Case {
        std::string body;
        std::string contentType;
        int status;
        std::string reply;
    };
    const Case refused[] = {
        {R"({"image":"x"})", "Content-Type: application/json", 400, "image required"},
        {multipart("picture", last), kMultipartType, 400, "image required"},
        {multipart("image", "GIF89a......"), kMultipartType, 400, "image must be JPEG or PNG"},
        {multipart("image", ""), kMultipartType, 400, "image must be JPEG or PNG"},
        {multipart("image", png + std::string(kMaxPortraitUploadBytes + 1 - png.size(), '\0')), kMultipartType, 413,
         "image too large"},
        {multipart("image", png + std::string(kMaxPortraitUploadBytes + (1u << 20), '\0')), kMultipartType, 413,
         "image too large"},
    };
    for (const auto& c : refused) {
        Response r = call("POST", target, c.body, {c.contentType});
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.body, errorText(c.reply));
    }
    EXPECT_EQ(mavlet::test::readFile(portraitFile(person)), last);
    // An upload of exactly the cap is taken.
    const std::string atCap = png + std::string(kMaxPortraitUploadBytes - png.size(), '\0');
    EXPECT_EQ(call("POST", target, multipart("image", atCap), {kMultipartType}).body, uploaded);
    EXPECT_EQ(call("POST", "/api/persons/u/profile-image-upload", multipart("image", png), {kMultipartType}).body,
              errorText("invalid id"));
}

TEST_F(PersonImagesTest, ResetForgetsThePortraitButKeepsTheFile) {
    const int64_t person = addPerson("Elke");
    mavlet::test::makeImage(dir.file("face.jpg"));
    ASSERT_EQ(call("POST", "/api/persons/" + sid(person) + "/profile-image-upload",
                   multipart("image", mavlet::test::readFile(dir.file("face.jpg"))), {kMultipartType})
                  .status,
              200);
    Response r = call("DELETE", "/api/persons/" + sid(person) + "/profile-image");
    EXPECT_EQ(r.body, "{\"status\":\"reset\"}\n");
    EXPECT_TRUE(storedPortrait(person).is_null());
    EXPECT_TRUE(std::filesystem::exists(portraitFile(person)));
    EXPECT_EQ(call("DELETE", "/api/persons/x/profile-image").body, errorText("invalid id"));
}

}  // namespace
}  // namespace mavlet::api::test
