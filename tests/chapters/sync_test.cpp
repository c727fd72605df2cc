/*
 * Runs the chapter syncer against real video files, a real database and the ffmpeg tools, then
 * reads the files back with ffprobe. Each test makes a clip, stores a media row and its markers,
 * and calls either SyncNow, which has finished when it returns, or Request, which works in the
 * background and needs WaitIdle before anything is checked. The syncer reads the stored path and
 * markers from the database, so a row must be changed before the sync is asked for. Beyond the
 * chapters themselves, the tests look at streams, stored size and hash, leftover files, and
 * renames that happen during a sync.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chapters/syncer.h"
#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "mediafile/lock.h"
#include "mediafile/moves.h"
#include "mediafile/rewrite.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"
#include "support/wait.h"

using namespace mavlet;
using nlohmann::json;

namespace {

// Times are in seconds, as ffprobe reports them, and the title is already unescaped.
struct ProbedChapter {
    double start, end;
    std::string title;
};

// A failed ffprobe run is recorded as a test failure and gives an empty list, so a test that
// expects no chapters still fails when the file cannot be read.
std::vector<ProbedChapter> probeChapters(const std::string& path) {
    auto run = platform::RunProcess({.argv = {"ffprobe", "-v", "error", "-show_chapters", "-of", "json", path}});
    EXPECT_TRUE(run && run->success());
    std::vector<ProbedChapter> out;
    if (!run || !run->success()) return out;
    for (const auto& c : json::parse(run->out).value("chapters", json::array())) {
        // ffprobe writes the times as JSON strings, hence the conversion. A chapter without tags
        // gets an empty title.
        out.push_back({std::stod(c.value("start_time", "0")), std::stod(c.value("end_time", "0")),
                       c.contains("tags") ? c["tags"].value("title", "") : ""});
    }
    return out;
}

std::vector<std::string> chapterTitles(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& c : probeChapters(path)) out.push_back(c.title);
    return out;
}

// Lists the streams in file order as type and tag, so comparing the lists from before and after a
// sync shows a stream that was lost, added, reordered or given another tag.
std::vector<std::string> streamKinds(const std::string& path) {
    auto streams = mediafile::ListStreams(path);
    EXPECT_TRUE(streams.ok());
    std::vector<std::string> out;
    if (streams.ok()) {
        for (const auto& s : *streams) out.push_back(s.codecType + "/" + s.codecTag);
    }
    return out;
}

// Returns -1 when the streams cannot be listed, which no expected count matches.
int chapterTracks(const std::string& path) {
    int n = 0;
    const auto streams = mediafile::ListStreams(path);
    EXPECT_TRUE(streams.ok());
    if (!streams.ok()) return -1;
    for (const auto& s : *streams) n += mediafile::IsChapterTrack(s) ? 1 : 0;
    return n;
}

// Prints the bare value without its key or section lines. A missing tag and a failed run both give
// an empty string, so this suits only checks that expect some text.
std::string formatTag(const std::string& path, const std::string& tag) {
    auto run = platform::RunProcess(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "format_tags=" + tag, "-of", "default=nw=1:nk=1", path}});
    std::string out = run && run->success() ? run->out : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<std::string> folderNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own database, media folder and temporary folder, and a syncer that works on
// them. The tables must exist before a row is added, so SetUp migrates first, and TearDown lets
// the syncer finish before the database under it is closed.
class ChapterSync : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
        // The function passed here opens the file for a stored path, by its folder and name. A
        // test can pass its own to act at the very moment the syncer opens a file.
        syncer = chapters::Syncer::New(
            runs, database,
            [](const std::string& stored) {
                return platform::HeldFile::Open(platform::FolderOf(stored), platform::FileName(stored));
            },
            tmp.path(), changes);
    }
    void TearDown() override {
        // SetUp may have stopped at a failed check before the syncer was made, so it can be null
        // here.
        if (syncer) syncer->WaitIdle();
        database->Close();
    }

    // Adds a video row and returns its id. The hash stays NULL unless asked for, and a duration of
    // 0 stands for one that is not known.
    int64_t addMedia(const std::string& path, double duration, bool withHash = false) {
        const std::optional<std::string> hash =
            withHash ? std::optional<std::string>(*platform::SHA256File(path)) : std::nullopt;
        auto r = database->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds, file_hash) "
            "VALUES (?, 'x', 'video', ?, ?, ?)",
            "C" + std::to_string(10000 + ++rows), path, duration, hash);
        EXPECT_TRUE(r.ok());
        return r->lastInsertId;
    }
    // An absent end or label is stored as NULL, which the syncer has to tell apart from an empty
    // label.
    int64_t addMarker(int64_t media, double start, std::optional<double> end, std::optional<std::string> label) {
        auto r = database->Writer().Exec(
            "INSERT INTO markers (media_id, timestamp_start, timestamp_end, label) VALUES (?, ?, ?, ?)", media, start,
            end, label);
        EXPECT_TRUE(r.ok());
        return r->lastInsertId;
    }
    // A video of 4 s with one marker at 1 s.
    int64_t addVideoWithMarker(const std::string& path, const std::string& label) {
        test::makeClip(path, test::ClipSpec{.seconds = 4});
        const int64_t id = addMedia(path, 4);
        addMarker(id, 1, std::nullopt, label);
        return id;
    }
    // A failed check leaves only this helper, not the test that called it, though the test is
    // still marked as failed.
    void exec(const std::string& sql) { ASSERT_TRUE(database->ExecScript(sql).ok()) << sql; }

    // Members are destroyed in reverse order, so the folders declared here outlive the database
    // and the syncer that use files in them.
    test::TempDir dir, media, tmp;
    db::DB database;
    mediafile::FileChanges changes;
    std::shared_ptr<chapters::Syncer> syncer;
    // Last: its runs are asked to stop and joined first.
    taskprogress::BackgroundRuns runs;
    int rows = 0;
};

TEST_F(ChapterSync, MkvGetsChaptersAndKeepsEveryStreamAndItsMetadata) {
    const std::string srt = media.file("subs.srt");
    test::writeFile(srt, "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
    const std::string path = media.file("film.mkv");
    // Four inputs give one video, two audio and one subtitle stream. Each is mapped by hand,
    // because ffmpeg on its own would pick just one audio stream and the test would not notice a
    // dropped second one.
    auto made =
        platform::RunProcess({.argv = {"ffmpeg",  "-v",        "error",     "-y",
                                       "-f",      "lavfi",     "-i",        "testsrc=size=32x24:rate=2:duration=100",
                                       "-f",      "lavfi",     "-i",        "sine=frequency=440:duration=100",
                                       "-f",      "lavfi",     "-i",        "sine=frequency=880:duration=100",
                                       "-i",      srt,         "-map",      "0",
                                       "-map",    "1",         "-map",      "2",
                                       "-map",    "3",         "-c:v",      "libx264",
                                       "-preset", "ultrafast", "-c:a",      "aac",
                                       "-c:s",    "srt",       "-metadata", "title=Kept title",
                                       path}});
    ASSERT_TRUE(made && made->success());
    const auto before = streamKinds(path);
    ASSERT_EQ(before.size(), 4u);

    const int64_t id = addMedia(path, 100);
    // The markers are added out of order, 70 before 10 and 40, so the expected list also proves
    // they are sorted by start.
    addMarker(id, 70, std::nullopt, std::nullopt);
    addMarker(id, 10, 25, std::string("a;b=c"));
    addMarker(id, 40, std::nullopt, std::string("forty"));
    syncer->SyncNow(id);

    const auto chapters = probeChapters(path);
    ASSERT_EQ(chapters.size(), 3u);
    // Only the first marker has its own end. The one at 40 runs to the next start at 70, and the
    // last runs to the stored duration of 100 and gets its title from its start.
    const std::vector<std::tuple<double, double, std::string>> want = {
        {10, 25, "a;b=c"}, {40, 70, "forty"}, {70, 100, "Marker 70s"}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_DOUBLE_EQ(chapters[i].start, std::get<0>(want[i]));
        EXPECT_DOUBLE_EQ(chapters[i].end, std::get<1>(want[i]));
        EXPECT_EQ(chapters[i].title, std::get<2>(want[i]));
    }
    EXPECT_EQ(streamKinds(path), before);
    EXPECT_EQ(formatTag(path, "title"), "Kept title");
    // The rewrite must leave no working copy beside the video.
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"film.mkv", "subs.srt"}));
    EXPECT_TRUE(folderNames(tmp.path()).empty()) << "the chapter file is removed";
}

TEST_F(ChapterSync, Mp4KeepsOneChapterTrackThroughEditsAndNoneWithoutMarkers) {
    const std::string path = media.file("clip.mp4");
    test::makeClip(path, 6);
    // The hash is stored from the start, so the check further down shows that it is replaced after
    // a rewrite and not merely filled in.
    const int64_t id = addMedia(path, 6, true);
    const int64_t first = addMarker(id, 1, std::nullopt, std::string("one"));
    addMarker(id, 2.5, std::nullopt, std::string("two"));
    addMarker(id, 4, std::nullopt, std::string("three"));
    // From the second round on, the file already has a chapter track from the round before. The
    // count would grow to 2 if that track were copied along with the video and audio.
    for (int edit = 0; edit < 3; ++edit) {
        exec("UPDATE markers SET label = 'one v" + std::to_string(edit) + "' WHERE id = " + std::to_string(first));
        syncer->SyncNow(id);
        EXPECT_EQ(chapterTracks(path), 1) << "after edit " << edit;
    }
    const auto chapters = probeChapters(path);
    ASSERT_EQ(chapters.size(), 3u);
    // MP4 keeps chapters as a track of samples, so they read back contiguous from 0.
    EXPECT_EQ(chapters[0].title, "one v2");
    EXPECT_EQ(chapters[1].title, "two");
    EXPECT_EQ(chapters[2].title, "three");
    // The start of the first chapter is left out, since its marker at 1 s does not come back as 1
    // from this container.
    EXPECT_DOUBLE_EQ(chapters[1].start, 2.5);
    EXPECT_DOUBLE_EQ(chapters[2].start, 4);
    EXPECT_EQ(streamKinds(path).size(), 3u);  // video, audio and the one chapter track

    // The stored size and hash follow the rewritten file: no fixity mismatch.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    auto size = database->QueryInt("SELECT file_size FROM media WHERE id = ?", id);
    EXPECT_EQ(size->value_or(-1), st.st_size);
    auto hash = database->QueryText("SELECT file_hash FROM media WHERE id = ?", id);
    EXPECT_EQ(hash->value_or(""), *platform::SHA256File(path));

    // With no markers left the sync still has to rewrite the file, to take out the chapter track
    // written earlier. Video and audio remain.
    exec("DELETE FROM markers WHERE media_id = " + std::to_string(id));
    syncer->SyncNow(id);
    EXPECT_TRUE(probeChapters(path).empty());
    EXPECT_EQ(chapterTracks(path), 0);
    EXPECT_EQ(streamKinds(path).size(), 2u);
}

// Marker times are stored as sent, however far out; the chapters written
// stay within what the containers hold, so this and every later rewrite of
// the video succeeds.
TEST_F(ChapterSync, OutOfRangeMarkerTimesAreWrittenWithinTheVideo) {
    struct Case {
        const char* file;
        double storedDuration;  // 0: not known
        double lastStart;       // where the markers past the end begin
    };
    // Each container is tried with a known and an unknown duration. Without one, times are held at
    // 2147483647 ms, which is 2147483.647 s, so the whole seconds serve as a lower bound.
    const Case cases[] = {
        {"far.mkv", 6, 6}, {"far.mp4", 6, 6}, {"unknown.mkv", 0, 2147483}, {"unknown.mp4", 0, 2147483}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = media.file(c.file);
        test::makeClip(path, 6);
        const int64_t id = addMedia(path, c.storedDuration);
        // This end lies before its start and the start is negative, so the chapter begins at 0 and
        // runs to the next marker at 2.
        addMarker(id, -5, -10, std::string("before"));
        addMarker(id, 2, 1, std::string("backwards"));
        addMarker(id, 3, 1e300, std::string("endless"));
        const int64_t last = addMarker(id, 1e308, std::nullopt, std::string("beyond"));
        // The first round changes nothing in the row. The second sync then works on a file that
        // already holds the chapters at the limit, which shows they can be read and rewritten.
        for (const char* label : {"beyond", "renamed"}) {
            exec(std::string("UPDATE markers SET label = '") + label + "' WHERE id = " + std::to_string(last));
            syncer->SyncNow(id);
            const auto chapters = probeChapters(path);
            ASSERT_EQ(chapters.size(), 4u) << label;
            EXPECT_EQ(chapters[0].title, "before");
            EXPECT_EQ(chapters[3].title, label);
            EXPECT_DOUBLE_EQ(chapters[0].start, 0);
            EXPECT_DOUBLE_EQ(chapters[1].start, 2);
            EXPECT_DOUBLE_EQ(chapters[2].start, 3);
            // Only a lower bound is checked, as the container may store the start with its own
            // rounding.
            EXPECT_GE(chapters[3].start, c.lastStart);
            for (const auto& ch : chapters) EXPECT_GE(ch.end, ch.start) << ch.title;
        }
        // The comparison is done in SQL because 1e308 does not fit the integer that QueryInt
        // returns.
        auto kept = database->QueryInt("SELECT timestamp_start = 1e308 FROM markers WHERE id = ?", last);
        EXPECT_EQ(kept->value_or(0), 1) << "the row keeps the time as sent";
    }
}

// Two ways to be left alone: the AVI is not a chapter container, and the broken file has a fitting
// extension but cannot be read as a video. Neither may change by a byte or leave a working file
// behind.
TEST_F(ChapterSync, OtherFilesAndBrokenVideosStayAsTheyWere) {
    const std::string avi = media.file("old.avi");
    test::makeClip(avi, test::ClipSpec{.seconds = 2, .codecs = {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}});
    const std::string broken = media.file("broken.mp4");
    test::writeFile(broken, "not a video at all");
    const std::string aviBytes = test::readFile(avi);
    for (const std::string& path : {avi, broken}) {
        const int64_t id = addMedia(path, 2);
        addMarker(id, 1, std::nullopt, std::string("m"));
        syncer->SyncNow(id);
    }
    EXPECT_EQ(test::readFile(avi), aviBytes);
    EXPECT_EQ(test::readFile(broken), "not a video at all");
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"broken.mp4", "old.avi"}));
    EXPECT_TRUE(folderNames(tmp.path()).empty());
}

TEST_F(ChapterSync, RequestsCoalesceAndTheLastChangeWins) {
    const std::string path = media.file("busy.mkv");
    test::makeClip(path, test::ClipSpec{.seconds = 4});
    const int64_t id = addMedia(path, 4);
    const int64_t marker = addMarker(id, 1, std::nullopt, std::string("start"));
    // The requests come faster than a rewrite can finish, so many fall into a running sync. How
    // many syncs result is not checked, only that a change made during one is not lost.
    for (int i = 0; i < 20; ++i) {
        exec("UPDATE markers SET label = 'v" + std::to_string(i) + "' WHERE id = " + std::to_string(marker));
        syncer->Request(id);
    }
    syncer->WaitIdle();
    const auto chapters = probeChapters(path);
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].title, "v19");
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"busy.mkv"}));
}

// A marker added just before a rename of its video: the sync asked for waits
// for the rename's lock and then writes the file under its new name.
TEST_F(ChapterSync, ASyncWaitingForARenameWritesTheRenamedFile) {
    const std::string before = media.file("Ferien.mkv"), after = media.file("K3X9Q2ZA.mkv");
    const int64_t id = addVideoWithMarker(before, "Strand");
    {
        // The lock comes from the same set the syncer was given, so the sync for this id cannot
        // pass it until the block ends.
        mediafile::MediaLock renaming(*changes.locks, id);
        syncer->Request(id);
        // This test's own lock counts as one user and the waiting sync as the second. Renaming
        // before the count reaches 2 could let the sync start late and prove nothing about
        // waiting.
        ASSERT_TRUE(test::waitUntil([&] { return changes.locks->Users(id) == 2; })) << "the sync waits for the lock";
        const mediafile::PlannedMove move{.mediaId = id, .oldStored = before, .newStored = after};
        // The result holds a value only when the move failed.
        ASSERT_FALSE(mediafile::MoveMediaFile(*database, move, before, after).has_value());
    }
    // This must stay outside the block above: with the lock still held, the sync could not finish
    // and the wait would not end.
    syncer->WaitIdle();
    EXPECT_EQ(chapterTitles(after), (std::vector<std::string>{"Strand"}));
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"K3X9Q2ZA.mkv"}));
}

// A move that takes no lock (the scanner finding a file moved by hand)
// changes the stored path while the sync runs: the sync starts again on the
// new path, by request and when called directly.
TEST_F(ChapterSync, APathThatMovesDuringTheSyncIsSyncedAgain) {
    int round = 0;
    for (const bool requested : {true, false}) {
        SCOPED_TRACE(requested ? "requested" : "direct");
        // The counter goes up only in the next line, so a round uses the same number for both
        // names, such as old0.mkv and new0.mkv.
        const std::string before = media.file(strprintf("old%d.mkv", round));
        const std::string after = media.file(strprintf("new%d.mkv", round++));
        const int64_t id = addVideoWithMarker(before, "Berg");
        int opened = 0;
        auto moving = chapters::Syncer::New(
            runs, database,
            [&](const std::string& stored) {
                // Only the first opening moves the file. By then the syncer has already read the
                // old path from the row, so opening it fails and the second call comes with the
                // new path.
                if (opened++ == 0) {
                    std::filesystem::rename(before, after);
                    EXPECT_TRUE(database->Writer().Exec("UPDATE media SET path = ? WHERE id = ?", after, id).ok());
                }
                return platform::HeldFile::Open(platform::FolderOf(stored), platform::FileName(stored));
            },
            tmp.path(), changes);
        if (requested) {
            moving->Request(id);
            // The function above holds references to variables of this round, so the background
            // work has to end before the round does.
            moving->WaitIdle();
        } else {
            moving->SyncNow(id);
        }
        // Two openings mean one failed try and one repeat. More would show that it goes on
        // retrying after it has succeeded.
        EXPECT_EQ(opened, 2);
        EXPECT_EQ(chapterTitles(after), (std::vector<std::string>{"Berg"}));
    }
}

}  // namespace
