/*
 * Drives the marker routes through HTTP-style calls and checks what each one leaves in the reply,
 * the database, the thumbnail folder and the video file. A marker created through the route may
 * write a screenshot and queue a rewrite of the chapters inside the video. That rewrite finishes
 * after the reply, so a test calls waitChapters() before it looks at the file. The tests cover bad
 * input, labels and the limit of eight, parallel requests, symbolic links, the stream's validators
 * and starting the player.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/curation/markers.h"
#include "api/curation_fixture.h"
#include "app/routes.h"
#include "image/image.h"
#include "platform/process.h"
#include "support/link_swapper.h"
#include "support/luma.h"
#include "support/media_fixtures.h"
#include "vlc/vlc.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;

class MarkerRoutes : public CurationTest {
protected:
    // Checks the status without stopping the test: a refused create is recorded as a failure, and
    // the id comes back as 0 when the reply has none.
    int64_t createMarker(int64_t media, const std::string& body) {
        Response r = call("POST", "/api/media/" + std::to_string(media) + "/markers", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r).value("id", int64_t{0});
    }
    std::string markers(int64_t media) { return "/api/media/" + std::to_string(media) + "/markers"; }
    // The media id in this path is a fixed 0, yet updates, tags and deletes sent to it take
    // effect, so the routes find a marker by its own id alone.
    std::string marker(int64_t id) { return "/api/media/0/markers/" + std::to_string(id); }
};

// One marker and one tag exist beforehand, so a 404 for m + 100 or tag + 50 comes from that single
// missing id while the other one is real.
TEST_F(MarkerRoutes, BadInputAnswersTheDocumentedErrors) {
    const int64_t media = addMedia({.path = ""});
    const int64_t m = createMarker(media, R"({"timestamp_start": 1})");
    const int64_t tag = addTag("t");
    struct Case {
        std::string method, target, body;
        int status;
        std::string text;
    };
    // The bodies are chosen to show the order of checks. A POST to a path with the id x carries a
    // body that parses, so the 400 can only come from the path. A start given as text counts as
    // invalid json, just like a body that does not parse at all.
    const std::vector<Case> cases = {
        {"GET", "/api/media/x/markers", "", 400, "invalid id"},
        {"POST", "/api/media/x/markers", "{}", 400, "invalid id"},
        {"POST", markers(media), "not json", 400, "invalid json"},
        {"POST", markers(media), R"({"timestamp_start": "soon"})", 400, "invalid json"},
        {"POST", markers(0), R"({"timestamp_start": 1})", 404, "not found"},
        {"POST", markers(-1), R"({"timestamp_start": 1})", 404, "not found"},
        {"POST", markers(99999), R"({"timestamp_start": 1})", 404, "not found"},
        {"PUT", "/api/media/1/markers/x", "{}", 400, "invalid id"},
        {"PUT", marker(m), "[1]", 400, "invalid json"},
        {"DELETE", "/api/media/1/markers/x", "", 400, "invalid id"},
        {"POST", "/api/media/1/markers/x/play", "", 400, "invalid id"},
        {"POST", marker(m + 100) + "/play", "", 404, "not found"},
        {"GET", "/api/media/1/markers/x/tags", "", 400, "invalid id"},
        {"POST", "/api/media/1/markers/x/tags", "{}", 400, "invalid id"},
        {"POST", marker(m) + "/tags", "nope", 400, "invalid json"},
        {"POST", marker(m) + "/tags", R"({"tag_id": )" + std::to_string(tag + 50) + "}", 404, "not found"},
        {"POST", marker(m + 100) + "/tags", R"({"tag_id": )" + std::to_string(tag) + "}", 404, "not found"},
        {"DELETE", "/api/media/1/markers/x/tags/1", "", 400, "invalid id"},
        {"DELETE", marker(m) + "/tags/x", "", 400, "invalid tag id"},
    };
    for (const auto& c : cases) {
        Response r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // Error bodies are plain text that ends in a newline, not JSON, so the whole body is
        // compared.
        EXPECT_EQ(r.body, c.text + "\n") << c.method << " " << c.target;
    }
    // The refused requests must leave no rows behind: no tag link was stored, and the one marker
    // is the one created at the top.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM marker_tags"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM markers"), 1) << "no marker for a missing item";
}

// Follows three markers through their whole life. They are created with starts 40, 10 and 20, so
// that creation order and time order differ.
TEST_F(MarkerRoutes, CreateListUpdateDelete) {
    const int64_t media = addMedia({.path = ""});
    createMarker(media, R"({"timestamp_start": 40, "label": "later", "color": "#ff0000"})");
    createMarker(media, R"({"timestamp_start": 10, "timestamp_end": 25})");
    const int64_t third = createMarker(media, R"({"timestamp_start": 20, "label": ""})");

    json list = getJSON(markers(media));
    ASSERT_EQ(list.size(), 3u);
    // The list is sorted by start: 10, 20, 40. A default label is the number of markers already
    // there plus one, so the second created gets #2 and the third #3, wherever they land in the
    // list.
    EXPECT_EQ(list[0]["label"], "#2");
    EXPECT_EQ(list[1]["label"], "#3") << "an empty label on a video with two markers";
    EXPECT_EQ(list[2]["label"], "later");
    std::vector<std::string> keys;
    // The plain json type sorts its keys, which would hide the order the server wrote;
    // ordered_json keeps it.
    const auto ordered = ordered_json::parse(get(markers(media)).body);
    for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "media_id", "timestamp_start", "timestamp_end", "label", "color",
                                              "preview_clip_path", "screenshot_path", "created_at"}));
    EXPECT_DOUBLE_EQ(list[0]["timestamp_end"].get<double>(), 25);
    EXPECT_TRUE(list[1]["timestamp_end"].is_null());
    EXPECT_TRUE(list[1]["color"].is_null());
    EXPECT_TRUE(list[1]["preview_clip_path"].is_null());
    EXPECT_TRUE(list[1]["screenshot_path"].is_null());
    EXPECT_EQ(list[2]["color"], "#ff0000");
    // An unknown media id lists as an empty array here, while creating a marker for one answers
    // 404.
    EXPECT_EQ(getJSON(markers(media + 9)), json::array());

    // An empty label is replaced by a number on create but stored as it is on update, which lets a
    // client clear the label.
    Response up = call("PUT", marker(third), R"({"label": ""})");
    EXPECT_EQ(up.body, "{\"status\":\"updated\"}\n");
    EXPECT_EQ(queryText("SELECT label FROM markers WHERE id = " + std::to_string(third)).value_or("?"), "");
    // A field left out of the body keeps its value: sending only the color must not bring back or
    // change the empty label.
    call("PUT", marker(third), R"({"color": "blue"})");
    EXPECT_EQ(queryText("SELECT label FROM markers WHERE id = " + std::to_string(third)).value_or("?"), "");
    EXPECT_EQ(queryText("SELECT color FROM markers WHERE id = " + std::to_string(third)).value_or(""), "blue");
    // Updating a marker that does not exist still answers 200.
    EXPECT_EQ(call("PUT", marker(999), R"({"label": "x"})").status, 200);

    const int64_t tag = addTag("Goal", std::nullopt);
    const int64_t colored = addTag("Save", "#00ff00");
    // The same tag is added twice and both calls answer "added", but the list below holds two tags
    // for three requests, so the repeat stores nothing new.
    for (int64_t t : {tag, tag, colored}) {
        Response r = call("POST", marker(third) + "/tags", R"({"tag_id": )" + std::to_string(t) + "}");
        EXPECT_EQ(r.body, "{\"status\":\"added\"}\n");
    }
    json tags = getJSON(marker(third) + "/tags");
    ASSERT_EQ(tags.size(), 2u);
    // The tag was made without a color, and the reply gives an empty string for it, not null.
    EXPECT_EQ(tags[0], (json{{"color", ""}, {"id", tag}, {"name", "Goal"}}));
    EXPECT_EQ(tags[1]["color"], "#00ff00");
    EXPECT_EQ(call("DELETE", marker(third) + "/tags/" + std::to_string(tag)).body, "{\"status\":\"removed\"}\n");
    EXPECT_EQ(getJSON(marker(third) + "/tags").size(), 1u);

    EXPECT_EQ(call("DELETE", marker(third)).body, "{\"status\":\"deleted\"}\n");
    // A second delete of the same marker also succeeds, so a client can repeat the request.
    EXPECT_EQ(call("DELETE", marker(third)).status, 200);
    EXPECT_EQ(getJSON(markers(media)).size(), 2u);
    // The "Save" tag was still linked when the marker was deleted, so a count of 0 shows that the
    // links go with the marker.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM marker_tags"), 0);
}

// Sixteen creates race for the places left on one video. If counting and inserting were separate
// steps, two threads could both see seven markers and store a ninth.
TEST_F(MarkerRoutes, ParallelCreatesStopAtEight) {
    const int64_t media = addMedia({.path = ""});
    // This row bypasses the route and has no label of the "#n" form. It takes one of the eight
    // places, which leaves 7 of the 16 requests to succeed and 9 to be refused.
    exec("INSERT INTO markers (media_id, timestamp_start) VALUES (" + std::to_string(media) + ", 0)");
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them.
    std::vector<Response> replies(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run; replies and media stay alive until the join and can be shared by reference.
        threads.emplace_back(
            [&, i] { replies[i] = call("POST", markers(media), R"({"timestamp_start": )" + std::to_string(i) + "}"); });
    }
    for (auto& t : threads) t.join();
    int created = 0, refused = 0;
    for (const auto& r : replies) {
        if (r.status == 200) ++created;
        if (r.status == 400 && r.body == "maximum 8 markers per video\n") ++refused;
    }
    EXPECT_EQ(created, 7) << "a marker stored by other means counts toward the eight";
    EXPECT_EQ(refused, 9);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM markers"), 8);
    // The labels follow the count inside the same transaction: #2 to #8, each once.
    EXPECT_EQ(queryInt("SELECT COUNT(DISTINCT label) FROM markers WHERE label LIKE '#%'"), 7);
}

// The file name holds the start rounded to whole seconds, with halves going to the even neighbour:
// 2.5 gives 2, 3.5 gives 4, 0.5 gives 0 and 1.5 gives 2. Rounding halves up would give 3 for the
// first.
TEST_F(MarkerRoutes, ScreenshotNamedByRoundedStart) {
    mavlet::test::makeClip(mediaFile("v.mp4"), 5);
    const int64_t media = addMedia({.path = "v.mp4", .duration = 5});
    const int64_t gone = addMedia({.path = "missing.mp4"});
    createMarker(media, R"({"timestamp_start": 2.5})");
    createMarker(media, R"({"timestamp_start": 3.5})");
    // The video file does not exist. The marker is still created with status 200, and only its
    // screenshot path stays NULL.
    createMarker(gone, R"({"timestamp_start": 1})");
    const auto shots = queryTexts("SELECT COALESCE(screenshot_path, 'NULL') FROM markers ORDER BY id");
    const std::string id = std::to_string(media);
    EXPECT_EQ(shots, (std::vector<std::string>{"marker_" + id + "_2.jpg", "marker_" + id + "_4.jpg", "NULL"}));
    // The folder holds exactly the two pictures named in the rows, so the failed attempt left no
    // file of its own.
    EXPECT_EQ(folderNames(dir.file("thumbs")),
              (std::vector<std::string>{"marker_" + id + "_2.jpg", "marker_" + id + "_4.jpg"}));
    EXPECT_EQ(MarkerScreenshotName(3, 0.5), "marker_3_0.jpg");
    EXPECT_EQ(MarkerScreenshotName(3, 1.5), "marker_3_2.jpg");
}

// Makes a marker at the same second of an SDR clip and an HDR clip and compares the brightness
// range of the two screenshots. HDR frames saved without tone mapping would come out with a
// clearly different range.
TEST_F(MarkerRoutes, ScreenshotsOfHDRVideosLookLikeTheirSDRTwin) {
    mavlet::test::makeClip(mediaFile("sdr.mp4"), {.seconds = 3,
                                                  .size = "160x120",
                                                  .tone = false,
                                                  .codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
                                                  .pattern = "testsrc2"});
    mavlet::test::makeHDRClip(mediaFile("pq.mp4"), "smpte2084", 3);
    const auto shotRange = [&](const char* name) {
        const int64_t media = addMedia({.path = name, .duration = 3});
        createMarker(media, R"({"timestamp_start": 1})");
        auto img =
            image::DecodeJPEG(mavlet::test::readFile(dir.file("thumbs/marker_" + std::to_string(media) + "_1.jpg")));
        EXPECT_TRUE(img.ok()) << name;
        // A picture that cannot be decoded has already failed the check above; the zero pair only
        // lets the comparison go on without reading an empty result.
        return img ? mavlet::test::lumaRange(*img) : std::pair{0.0, 0.0};
    };
    const auto sdr = shotRange("sdr.mp4");
    const auto pq = shotRange("pq.mp4");
    // The two clips are encoded differently, so the ranges need only be close: within 8 at the
    // first end and 25 at the second.
    EXPECT_NEAR(pq.first, sdr.first, 8);
    EXPECT_NEAR(pq.second, sdr.second, 25);
}

// Edits the labels of six markers on an MP4 and a Matroska file from many threads, then requires
// the chapters in each file to match the database. A rewrite that used old labels and finished
// last would leave the two apart.
TEST_F(MarkerRoutes, ChaptersFollowParallelEdits) {
    mavlet::test::makeClip(mediaFile("v.mp4"), 6);
    mavlet::test::ClipSpec mkv{.seconds = 6};
    mavlet::test::makeClip(mediaFile("v.mkv"), mkv);
    const int64_t mp4 = addMedia({.path = "v.mp4", .duration = 6});
    const int64_t mkvId = addMedia({.path = "v.mkv", .duration = 6});
    std::vector<int64_t> ids;
    for (int64_t media : {mp4, mkvId}) {
        for (int i = 0; i < 3; ++i) {
            // Starts at 1, 2.5 and 4 seconds, all inside the six-second clips.
            ids.push_back(createMarker(media, R"({"timestamp_start": )" + std::to_string(1 + 1.5 * i) + "}"));
        }
    }
    std::vector<std::thread> threads;
    for (int round = 0; round < 4; ++round) {
        for (int64_t id : ids) {
            // Four rounds over six markers make 24 threads with no fixed order between them, so
            // any round's label may win. That is why the titles are later compared with the stored
            // rows and not with fixed text.
            threads.emplace_back([&, id, round] {
                call("PUT", marker(id), R"({"label": "r)" + std::to_string(round) + "-" + std::to_string(id) + "\"}");
            });
        }
    }
    // The joins must come before waitChapters(), or an edit still under way could queue another
    // rewrite after the wait had ended.
    for (auto& t : threads) t.join();
    waitChapters();
    for (auto [media, file] : {std::pair<int64_t, std::string>{mp4, "v.mp4"}, {mkvId, "v.mkv"}}) {
        // Sorted by start, because chapters are read from the file in time order and the two lists
        // are compared position by position.
        const auto rows = queryTexts("SELECT label FROM markers WHERE media_id = " + std::to_string(media) +
                                     " ORDER BY timestamp_start");
        std::vector<std::string> titles;
        for (const auto& c : probeChapters(mediaFile(file))) titles.push_back(c.title);
        EXPECT_EQ(titles, rows) << file;
    }
    // Removing the last marker has to clear the chapters from the file too, not leave the old ones
    // in place.
    for (int64_t id : ids) call("DELETE", marker(id));
    waitChapters();
    EXPECT_TRUE(probeChapters(mediaFile("v.mp4")).empty());
    EXPECT_TRUE(probeChapters(mediaFile("v.mkv")).empty());
    // Here media is the fixture's folder again, not the loop variable of the same name. Only the
    // two videos may remain: a temporary file left by a rewrite would show up in this list.
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"v.mkv", "v.mp4"}));
}

// The chapter rewrite acts on the video's real path, and only under the
// media root: a link that leads out is left a link and its target as it
// was; a link within the root keeps its name while its target gets the chapters.
TEST_F(MarkerRoutes, ChaptersAreWrittenThroughLinksOnlyWithinTheRoot) {
    namespace fs = std::filesystem;
    mavlet::test::TempDir elsewhere;
    mavlet::test::makeClip(elsewhere.file("private.mkv"), mavlet::test::ClipSpec{.seconds = 4});
    const std::string privateBytes = mavlet::test::readFile(elsewhere.file("private.mkv"));
    mavlet::test::makeClip(mediaFile("store/real.mkv"), mavlet::test::ClipSpec{.seconds = 4});
    // Two links in the media root: out.mkv leads to a folder outside it, in.mkv to a file in a
    // subfolder of it. Both have rows and get a marker, so both ask for a rewrite.
    fs::create_symlink(elsewhere.file("private.mkv"), mediaFile("out.mkv"));
    fs::create_symlink(mediaFile("store/real.mkv"), mediaFile("in.mkv"));
    const int64_t out = addMedia({.path = "out.mkv", .duration = 4});
    const int64_t in = addMedia({.path = "in.mkv", .duration = 4});
    createMarker(out, R"({"timestamp_start": 1, "label": "out"})");
    createMarker(in, R"({"timestamp_start": 1, "label": "in"})");
    waitChapters();

    EXPECT_TRUE(fs::is_symlink(mediaFile("out.mkv")));
    EXPECT_EQ(fs::read_symlink(mediaFile("out.mkv")), elsewhere.file("private.mkv"));
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("private.mkv")), privateBytes);
    // The bytes alone would not reveal a temporary file written beside the outside video; the
    // folder listing does.
    EXPECT_EQ(folderNames(elsewhere.path()), std::vector<std::string>{"private.mkv"});

    EXPECT_TRUE(fs::is_symlink(mediaFile("in.mkv")));
    // Probed by its real path, which shows that the chapters went into the target and that the
    // link was not replaced by a new file.
    const auto chapters = probeChapters(mediaFile("store/real.mkv"));
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].title, "in");
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"in.mkv", "out.mkv", "store"}));
}

// "<width>x<height>" of a video's first stream; "" when ffprobe cannot read it.
std::string frameSize(const std::string& path) {
    // With p=0 the csv writer leaves out the section name and s=x sets the separator, so a 64x48
    // video prints exactly "64x48" and a newline.
    auto run = platform::RunProcess({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=width,height", "-of", "csv=p=0:s=x", path}});
    if (!run || !run->success()) return "";
    std::string size = run->out;
    while (!size.empty() && (size.back() == '\n' || size.back() == '\r')) size.pop_back();
    return size;
}

// The video's path keeps flipping to a link to a video outside the media
// root while its markers change: each chapter rewrite reads the file it
// checked or none, and renames only over that file. Nothing outside is read
// (no file in the root ever holds the outside video) or written.
TEST_F(MarkerRoutes, ChapterRewritesNeverFollowALinkSwappedIn) {
    namespace fs = std::filesystem;
    // Requests coalesce into one rewrite at a time (and one waiting); every
    // 25th waits for them, so a few dozen rewrites meet the swaps.
    constexpr int kRounds = 200, kWaitEvery = 25;
    mavlet::test::TempDir elsewhere;
    // The outside video is 96x32 while the one in the root is 64x48, so the frame size alone tells
    // which of them a file came from, even after a rewrite has changed its bytes.
    mavlet::test::makeClip(elsewhere.file("outside.mkv"),
                           mavlet::test::ClipSpec{.seconds = 1, .size = "96x32", .tone = false});
    const std::string outsideBytes = mavlet::test::readFile(elsewhere.file("outside.mkv"));
    mavlet::test::makeClip(mediaFile("v.mkv"), mavlet::test::ClipSpec{.seconds = 1, .tone = false});
    const int64_t id = addMedia({.path = "v.mkv", .duration = 1});
    const int64_t m = createMarker(id, R"({"timestamp_start": 0.2, "label": "start"})");
    // The first rewrite has to finish before the swapping starts, so the video in the root already
    // holds one chapter whatever happens to the later rewrites.
    waitChapters();
    {
        // The swapper lives only in this block, so the path is no longer being changed when the
        // checks below read it.
        mavlet::test::LinkSwapper swapper(mediaFile("v.mkv"), elsewhere.file("outside.mkv"));
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(call("PUT", marker(m), json{{"label", "round " + std::to_string(i)}}.dump()).status, 200);
            // True for i = 24, 49 and so on up to 199, which makes eight waits. The last round is
            // one of them, so no rewrite is pending when the swapping stops.
            if (i % kWaitEvery == kWaitEvery - 1) waitChapters();
        }
        EXPECT_GT(swapper.stop(), kRounds);
    }
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("outside.mkv")), outsideBytes);
    EXPECT_EQ(folderNames(elsewhere.path()), std::vector<std::string>{"outside.mkv"});
    // Goes over every name in the folder, not just v.mkv, so a stray copy made from the outside
    // video would be caught by its size.
    for (const std::string& name : folderNames(media.path())) {
        EXPECT_FALSE(fs::is_symlink(mediaFile(name))) << name;
        EXPECT_EQ(frameSize(mediaFile(name)), "64x48") << name;
    }
    // The last rewrite that found the file holding still wrote its chapter.
    EXPECT_EQ(probeChapters(mediaFile("v.mkv")).size(), 1u);
}

// The markers with the media stream, as a player sees a rewrite.
class MarkerStreamRoutes : public MarkerRoutes {};

// A chapter rewrite keeps the file's modification time, yet the stream's
// validators move with its bytes: a client resuming with the old date or
// ETag gets the whole new file (200), one with the current ETag its range.
TEST_F(MarkerStreamRoutes, ResumingAfterAChapterRewriteGetsTheWholeNewFile) {
    mavlet::test::makeClip(mediaFile("v.mkv"), 2);
    const int64_t id = addMedia({.path = "v.mkv", .duration = 2});
    const std::string url = "/api/media/" + std::to_string(id) + "/stream";
    const Response before = get(url);
    ASSERT_EQ(before.status, 200);
    const std::string oldTag = before.header("ETag"), oldDate = before.header("Last-Modified");
    // A weak ETag starts with W/ and cannot be used in If-Range, so the resume checks below need
    // one that starts with the quote.
    ASSERT_EQ(oldTag.substr(0, 1), "\"") << oldTag;  // strong
    ASSERT_FALSE(oldDate.empty());
    struct stat was {};
    ASSERT_EQ(::stat(mediaFile("v.mkv").c_str(), &was), 0);

    createMarker(id, R"({"timestamp_start": 1, "label": "later"})");
    waitChapters();
    const std::string now = mavlet::test::readFile(mediaFile("v.mkv"));
    // If the rewrite had left the bytes alone, the old validators would still be right and the
    // checks below would prove nothing.
    ASSERT_NE(now, before.body);
    struct stat is {};
    ASSERT_EQ(::stat(mediaFile("v.mkv").c_str(), &is), 0);
    // The file's time in whole seconds is the same as before, yet Last-Modified must differ
    // further down, so that header cannot come from this time alone.
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);

    // Both kinds of If-Range value are tried. A 206 here would make a client join the tail of the
    // new file to the start of the old one.
    for (const std::string& stale : {oldDate, oldTag}) {
        const Response resumed = call("GET", url, "", {"Range: bytes=100-", "If-Range: " + stale});
        EXPECT_EQ(resumed.status, 200) << stale;
        EXPECT_EQ(resumed.body, now) << stale;
    }
    const Response current = get(url);
    const std::string tag = current.header("ETag");
    EXPECT_NE(tag, oldTag);
    EXPECT_NE(current.header("Last-Modified"), oldDate);
    // With the current ETag the range is honoured: bytes=100- skips the first 100 bytes, which is
    // what substr(100) keeps.
    const Response ranged = call("GET", url, "", {"Range: bytes=100-", "If-Range: " + tag});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, now.substr(100));
    EXPECT_EQ(call("GET", url, "", {"If-None-Match: " + tag}).status, 304);
}

// Puts a script in the player's place and reads back the arguments it was given. The film has only
// a row and no file on disk, so play does not depend on the video being there.
TEST_F(MarkerRoutes, PlayStartsThePlayerAtTheMarker) {
    const std::string player = dir.file("standin-vlc");
    std::filesystem::copy_file(mavlet::test::SourceDir() + "/tests/vlc/standin_player.sh", player);
    std::filesystem::permissions(player, std::filesystem::perms::owner_all);
    cfg->PlayerPath.set(player);
    cfg->PlayerArgs.set(std::vector<std::string>{"--fullscreen"});
    const int64_t media = addMedia({.path = "film.mkv"});
    const int64_t m = createMarker(media, R"({"timestamp_start": 12.5})");
    Response r = call("POST", marker(m) + "/play");
    EXPECT_EQ(r.body, "{\"status\":\"playing\"}\n");
    const pid_t pid = vlc::Default().CurrentPid();
    const std::string argsFile = dir.file("args-" + std::to_string(pid));
    // The script starts as a separate process and may still be on its way when the reply arrives,
    // so the test waits for its file, which carries the process id in its name.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return std::filesystem::exists(argsFile); })) << "the player starts";
    std::vector<std::string> args;
    std::ifstream in(argsFile);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // The configured arguments come first, then the marker's start with its fraction kept, then
    // the full path of the video.
    EXPECT_EQ(args, (std::vector<std::string>{"--fullscreen", "--start-time=12.5", mediaFile("film.mkv")}));
    (void)vlc::Default().Play("true", "", {});  // closes the stand-in

    // A player that is not installed is named, not an internal error.
    cfg->PlayerPath.set(dir.file("vlc"));
    Response missing = call("POST", marker(m) + "/play");
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(missing.body,
              "video player not found: " + dir.file("vlc") + " \xE2\x80\x94 install it or set player_path\n");

    // The player path still names a program that is not there, so 404 instead of 503 shows that
    // the missing row is noticed before the player matters.
    exec("DELETE FROM media WHERE id = " + std::to_string(media));
    EXPECT_EQ(call("POST", marker(m) + "/play").status, 404);
}

}  // namespace
}  // namespace mavlet::api::test
