/*
 * Drives the conversion of media items to MP4 through the HTTP routes and checks the outcome on
 * disk and in the database, together with the parsing helpers beneath it. The usual path is that
 * addVideo makes a real clip and its row, convert posts the request and returns the planned mode
 * and paths, waitTask waits for the background task, and expectConverted holds the row against a
 * fresh probe of the file. Files and row change in the background, so a test has to wait for the
 * task before it reads them. Restoring and deleting the archived source start from that same
 * finished state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "api/media/convert.h"
#include "api/fileops_fixture.h"
#include "mediatool/convert.h"
#include "platform/hash.h"
#include "support/link_swapper.h"
#include "support/media_fixtures.h"
#include "taskprogress/background.h"

using namespace mavlet;
using api::test::FileopsTest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Encoder arguments for makeClip. MPEG-4 video must be encoded anew, while H.264 can be copied;
// ac3 is not a sound browsers play, aac is.
const std::vector<std::string> kMPEG4 = {"-c:v", "mpeg4", "-c:a", "ac3"};
const std::vector<std::string> kH264AC3 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3"};
const std::vector<std::string> kH264AAC = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};

// Builds the real clips that a conversion needs and judges the result by probing and decoding the
// file, so a row that merely claims H.264 does not pass.
class ConvertTest : public FileopsTest {
protected:
    // A media row over a freshly made file, its codecs as the scanner records them.
    int64_t addVideo(const std::string& name, const std::vector<std::string>& codecArgs, bool hashed = true) {
        mavlet::test::makeClip(media.file(name), {.codecs = codecArgs});
        // Probed rather than taken from codecArgs, which name encoders: a clip made with libx265
        // is recorded as hevc.
        auto p = probe(media.file(name));
        std::optional<std::string> hash;
        // With `hashed` false the row keeps a null hash, which lets a test see that a conversion
        // does not add one.
        if (hashed) hash = *platform::SHA256File(media.file(name));
        return addMedia({.path = name,
                         .duration = p.Duration,
                         .codecVideo = p.CodecVideo,
                         .codecAudio = p.CodecAudio,
                         .hash = hash});
    }
    // Returns as soon as the request is answered; the conversion itself must still be waited for.
    // An item that needs no conversion also gets a 200, so callers tell the two apart by the
    // status field.
    json convert(int64_t id) {
        auto r = post("/api/media/" + std::to_string(id) + "/convert-mp4");
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r);
    }
    // `name` is pasted into the SQL, so it has to be a plain column name. A NULL reads as
    // "<null>", which keeps it apart from an empty string.
    std::string column(int64_t id, const std::string& name) {
        return queryText("SELECT " + name + " FROM media WHERE id = " + std::to_string(id)).value_or("<null>");
    }
    // Without a name this is the archive folder itself, with one the path of that archived file.
    std::string originals(const std::string& name = "") const {
        return cfg->DataDir + "/originals" + (name.empty() ? "" : "/" + name);
    }
    // The id under which the task list and the registered runs know this item's conversion.
    std::string task(int64_t id) const { return "convert_" + std::to_string(id); }

    // The row describes the converted file truthfully and it plays.
    void expectConverted(int64_t id, const std::string& name, const std::string& audio) {
        const std::string path = media.file(name);
        EXPECT_EQ(column(id, "path"), name);
        EXPECT_EQ(column(id, "container"), "mp4");
        // The file must first be H.264 with the expected sound by its own probe, and only then is
        // the row compared with it; a row and a file that are wrong in the same way do not pass.
        const auto p = probe(path);
        EXPECT_EQ(p.CodecVideo, "h264");
        EXPECT_EQ(p.CodecAudio, audio);
        EXPECT_EQ(column(id, "codec_video"), p.CodecVideo);
        EXPECT_EQ(column(id, "codec_audio"), p.CodecAudio);
        EXPECT_EQ(column(id, "file_size"), std::to_string(std::filesystem::file_size(path)));
        // Needs an item that was added with a hash, because one without keeps its null after the
        // conversion.
        EXPECT_EQ(column(id, "file_hash"), *platform::SHA256File(path));
        EXPECT_TRUE(decodesCleanly(path)) << name;
    }
};

}  // namespace

TEST(ConvertHelpers, ReadFFmpegTimesAndProgress) {
    // A time needs exactly three fields, and a field that is no number counts as zero: "aa:01:01"
    // gives 0 + 60 + 1 = 61, while "01:02" and "1:2:3:4" give 0. A leading blank and a trailing
    // carriage return do no harm.
    const std::pair<const char*, double> times[] = {
        {"00:01:02.50", 62.5}, {" 01:00:00.00\r", 3600}, {"N/A", 0}, {"01:02", 0}, {"1:2:3:4", 0}, {"aa:01:01", 61},
    };
    for (const auto& [text, seconds] : times) EXPECT_DOUBLE_EQ(mediatool::ParseFFmpegTime(text), seconds) << text;

    // 30 of 120 seconds is 25 percent; the 180 seconds in the next line would be 150 and are held
    // at 100.
    EXPECT_EQ(mediatool::ProgressPercent("frame=  1 fps=0.0 time=00:00:30.00 bitrate=N/A speed=1x", 120), 25);
    EXPECT_EQ(mediatool::ProgressPercent("size= 1kB time=00:03:00.00 bitrate", 120), 100);
    // No value at all, rather than 0 percent, comes back when the time is N/A, the total is 0 or
    // the line names no time.
    EXPECT_EQ(mediatool::ProgressPercent("time=N/A bitrate=N/A", 120), std::nullopt);
    EXPECT_EQ(mediatool::ProgressPercent("time=00:00:30.00", 0), std::nullopt);
    EXPECT_EQ(mediatool::ProgressPercent("no progress here", 120), std::nullopt);

    for (const char* yes : {"h264", "H264", "avc1", "libx264-h264"}) {
        EXPECT_TRUE(mediatool::IsH264Compatible(yes)) << yes;
    }
    // An empty video codec is not compatible, while an empty sound codec is accepted below:
    // without sound there is nothing to convert.
    for (const char* no : {"", "mpeg4", "vp9", "av1", "mjpeg", "hevc", "h265"}) {
        EXPECT_FALSE(mediatool::IsH264Compatible(no)) << no;
    }
    for (const char* yes : {"", "aac", "AAC", "mp3", "opus", "flac"})
        EXPECT_TRUE(mediatool::IsSoundBrowsersPlay(yes)) << yes;
    for (const char* no : {"ac3", "eac3", "dts", "truehd", "alac", "pcm_s16le", "vorbis"}) {
        EXPECT_FALSE(mediatool::IsSoundBrowsersPlay(no)) << no;
    }
}

TEST_F(ConvertTest, AnMP4WithH264AndSoundBrowsersPlayNeedsNoConversion) {
    for (const char* audio : {"aac", "mp3", "opus", "flac", ""}) {
        // The five items share one path and no file is made for them, so the reply has to come
        // from the row alone.
        const int64_t id = addMedia({.path = "ready.mp4", .codecVideo = "h264", .codecAudio = audio});
        auto r = post("/api/media/" + std::to_string(id) + "/convert-mp4");
        EXPECT_EQ(r.body, "{\"message\":\"Datei ist bereits im MP4/H.264-Format\",\"status\":\"already_compatible\"}\n")
            << audio;
    }
    EXPECT_EQ(post("/api/media/999/convert-mp4").status, 404);
    // This route tells a malformed id (400) from an unknown one (404); the archive and restore
    // routes treat a malformed id as an item without an archive.
    auto bad = post("/api/media/abc/convert-mp4");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid id\n");
}

// An HEVC MP4, which the browser cannot decode, becomes an H.264 MP4 under
// its own name: the item's detail names the new file and codec, the file is
// served with byte ranges (so the player seeks in it), and a second request
// finds nothing left to convert.
TEST_F(ConvertTest, AnHEVCMP4IsEncodedAsH264AndThenPlaysDirectly) {
    const int64_t id = addVideo(
        "clip.mp4", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    // Guards the premise: with any other codec in the source the conversion below would prove
    // nothing.
    ASSERT_EQ(column(id, "codec_video"), "hevc");
    const std::string item = "/api/media/" + std::to_string(id);
    auto reply = convert(id);
    EXPECT_EQ(reply["status"], "converting");
    EXPECT_EQ(reply["mode"], "reencode");
    // The source still occupies clip.mp4 while it is read, so the result is planned under another
    // name. It takes the name clip.mp4 once the source has moved to the archive.
    EXPECT_EQ(reply["output"], media.file("clip_converted.mp4"));
    EXPECT_EQ(reply["archive"], originals("clip.mp4"));
    // Without this flag a task list that lacks the id would pass, as the checks inside the loop
    // would not run.
    bool listed = false;
    for (const auto& t : taskRuns.tasks.All()) {
        if (t.ID != task(id)) continue;
        listed = true;
        EXPECT_EQ(t.Type, "convert");
        EXPECT_EQ(t.Label, "Konvertiere \xE2\x86\x92 MP4 (reencode)");
    }
    EXPECT_TRUE(listed);
    ASSERT_EQ(waitTask(task(id)), "done");

    expectConverted(id, "clip.mp4", "aac");
    auto detail = parse(get(item));
    EXPECT_EQ(detail["path"], "clip.mp4");
    EXPECT_EQ(detail["codec_video"], "h264");
    auto ranged = call("GET", item + "/stream", "", {"Range: bytes=100-199"});
    EXPECT_EQ(ranged.status, 206);
    // Both ends of a byte range count: 199 - 100 + 1 = 100.
    EXPECT_EQ(ranged.body.size(), 100u);
    EXPECT_EQ(ranged.header("Content-Type"), "video/mp4");
    EXPECT_EQ(convert(id)["status"], "already_compatible");
}

TEST_F(ConvertTest, AnAVIIsReencodedAndItsSourceArchived) {
    const int64_t id = addVideo("old.avi", kMPEG4);
    // Read before the conversion starts, to prove later that the archive holds the source byte for
    // byte.
    const std::string sourceBytes = mavlet::test::readFile(media.file("old.avi"));
    auto reply = convert(id);
    EXPECT_EQ(reply["status"], "converting");
    EXPECT_EQ(reply["mode"], "reencode");
    // An AVI leaves the .mp4 name free, so the result needs no "_converted" in its name.
    EXPECT_EQ(reply["output"], media.file("old.mp4"));
    EXPECT_EQ(reply["archive"], originals("old.avi"));
    ASSERT_EQ(waitTask(task(id)), "done");

    expectConverted(id, "old.mp4", "aac");
    // The exact list shows that neither the source nor a half-written output stays in the media
    // root.
    EXPECT_EQ(listFolder(media.path()), std::vector<std::string>{"old.mp4"});
    EXPECT_EQ(mavlet::test::readFile(originals("old.avi")), sourceBytes);
    // The place of the archive is kept in a settings row keyed by the media id. Restore relies on
    // it, as the test of deletion shows by planting such a row.
    EXPECT_EQ(queryText("SELECT value FROM settings WHERE key = 'original_archive_" + std::to_string(id) + "'"),
              originals("old.avi"));

    auto archive = parse(get("/api/media/" + std::to_string(id) + "/original-archive"));
    EXPECT_EQ(
        archive,
        (json{
            {"exists", true}, {"filename", "old.avi"}, {"path", originals("old.avi")}, {"size", sourceBytes.size()}}));
}

TEST_F(ConvertTest, RemuxCopiesH264AndConvertsOnlyTheAudioThatNeedsIt) {
    // plain.avi and bframes.avi differ only in "-bf 0", which keeps libx264 from using B-frames;
    // that alone decides between remux and reencode.
    const struct {
        const char* name;
        std::vector<std::string> codecs;
        const char* mode;
    } cases[] = {
        {"ac3.mkv", kH264AC3, "remux"},
        {"aac.mkv", kH264AAC, "remux"},
        {"plain.avi", {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "ac3"}, "remux"},
        // AVI keeps no presentation times: B-frames cannot be copied in order.
        {"bframes.avi", kH264AC3, "reencode"},
    };
    // Whatever the mode, the end is the same: H.264 with aac in an MP4 named after the source's
    // stem, so ac3.mkv becomes ac3.mp4.
    for (const auto& c : cases) {
        const int64_t id = addVideo(c.name, c.codecs);
        EXPECT_EQ(convert(id)["mode"], c.mode) << c.name;
        ASSERT_EQ(waitTask(task(id)), "done") << c.name;
        expectConverted(id, std::filesystem::path(c.name).stem().string() + ".mp4", "aac");
    }
}

TEST_F(ConvertTest, AnMP4SourceTakesItsNameBackOnceArchivedAndRestoreSwapsThemAgain) {
    // The container and the sound are already right; the mpeg4 video alone calls for the
    // conversion.
    const int64_t id = addVideo("film.mp4", {"-c:v", "mpeg4", "-c:a", "aac"});
    const std::string sourceBytes = mavlet::test::readFile(media.file("film.mp4"));
    EXPECT_EQ(convert(id)["output"], media.file("film_converted.mp4"));
    ASSERT_EQ(waitTask(task(id)), "done");
    expectConverted(id, "film.mp4", "aac");
    EXPECT_EQ(listFolder(media.path()), std::vector<std::string>{"film.mp4"});

    auto r = post("/api/media/" + std::to_string(id) + "/restore-original");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    // Source and result both bear the name film.mp4, so a look at the name would pass without a
    // restore. Bytes, codec and hash tell the two apart.
    EXPECT_EQ(mavlet::test::readFile(media.file("film.mp4")), sourceBytes);
    EXPECT_EQ(column(id, "codec_video"), "mpeg4");
    EXPECT_EQ(column(id, "file_hash"), platform::SHA256Hex(sourceBytes));
}

TEST_F(ConvertTest, RestoreBringsTheSourceBackAndRemovesTheConvertedFile) {
    const int64_t id = addVideo("a.avi", kMPEG4, false);
    const std::string sourceBytes = mavlet::test::readFile(media.file("a.avi"));
    convert(id);
    ASSERT_EQ(waitTask(task(id)), "done");
    EXPECT_EQ(column(id, "file_hash"), "<null>");  // none before, none invented

    auto r = post("/api/media/" + std::to_string(id) + "/restore-original");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(listFolder(media.path()), std::vector<std::string>{"a.avi"});
    EXPECT_EQ(mavlet::test::readFile(media.file("a.avi")), sourceBytes);
    EXPECT_EQ(column(id, "path"), "a.avi");
    EXPECT_EQ(column(id, "codec_video"), "mpeg4");
    EXPECT_EQ(column(id, "file_size"), std::to_string(sourceBytes.size()));
    EXPECT_EQ(get("/api/media/" + std::to_string(id) + "/original-archive").body, "{\"exists\":false}\n");
    // A restore uses up the archive entry, so a second one finds nothing.
    auto again = post("/api/media/" + std::to_string(id) + "/restore-original");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, "no archive found\n");
}

// The source's path keeps flipping to a link to a video outside the media
// root while it is converted, and the converted file's while it is
// restored: each step reads, archives and replaces only the file it checked.
// Nothing outside is read or written, and every file left in the root or the
// archive is the user's video.
TEST_F(ConvertTest, ConversionAndRestoreNeverFollowALinkSwappedIn) {
    constexpr int kRounds = 5;
    mavlet::test::TempDir elsewhere;
    // The outside clip measures 96x32, unlike the 64x48 of the user's clips, so a copy of it in
    // the root or the archive is found by its resolution at the end.
    mavlet::test::makeClip(elsewhere.file("outside.avi"), {.size = "96x32", .codecs = kMPEG4});
    const std::string outsideBytes = mavlet::test::readFile(elsewhere.file("outside.avi"));
    for (int i = 0; i < kRounds; ++i) {
        const std::string name = "v" + std::to_string(i);
        const int64_t id = addVideo(name + ".avi", kMPEG4);
        {
            // Lives only in this block, so the .avi name has stopped flipping before the next
            // swapper starts on the .mp4 name.
            mavlet::test::LinkSwapper swapper(media.file(name + ".avi"), elsewhere.file("outside.avi"));
            auto r = post("/api/media/" + std::to_string(id) + "/convert-mp4");
            // Which of the two answers comes depends on timing. A 404 starts no task, so only a
            // 200 is waited for, and there "done" and "error" are both a proper end.
            EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
            if (r.status == 200) {
                EXPECT_NE(waitTask(task(id)), "timeout");
            }
            swapper.stop();
        }
        // A refused or failed conversion leaves the row at its old path, and this round has
        // nothing to restore.
        if (column(id, "path") != name + ".mp4") continue;
        mavlet::test::LinkSwapper swapper(media.file(name + ".mp4"), elsewhere.file("outside.avi"));
        auto r = post("/api/media/" + std::to_string(id) + "/restore-original");
        EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 409) << r.status << " " << r.body;
    }
    // A write through the link would change these bytes, and a file created or removed beside them
    // would change the folder's list.
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("outside.avi")), outsideBytes);
    EXPECT_EQ(listFolder(elsewhere.path()), std::vector<std::string>{"outside.avi"});
    for (const std::string& folder : {media.path(), originals()}) {
        for (const std::string& name : listFolder(folder)) {
            const std::string path = folder + "/" + name;
            // Looks at the entry itself; the probe in the next line would follow a link.
            EXPECT_FALSE(std::filesystem::is_symlink(path)) << path;
            EXPECT_EQ(probe(path).Resolution, "64x48") << path;
        }
    }
}

TEST_F(ConvertTest, DeleteRemovesTheArchivedSource) {
    const int64_t id = addVideo("d.avi", kMPEG4);
    convert(id);
    ASSERT_EQ(waitTask(task(id)), "done");
    const std::string target = "/api/media/" + std::to_string(id) + "/original-archive";
    auto r = call("DELETE", target);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    EXPECT_FALSE(mavlet::test::exists(originals("d.avi")));
    EXPECT_EQ(get(target).body, "{\"exists\":false}\n");
    auto again = call("DELETE", target);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, "no archive found\n");
    // A non-numeric id names no archive.
    EXPECT_EQ(get("/api/media/abc/original-archive").body, "{\"exists\":false}\n");
    EXPECT_EQ(call("DELETE", "/api/media/abc/original-archive").status, 404);
    EXPECT_EQ(post("/api/media/abc/restore-original").status, 404);

    // Planting an entry whose file does not exist separates the two 404 replies: no entry at all,
    // and an entry without its file.
    putSetting("original_archive_" + std::to_string(id), originals("vanished.avi"));
    auto missing = post("/api/media/" + std::to_string(id) + "/restore-original");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "archive file missing\n");
}

TEST_F(ConvertTest, ExistingFilesAreNeverReplaced) {
    const int64_t id = addVideo("clip.mkv", kMPEG4);
    mavlet::test::writeFile(media.file("clip.mp4"), "user file one");
    mavlet::test::writeFile(media.file("clip_converted.mp4"), "user file two");
    mavlet::test::writeFile(originals("clip.mkv"), "an older archive");
    // clip.mp4 and clip_converted.mp4 are both taken, so the numbering goes on with 2. The archive
    // name is taken as well, and there the media id is put in front: item 1 would give 1_clip.mkv.
    EXPECT_EQ(convert(id)["output"], media.file("clip_converted_2.mp4"));
    ASSERT_EQ(waitTask(task(id)), "done");

    EXPECT_EQ(mavlet::test::readFile(media.file("clip.mp4")), "user file one");
    EXPECT_EQ(mavlet::test::readFile(media.file("clip_converted.mp4")), "user file two");
    EXPECT_EQ(mavlet::test::readFile(originals("clip.mkv")), "an older archive");
    // The result keeps its numbered name, since clip.mp4 belongs to the user and not to the
    // source.
    expectConverted(id, "clip_converted_2.mp4", "aac");
    EXPECT_TRUE(mavlet::test::exists(originals(std::to_string(id) + "_clip.mkv")));
}

TEST_F(ConvertTest, AFailedConversionLeavesNothingBehind) {
    // These 4096 bytes are no video, yet the row names codecs, so the request is accepted and the
    // failure shows only in the task.
    mavlet::test::writeFile(media.file("broken.avi"), std::string(4096, 'z'));
    const int64_t id = addMedia({.path = "broken.avi", .duration = 2.0, .codecVideo = "mpeg4", .codecAudio = "mp3"});
    EXPECT_EQ(convert(id)["status"], "converting");
    EXPECT_EQ(waitTask(task(id)), "error");
    EXPECT_EQ(listFolder(media.path()), std::vector<std::string>{"broken.avi"});
    EXPECT_EQ(column(id, "path"), "broken.avi");
    // A successful conversion sets this to mp4, so the old value proves that the row was not
    // touched.
    EXPECT_EQ(column(id, "container"), "x");
    EXPECT_EQ(get("/api/media/" + std::to_string(id) + "/original-archive").body, "{\"exists\":false}\n");
    // The item is free for another attempt.
    EXPECT_EQ(convert(id)["mode"], "reencode");
    EXPECT_EQ(waitTask(task(id)), "error");
}

TEST_F(ConvertTest, OneConversionPerItemAndNoMoreThanTheHeavySlots) {
    // With a single slot, one held conversion is enough to use them all up.
    cfg->Concurrent.heavy_ops = 1;
    // A named pipe as the source holds the conversion until the test lets it fail.
    const std::string fifo = media.file("held.avi");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int64_t held = addMedia({.path = "held.avi", .duration = 2.0, .codecVideo = "mpeg4"});
    const int64_t other = addMedia({.path = "other.avi", .duration = 2.0, .codecVideo = "mpeg4"});
    std::atomic<bool> releasing{false};
    std::thread release;

    auto first = post("/api/media/" + std::to_string(held) + "/convert-mp4");
    EXPECT_EQ(parse(first)["status"], "converting");
    // The held run is registered under its task's name, which the shutdown reports.
    const auto running = taskRuns.runs.Running();
    EXPECT_NE(std::find(running.begin(), running.end(), task(held)), running.end())
        << "running: " << testing::PrintToString(running);
    // The only slot is taken, yet the same item hears that it is already running and not the 429:
    // the rule per item wins over the limit on slots.
    auto second = post("/api/media/" + std::to_string(held) + "/convert-mp4");
    EXPECT_EQ(second.body, "{\"message\":\"Konvertierung laeuft bereits\",\"status\":\"converting\"}\n");
    auto busy = post("/api/media/" + std::to_string(other) + "/convert-mp4");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, "too many requests, please wait\n");

    // Each reader of the pipe sees its end at once.
    release = std::thread([&] {
        while (!releasing) {
            // O_NONBLOCK makes this open fail at once while the pipe has no reader, so the loop
            // cannot hang. When it succeeds, the close gives the reader its end of file. It
            // repeats because the source may be opened more than once.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(5ms);  // a pulse, not a wait: each reader that comes meets an end soon
        }
    });
    EXPECT_EQ(waitTask(task(held)), "error");
    // The thread uses locals by reference, and destroying a std::thread that is still joinable
    // ends the program, so it is stopped and joined here.
    releasing = true;
    release.join();
    EXPECT_EQ(listFolder(media.path()), std::vector<std::string>{"held.avi"});
    // A failed run gives its slot back, so the item that got the 429 before is now accepted.
    auto freed = post("/api/media/" + std::to_string(other) + "/convert-mp4");
    EXPECT_EQ(parse(freed)["status"], "converting");
    EXPECT_EQ(waitTask(task(other)), "error");  // no such file
}
