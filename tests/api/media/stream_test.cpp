/*
 * Exercises the routes that send media files to a player: the plain stream with byte ranges, the
 * live transcode, the preview clip, and the subtitle and trickplay files beside them. Tests plant
 * a file and a row, fetch over a real connection and compare status, headers and bytes. The
 * transcode tests also watch the ffmpeg processes, using named pipes as inputs that cannot end by
 * themselves, to see that places are limited and given back. The last tests replace files by
 * links, folders or outside paths and expect a 404 with nothing of the foreign content in it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/text.h"
#include "api/core/admin.h"
#include "api/stream_fixture.h"
#include "support/media_fixtures.h"
#include "support/proc_files.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using api::test::alive;
using api::test::ffmpegChildrenWith;
using api::test::StreamRoutesTest;

namespace {

// Byte i is the letter 'a' + i % 26, so byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a' again. A
// range cut at the wrong offset therefore shows up as different text, unless it is off by a
// multiple of 26.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST_F(StreamRoutesTest, StreamsTheFileWithTheTypeOfItsExtension) {
    // The names cover upper and mixed case endings, an unknown one and none at all. In
    // "dir.v1/readme" the only dot belongs to the folder, so it must not be taken for an
    // extension.
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"Film.MKV", "video/x-matroska"},
        {"clip.xyz", "application/octet-stream"},
        {"a.mp4", "video/mp4"},
        {"pic.JPEG", "image/jpeg"},
        {"noext", "application/octet-stream"},
        {"show.m2ts", "video/mp2t"},
        {"dir.v1/readme", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // The name is added to the end so that each file has its own content, and a mix-up between
        // two rows would be seen.
        const std::string body = pattern(300) + c.name;
        mavlet::test::writeFile(media.file(c.name), body);
        const int64_t id = addMedia(c.name);
        auto r = fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(id)));
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(r.body, body) << c.name;
    }
}

TEST_F(StreamRoutesTest, StreamsByteRangesAndAnswersConditionalRequests) {
    const std::string body = pattern(1000);
    mavlet::test::writeFile(media.file("v.mp4"), body);
    const int64_t id = addMedia("v.mp4");
    const std::string url = strprintf("/api/media/%lld/stream", static_cast<long long>(id));

    auto part = fetch(url, {"Range: bytes=0-99"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, body.substr(0, 100));
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-99/1000");

    // An open range runs to the last byte: 990 to 999 of the 1000, which is 10 bytes.
    auto tail = fetch(url, {"Range: bytes=990-"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, body.substr(990));

    auto whole = fetch(url);
    ASSERT_EQ(whole.status, 200);
    const std::string modified = whole.header("Last-Modified");
    ASSERT_FALSE(modified.empty());
    // The server's own date is sent back unchanged, so the file counts as not modified and the
    // answer has no body.
    auto again = fetch(url, {"If-Modified-Since: " + modified});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");

    // Only "1" transcodes; anything else serves the file itself.
    auto direct = fetch(url + "?transcode=true");
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, body);
}

TEST_F(StreamRoutesTest, TrashedItemsStreamAndMissingOnesAnswer404) {
    mavlet::test::writeFile(media.file("trashed.mp4"), "bytes");
    const int64_t trashed = addMedia("trashed.mp4");
    // Being in the trash is just a date in deleted_at; the file stays where it was, and the stream
    // must go on serving it.
    exec(strprintf("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = %lld",
                   static_cast<long long>(trashed)));
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(trashed))).body, "bytes");

    const int64_t gone = addMedia("gone.mp4");
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(gone))).status, 404);
    // Both ways of streaming have to refuse alike. The row for gone.mp4 exists without a file,
    // 9999 has no row, and abc is no number, which is a 400 and not a 404.
    for (const char* query : {"", "?transcode=1"}) {
        auto noFile = fetch(strprintf("/api/media/%lld/stream%s", static_cast<long long>(gone), query));
        EXPECT_EQ(noFile.status, 404) << query;
        auto noRow = fetch(std::string("/api/media/9999/stream") + query);
        EXPECT_EQ(noRow.status, 404) << query;
        EXPECT_EQ(noRow.body, "not found\n") << query;
        auto badID = fetch(std::string("/api/media/abc/stream") + query);
        EXPECT_EQ(badID.status, 400) << query;
        EXPECT_EQ(badID.body, "invalid id\n") << query;
    }
}

TEST_F(StreamRoutesTest, TranscodeStreamsFragmentedMP4ThatPlays) {
    // A 4:4:4 source: the browser-ready result must still be 4:2:0.
    mavlet::test::ClipSpec source;
    source.codecs = {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "aac"};
    mavlet::test::makeClip(media.file("in.mkv"), source);
    const int64_t id = addMedia("in.mkv", "video", 2);
    auto r = fetch(strprintf("/api/media/%lld/stream?transcode=1", static_cast<long long>(id)), {"Range: bytes=100-"});
    ASSERT_EQ(r.status, 200);  // ranges are not honoured: always from the start
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    // The length of a transcode is not known while it is still being made, so the reply is sent in
    // chunks and must not promise a Content-Length.
    EXPECT_TRUE(r.chunked);
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    // An MP4 box starts with a four byte length followed by its four letter type, so the first
    // type is at offset 4. The size is asserted first because substr throws when its start lies
    // beyond the end of the string.
    ASSERT_GT(r.body.size(), 8u);
    EXPECT_EQ(r.body.substr(4, 4), "ftyp");
    EXPECT_NE(r.body.find("moof"), std::string::npos) << "not fragmented";

    const std::string out = media.file("out.mp4");
    mavlet::test::writeFile(out, r.body);
    EXPECT_EQ(api::test::probeCodecs(out), "h264,aac");
    // Asks for the pixel format separately, since probeCodecs gives just the codec names. ffprobe
    // ends its answer with a line break, which is cut off before comparing.
    auto pixels = platform::RunProcess({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=pix_fmt", "-of", "csv=p=0", out},
                                        .timeout = 30s});
    ASSERT_TRUE(pixels && pixels->success());
    EXPECT_EQ(pixels->out.substr(0, pixels->out.find_first_of("\r\n")), "yuv420p");
}

TEST_F(StreamRoutesTest, TranscodeOfAnUnreadableFileIsAFailureNotAnEmptyVideo) {
    mavlet::test::writeFile(media.file("broken.mp4"), "this is no video");
    const int64_t id = addMedia("broken.mp4");
    // A status can be sent only before the first byte of the body. To answer 500 the route has to
    // notice the failure before it begins the reply, or the client would get a 200 with nothing in
    // it.
    auto r = fetch(strprintf("/api/media/%lld/stream?transcode=1", static_cast<long long>(id)));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "transcode failed\n");
}

TEST_F(StreamRoutesTest, TranscodeKillsFFmpegWhenTheClientGoesAway) {
    // Once ffmpeg is killed, the feeder thread may write to a pipe that has no reader. By default
    // the SIGPIPE this raises would end the whole test program; ignored, it becomes a failed write
    // that the feeder handles.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string source = media.file("source.ts");
    // MPEG-TS can be read from front to back without seeking, which a pipe does not allow.
    mavlet::test::makeClip(source, {.seconds = 30, .extra = {"-f", "mpegts"}});
    // The input is a pipe whose writer stays open: this ffmpeg cannot end by itself.
    const std::string live = media.file("live.ts");
    ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
    const int64_t id = addMedia(live, "video", 30);
    std::atomic<bool> release{false};
    std::thread feeder([&] {
        // Opened without blocking, the open can be given up after 10 seconds if ffmpeg never
        // starts, instead of hanging the thread. Blocking is then turned back on, so that a full
        // pipe makes the writes wait for ffmpeg rather than fail.
        int fd = -1;
        // ENXIO until ffmpeg opens it
        const auto opened = [&] { return (fd = ::open(live.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; };
        if (!mavlet::test::waitUntil(opened, 10s)) return;
        ::fcntl(fd, F_SETFL, 0);
        const std::string bytes = mavlet::test::readFile(source);
        // A write to a pipe may take less than it was offered, so done moves on by what was really
        // taken and the next round sends the rest.
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;  // ffmpeg is gone
            done += static_cast<size_t>(n);
        }
        (void)mavlet::test::waitUntil([&] { return release.load(); }, 120s);  // the test's end closes it either way
        ::close(fd);
    });
    // An ASSERT leaves the test early, and destroying a thread that was not joined ends the
    // program. The destructor therefore joins on each way out. It sets release first, or the join
    // could wait up to 120 seconds, and it is declared after the flag and the thread so that it
    // runs before they are destroyed.
    struct Join {
        std::atomic<bool>& release;
        std::thread& feeder;
        ~Join() {
            release = true;
            feeder.join();
        }
    } join{release, feeder};

    // Declared outside the block because the process is watched after the connection has been
    // closed at the block's end.
    pid_t ffmpeg = 0;
    {
        http::test::Connection client(port());
        ASSERT_TRUE(
            client.sendRequest("GET", strprintf("/api/media/%lld/stream?transcode=1", static_cast<long long>(id))));
        auto head = client.readHead(20s);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        // A first chunk proves that the transcode has got past its start and is producing output,
        // so the hang-up below hits a running stream.
        auto chunk = client.readChunk(20s);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_FALSE(chunk->empty());
        // The pipe's path picks out the ffmpeg of this test, and there must be exactly one,
        // otherwise the wrong process might be watched.
        auto running = ffmpegChildrenWith(live);
        ASSERT_EQ(running.size(), 1u);
        ffmpeg = running.front();
        // Nothing tells that ffmpeg goes on; a real pause gives an early end the time to show.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(mavlet::test::processAlive(ffmpeg)) << "ffmpeg ended on its own";
    }  // the client hangs up

    // The feeder still holds the pipe open here, as Join releases it only when the test ends.
    // ffmpeg has therefore seen no end of input, and its exit has to come from the client's
    // leaving.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return !mavlet::test::processAlive(ffmpeg); }, 10s))
        << "ffmpeg still running after the client left";
}

TEST_F(StreamRoutesTest, LiveTranscodesBeyondTheHeavySlotsAreRefused) {
    std::signal(SIGPIPE, SIG_IGN);
    // Two places for three inputs, so the third transcode is the first that must be turned away.
    cfg->Concurrent.heavy_ops = 2;
    auto target = [](int64_t id) {
        return strprintf("/api/media/%lld/stream?transcode=1", static_cast<long long>(id));
    };
    // Inputs that never deliver a byte: each ffmpeg waits, holding its place.
    std::vector<std::string> inputs;
    std::vector<int64_t> ids;
    for (const char* name : {"stall-a.ts", "stall-b.ts", "stall-c.ts"}) {
        // No one opens these pipes for writing, so an ffmpeg that opens one for reading waits
        // there until it is killed.
        inputs.push_back(media.file(name));
        ASSERT_EQ(::mkfifo(inputs.back().c_str(), 0600), 0);
        ids.push_back(addMedia(inputs.back(), "video", 30));
    }
    auto running = [&](int i) { return ffmpegChildrenWith(inputs[i]).size(); };
    auto waitFor = [](const std::function<bool()>& done) { return mavlet::test::waitUntil(done, 10s); };
    // The connections are kept in a vector because closing one frees its place. Each is held by a
    // pointer so that a single client can be made to leave with reset.
    std::vector<std::unique_ptr<http::test::Connection>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<http::test::Connection>(port()));
        ASSERT_TRUE(clients.back()->sendRequest("GET", target(ids[i])));
    }
    // The third request must wait until both processes are running. Sent earlier, it could take a
    // place before one of the first two and be served.
    ASSERT_TRUE(waitFor([&] { return running(0) == 1 && running(1) == 1; }));

    auto refused = fetch(target(ids[2]));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many live transcodes running, try again later\n");
    // The refusal has to come before any process is started for the third input.
    EXPECT_EQ(running(2), 0u);
    // The file itself is still served while the transcodes run.
    mavlet::test::makeClip(media.file("short.mp4"), 1);
    const int64_t clip = addMedia("short.mp4", "video", 1);
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(clip))).status, 200);

    // A client that leaves gives its place back.
    clients.front().reset();
    ASSERT_TRUE(waitFor([&] { return running(0) == 0; }));
    http::test::Response served;
    // Tries again while the answer is 503, because the place may be given back slightly after the
    // process has disappeared. The last reply is kept outside the lambda so that it can be checked
    // once the wait is over.
    ASSERT_TRUE(waitFor([&] {
        served = fetch(target(clip));
        return served.status != 503;
    }));
    EXPECT_EQ(served.status, 200);
    EXPECT_FALSE(served.body.empty());
}

TEST_F(StreamRoutesTest, PreviewClipIsServedOrMadeFirst) {
    // ready.mp4 has a row and a preview but no source file, so a reply with the right bytes can
    // come only from the preview already there.
    const int64_t ready = addMedia("ready.mp4", "video", 30);
    mavlet::test::writeFile(cfg->PreviewDir() + strprintf("/%lld.mp4", static_cast<long long>(ready)), pattern(500));
    auto served = fetch(strprintf("/api/media/%lld/preview-clip", static_cast<long long>(ready)), {"Range: bytes=0-9"});
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(served.body, pattern(10));
    EXPECT_EQ(served.header("Content-Type"), "video/mp4");

    mavlet::test::makeClip(media.file("fresh.mp4"), 3);
    const int64_t fresh = addMedia("fresh.mp4", "video", 3);
    auto made = fetch(strprintf("/api/media/%lld/preview-clip", static_cast<long long>(fresh)));
    EXPECT_EQ(made.status, 200);
    const std::string clip = cfg->PreviewDir() + strprintf("/%lld.mp4", static_cast<long long>(fresh));
    ASSERT_TRUE(mavlet::test::exists(clip));
    // The client that triggers the making gets the same bytes that are left in the preview folder
    // for later requests.
    EXPECT_EQ(made.body, mavlet::test::readFile(clip));
    EXPECT_EQ(api::test::probeCodecs(clip).substr(0, 4), "h264");

    // The same readable file without a duration in its row: the failure comes from the row, and
    // the reply names the media id.
    const int64_t noDuration = addMedia("fresh.mp4", "video");
    auto failed = fetch(strprintf("/api/media/%lld/preview-clip", static_cast<long long>(noDuration)));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body,
              strprintf("preview generation failed: media %lld has no duration\n", static_cast<long long>(noDuration)));

    // A picture that is stored as a video makes ffmpeg fail with pages of
    // output: the reply names the cause in one line, the banner and stream
    // list go to the log.
    mavlet::test::makeImage(media.file("photo.jpg"), 64, 48);
    const int64_t still = addMedia("photo.jpg", "video", 5);
    auto ffmpegFailed = fetch(strprintf("/api/media/%lld/preview-clip", static_cast<long long>(still)));
    EXPECT_EQ(ffmpegFailed.status, 500);
    EXPECT_EQ(ffmpegFailed.body, "preview generation failed: ffmpeg: nothing was encoded\n");
    EXPECT_EQ(fetch("/api/media/x1/preview-clip").body, "invalid id\n");
}

// A photo has no preview clip: each request says so at once, and nothing is
// made for it.
TEST_F(StreamRoutesTest, PreviewClipOfAPhotoIsNotAVideo) {
    // The row is given a duration of 5, so the refusal has to come from the type being photo and
    // not from a missing duration. The second request makes sure that the first left nothing
    // behind that changes the answer.
    mavlet::test::makeImage(media.file("photo.jpg"), 64, 48);
    const int64_t photo = addMedia("photo.jpg", "photo", 5);
    for (int i = 0; i < 2; ++i) {
        auto r = fetch(strprintf("/api/media/%lld/preview-clip", static_cast<long long>(photo)));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "not a video\n");
    }
    EXPECT_FALSE(mavlet::test::exists(cfg->PreviewDir() + strprintf("/%lld.mp4", static_cast<long long>(photo))));
}

// These routes need no token: a link planted where they look must not lead
// to another file.
TEST_F(StreamRoutesTest, LinksAreNeverServedByTheTokenFreeFileRoutes) {
    mavlet::test::TempDir elsewhere;
    const std::string secret = elsewhere.file("secret.txt");
    // The content starts like a proper subtitle file, so a route that looked only at the format
    // would send it. The word "secret" is what the replies are searched for.
    mavlet::test::writeFile(secret, "WEBVTT\n\nsecret\n");
    namespace fs = std::filesystem;

    const int64_t sub = addMedia("show/Linked.mkv");
    fs::create_directories(media.file("show"));
    // Both sidecar names are linked at first. The .vtt is then removed, so that the second request
    // has only the .srt link left to find and that path is tried as well.
    fs::create_symlink(secret, media.file("show/Linked.vtt"));
    fs::create_symlink(secret, media.file("show/Linked.srt"));
    auto subtitles = fetch(strprintf("/api/media/%lld/subtitles", static_cast<long long>(sub)));
    EXPECT_EQ(subtitles.status, 404);
    EXPECT_EQ(subtitles.body.find("secret"), std::string::npos);
    fs::remove(media.file("show/Linked.vtt"));
    auto srtOnly = fetch(strprintf("/api/media/%lld/subtitles", static_cast<long long>(sub)));
    EXPECT_EQ(srtOnly.status, 404);
    EXPECT_EQ(srtOnly.body.find("secret"), std::string::npos);
    // A folder under the sidecar's name is not a subtitle file either.
    fs::remove(media.file("show/Linked.srt"));
    fs::create_directories(media.file("show/Linked.vtt"));
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/subtitles", static_cast<long long>(sub))).status, 404);

    const int64_t clip = addMedia("clip.mp4", "video", 30);
    fs::create_directories(cfg->PreviewDir());
    // The link has the very name under which the route keeps this item's preview, so it would pass
    // for a clip that is already made.
    fs::create_symlink(secret, cfg->PreviewDir() + strprintf("/%lld.mp4", static_cast<long long>(clip)));
    auto preview = fetch(strprintf("/api/media/%lld/preview-clip", static_cast<long long>(clip)));
    EXPECT_EQ(preview.status, 404);
    EXPECT_EQ(preview.body.find("secret"), std::string::npos);

    const int64_t trick = addMedia("trick.mp4", "video", 30);
    fs::create_directories(cfg->DataDir + "/trickplay");
    fs::create_symlink(secret, cfg->DataDir + "/trickplay/planted.vtt");
    exec(strprintf("UPDATE media SET trickplay_path = 'planted.vtt' WHERE id = %lld", static_cast<long long>(trick)));
    auto trickplay = fetch(strprintf("/api/media/%lld/trickplay", static_cast<long long>(trick)));
    EXPECT_EQ(trickplay.status, 404);
    EXPECT_EQ(trickplay.body.find("secret"), std::string::npos);

    // The same files, when they are plain files, are served.
    fs::remove(cfg->DataDir + "/trickplay/planted.vtt");
    // The link has to be removed first: writing while it was in place would go through it and
    // change the file outside. The plain file shows that the 404 above was due to the link and not
    // to the row or the name.
    mavlet::test::writeFile(cfg->DataDir + "/trickplay/planted.vtt", "WEBVTT\n\nown\n");
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/trickplay", static_cast<long long>(trick))).body, "WEBVTT\n\nown\n");
}

TEST_F(StreamRoutesTest, TheStreamServesOnlyRegularFilesInsideTheRoots) {
    namespace fs = std::filesystem;
    // A folder may carry a video's name, so the existence of the path alone must not be enough to
    // stream it.
    fs::create_directories(media.file("folder.mp4"));
    const int64_t folder = addMedia("folder.mp4");
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(folder))).status, 404);

    // A stored path that climbs out of its root stays inside it.
    mavlet::test::TempDir outside;
    mavlet::test::writeFile(outside.file("x.mp4"), "outside");
    // The path is worked out relative to the media folder and so begins with ".."; the assert
    // makes sure of that, as otherwise the test would not leave the root at all.
    const std::string climb = fs::relative(outside.file("x.mp4"), media.path()).string();
    ASSERT_EQ(climb.rfind("..", 0), 0u);
    const int64_t escaped = addMedia(climb);
    auto r = fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(escaped)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
}

namespace {

// One route of the file routes, as a client calls it.
struct FileRoute {
    const char* name;
    const char* method;
    const char* suffix;
    const char* body;
};

// The routes that open the media file itself, so that one loop can put the same links to each.
// Only the clip route takes a body, and its range from 0 to 1 fits within the 2 second videos used
// below.
const FileRoute kFileRoutes[] = {
    {"stream", "GET", "/stream", ""},
    {"transcode", "GET", "/stream?transcode=1", ""},
    {"frame", "GET", "/frame?t=0.5", ""},
    {"clip", "POST", "/clip", R"({"start": 0, "end": 1})"},
};

}  // namespace

// A media file replaced by a link to a file elsewhere is not read by any of
// these routes (the token-free stream above all); the file it points to is
// left alone. A link to another file inside the roots is still served.
TEST_F(StreamRoutesTest, FileRoutesReadThroughLinksOnlyWithinTheRoots) {
    namespace fs = std::filesystem;
    mavlet::test::TempDir elsewhere;
    const std::string outside = elsewhere.file("private.mp4");
    mavlet::test::makeClip(outside, 2);
    const std::string outsideBytes = mavlet::test::readFile(outside);
    mavlet::test::makeClip(media.file("store/real.mp4"), 2);
    // Three kinds of link: a file that leads out, a file that leads to another place inside the
    // root, and a folder that leads out. In the last case the file's own name is no link, so
    // checking only the final part of the path would miss it.
    fs::create_symlink(outside, media.file("out.mp4"));
    fs::create_symlink(media.file("store/real.mp4"), media.file("in.mp4"));
    fs::create_symlink(elsewhere.path(), media.file("away"));
    const int64_t linkedOut = addMedia("out.mp4", "video", 2);
    const int64_t folderOut = addMedia("away/private.mp4", "video", 2);
    const int64_t linkedIn = addMedia("in.mp4", "video", 2);

    for (const auto& route : kFileRoutes) {
        for (int64_t id : {linkedOut, folderOut}) {
            // Both outside items must get the plain "not found", the same text as for an id that
            // does not exist, so the reply does not tell that a file is there.
            auto r = call(route.method, strprintf("/api/media/%lld%s", static_cast<long long>(id), route.suffix),
                          route.body);
            EXPECT_EQ(r.status, 404) << route.name << " of media " << id;
            EXPECT_EQ(r.body, "not found\n") << route.name;
        }
        auto served = call(route.method, strprintf("/api/media/%lld%s", static_cast<long long>(linkedIn), route.suffix),
                           route.body);
        EXPECT_EQ(served.status, 200) << route.name << ": " << served.body.substr(0, 200);
        EXPECT_FALSE(served.body.empty()) << route.name;
    }
    EXPECT_EQ(mavlet::test::readFile(outside), outsideBytes);
    // The link itself must also be untouched: a route that replaced it with a file of its own
    // would leave the outside bytes as they were and still have changed the user's folder.
    EXPECT_EQ(fs::read_symlink(media.file("out.mp4")), outside);
    EXPECT_EQ(mavlet::test::readFile(media.file("in.mp4")), mavlet::test::readFile(media.file("store/real.mp4")));
    EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(linkedIn))).body,
              mavlet::test::readFile(media.file("store/real.mp4")));
}

// Moving the stored paths to an absolute prefix is the migration's purpose;
// a prefix that names a file outside the roots still reads nothing there.
class MigratedStreamTest : public StreamRoutesTest {
protected:
    // Keeps the stream routes and adds the migration to the same server, so one test can change a
    // stored path and then stream the item.
    void addRoutes(http::Router& r) override {
        StreamRoutesTest::addRoutes(r);
        r.handle("POST", "/api/admin/migrate-paths", api::bindRoute(handler, api::MigratePaths));
    }
};

TEST_F(MigratedStreamTest, AMigratedPathOutsideTheRootsIsNotStreamed) {
    mavlet::test::TempDir elsewhere;
    const std::string secret = elsewhere.file("passwd");
    mavlet::test::writeFile(secret, "root:x:0:0:secret\n");
    // Three spellings of one file: its plain path, one with a doubled slash and one with "/./" in
    // it. All name the same file to the system but differ as text, so comparing strings would not
    // be enough to refuse them.
    for (const std::string& prefix : {secret, "/" + secret, elsewhere.path() + "/./passwd"}) {
        SCOPED_TRACE(prefix);
        mavlet::test::writeFile(media.file("m/C0001.mp4"), "video bytes");
        const int64_t id = addMedia(media.file("m/C0001.mp4"));
        const std::string url = strprintf("/api/media/%lld/stream", static_cast<long long>(id));
        // Streaming works before the move, so the 404 afterwards is caused by the new path and not
        // by the row or the route.
        ASSERT_EQ(fetch(url).body, "video bytes");

        // The old prefix is the item's complete path, so nothing is left to append and the stored
        // path becomes exactly the new prefix, as the column check below confirms.
        nlohmann::json body = {{"old_prefix", media.file("m/C0001.mp4")}, {"new_prefix", prefix}};
        auto moved = post("/api/admin/migrate-paths", body.dump());
        ASSERT_EQ(moved.status, 200) << moved.body;
        EXPECT_EQ(parse(moved)["media_updated"], 1);
        EXPECT_EQ(column(id, "path"), prefix);

        auto r = fetch(url);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
        // Each round adds a row for the same file, so the old one is removed to keep the count of
        // updated rows at 1 and the next round independent.
        exec(strprintf("DELETE FROM media WHERE id = %lld", static_cast<long long>(id)));
    }
    EXPECT_EQ(mavlet::test::readFile(secret), "root:x:0:0:secret\n");
}
