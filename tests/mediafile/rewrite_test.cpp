/*
 * Runs real ffmpeg and ffprobe on small generated clips to check that a media file can be
 * rewritten in place with its streams, tags, chapters, mode and modification time kept. A rewrite
 * goes through a RewriteGate, which can end running rewrites and refuse new ones until it is
 * resumed; the variant for database items takes a FileChanges and also updates the item's size and
 * hash. Tags and chapters are read back with ffprobe, and folder listings show that no temporary
 * was left. The last test needs no files: its threads compete for the lock of one media id.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "mediafile/lock.h"
#include "mediafile/rewrite.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// Sorted, since a directory iterator gives no fixed order and the tests compare whole lists.
std::vector<std::string> folderNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Asks ffprobe for the bare value of one container tag, without wrappers or key. A failed run
// yields the same empty text as a missing tag.
std::string formatTag(const std::string& path, const std::string& tag) {
    auto run = platform::RunProcess(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "format_tags=" + tag, "-of", "default=nw=1:nk=1", path}});
    std::string out = run && run->success() ? run->out : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

size_t chapterCount(const std::string& path) {
    auto run = platform::RunProcess(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "chapter=id", "-of", "csv=p=0", path}});
    size_t n = 0;
    // ffprobe prints one line per chapter here, so the line breaks are the count; each comparison
    // adds 0 or 1.
    for (char c : run->out) n += c == '\n';
    return n;
}

// Gives the clip two chapters by copying its streams into a second file and renaming that over the
// first, as ffmpeg cannot write to the file it is reading. Both helper files are gone afterwards,
// so they do not show up in the folder.
void addChapters(const std::string& dir, const std::string& path) {
    const std::string meta = dir + "/chapters.txt";
    // With a time base of 1/1000 the marks are milliseconds: two chapters of one second each,
    // which fill the caller's two-second clip.
    test::writeFile(meta,
                    ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=a\n"
                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=b\n");
    const std::string out = dir + "/chaptered.mp4";
    // Input 0 is the clip and input 1 the chapter text, so all streams come from the first and the
    // chapters from the second.
    auto run = platform::RunProcess({.argv = {"ffmpeg", "-v", "error", "-y", "-i", path, "-i", meta, "-map", "0",
                                              "-map_chapters", "1", "-c", "copy", out}});
    ASSERT_TRUE(run && run->success());
    ASSERT_EQ(::rename(out.c_str(), path.c_str()), 0);
    ::unlink(meta.c_str());
}

mediafile::RewriteOptions withComment(const std::string& comment) {
    mediafile::RewriteOptions opts;
    opts.args = {"-metadata", "comment=" + comment};
    return opts;
}

}  // namespace

TEST(MediaRewrite, KeepsStreamsAndAttributesAndWritesOnlyWhatItIsGiven) {
    mediafile::RewriteGate gate;
    test::TempDir dir;
    const std::string srt = dir.file("s.srt");
    test::writeFile(srt, "1\n00:00:00,500 --> 00:00:01,000\nhi\n");
    const std::string path = dir.file("a.mp4");
    test::makeClip(path, test::ClipSpec{.seconds = 2, .subtitles = srt, .extra = {"-metadata", "title=Old title"}});
    ::unlink(srt.c_str());
    // The mode and the old modification time are set on purpose: a replacement file that did not
    // take them over would at least show the time of the rewrite.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const struct timespec past[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    const auto before = mediafile::ListStreams(path);
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before->size(), 3u);

    const auto out = mediafile::RewriteStreams(gate, path, withComment("new comment"));
    ASSERT_TRUE(out.ok()) << out.status.error().message << "\n" << out.ffmpegOutput;
    EXPECT_EQ(formatTag(path, "comment"), "new comment");
    EXPECT_EQ(formatTag(path, "title"), "Old title");
    EXPECT_EQ(mediafile::ListStreams(path)->size(), 3u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(out.newSize, st.st_size);
    // The subtitle file was unlinked before the rewrite, so a second name here would be a leftover
    // of it.
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"a.mp4"});
}

TEST(MediaRewrite, ChapteredMp4KeepsItsChaptersWithoutAnExtraTrack) {
    mediafile::RewriteGate gate;
    test::TempDir dir;
    const std::string path = dir.file("c.mp4");
    test::makeClip(path, 2);
    addChapters(dir.path(), path);
    ASSERT_EQ(mediafile::ListStreams(path)->size(), 3u);  // video, audio, chapter track
    // Two passes, because a rewrite that copied the chapter track as an ordinary stream while the
    // muxer wrote a new one would add a track each time.
    for (int i = 0; i < 2; ++i) {
        const auto out = mediafile::RewriteStreams(gate, path, withComment("pass " + std::to_string(i)));
        ASSERT_TRUE(out.ok()) << out.status.error().message;
    }
    const auto streams = mediafile::ListStreams(path);
    ASSERT_EQ(streams->size(), 3u);
    EXPECT_TRUE(mediafile::IsChapterTrack(streams->back()));
    EXPECT_EQ(chapterCount(path), 2u);
}

TEST(MediaRewrite, FailureLeavesTheFileAndNoTemporary) {
    mediafile::RewriteGate gate;
    test::TempDir dir;
    const std::string path = dir.file("a.mkv");
    test::makeClip(path, 1);
    const std::string bytes = test::readFile(path);
    // Somebody's file that happens to carry the first temporary name stays untouched.
    test::writeFile(dir.file("a.mkv.tmp.mkv"), "not ours");
    // ffmpeg itself rejects the unknown option, so the failure belongs to Stage::FFmpeg; the
    // missing file further down already fails in Stage::Prepare.
    mediafile::RewriteOptions bad;
    bad.args = {"-no-such-option-mavlet", "1"};
    const auto out = mediafile::RewriteStreams(gate, path, bad);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.stage, mediafile::Stage::FFmpeg);
    EXPECT_EQ(test::readFile(path), bytes);
    EXPECT_EQ(test::readFile(dir.file("a.mkv.tmp.mkv")), "not ours");
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"a.mkv", "a.mkv.tmp.mkv"}));

    const auto missing = mediafile::RewriteStreams(gate, dir.file("gone.mkv"), withComment("x"));
    EXPECT_EQ(missing.stage, mediafile::Stage::Prepare);
    // With the first name taken a successful rewrite uses a unique one.
    ASSERT_TRUE(mediafile::RewriteStreams(gate, path, withComment("ok")).ok());
    EXPECT_EQ(formatTag(path, "comment"), "ok");
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"a.mkv", "a.mkv.tmp.mkv"}));
}

TEST(MediaRewrite, StopEndsARunningRewriteAndRefusesNewOnes) {
    mediafile::RewriteGate gate;
    test::TempDir dir;
    const std::string path = dir.file("a.mkv");
    test::makeClip(path, 1);
    const std::string bytes = test::readFile(path);
    // A second input that never delivers keeps ffmpeg waiting until it is killed.
    const std::string fifo = dir.file("never.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    mediafile::RewriteOptions opts;
    opts.inputs = {fifo};
    mediafile::RewriteOutcome out;
    std::thread rewrite([&] { out = mediafile::RewriteStreams(gate, path, opts); });
    // Waiting for the temporary makes sure that Stop meets a rewrite under way. The result is
    // asserted only after the join, since a failed ASSERT would otherwise leave the test with a
    // joinable thread, whose destructor calls std::terminate.
    const bool began = test::waitUntil([&] { return std::filesystem::exists(dir.file("a.mkv.tmp.mkv")); });
    gate.Stop();
    rewrite.join();
    ASSERT_TRUE(began) << "ffmpeg never began its output";
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(gate.Running(), 0);
    EXPECT_EQ(test::readFile(path), bytes);
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"a.mkv", "never.fifo"}));
    EXPECT_EQ(mediafile::RewriteStreams(gate, path, withComment("x")).stage, mediafile::Stage::Prepare);
    gate.Resume();
    EXPECT_TRUE(mediafile::RewriteStreams(gate, path, withComment("x")).ok());
}

TEST(MediaRewrite, RecordsTheNewSizeAndOnlyAnExistingHash) {
    const mediafile::FileChanges changes;
    test::TempDir dir;
    auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
    ASSERT_TRUE(opened.ok());
    db::DB database = *opened;
    ASSERT_TRUE(db::Migrate(*database).ok());
    const std::string hashed = dir.file("h.mkv"), plain = dir.file("p.mkv");
    test::makeClip(hashed, 1);
    test::makeClip(plain, 1);
    // Both rows start with a size of 1, which no clip has, so a correct size must come from the
    // rewrite. Row 1 has the file's true hash and row 2 has NULL.
    ASSERT_TRUE(database
                    ->ExecScript(
                        "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, file_hash) VALUES "
                        "(1, 'AAAAAAAA', 'h', 'video', '" +
                        hashed + "', 1, '" + *platform::SHA256File(hashed) +
                        "'), "
                        "(2, 'BBBBBBBB', 'p', 'video', '" +
                        plain + "', 1, NULL)")
                    .ok());
    for (auto [id, path] : {std::pair<int64_t, std::string>{1, hashed}, {2, plain}}) {
        const auto out = mediafile::RewriteMediaFile(changes, *database, id, path, withComment("c"));
        ASSERT_TRUE(out.ok()) << out.status.error().message;
        struct stat st;
        ::stat(path.c_str(), &st);
        EXPECT_EQ(database->QueryInt("SELECT file_size FROM media WHERE id = ?", id)->value_or(0), st.st_size);
    }
    // The rewrite changed the bytes, so the stored hash must be that of the new file; row 2 had
    // none and must not gain one.
    EXPECT_EQ(database->QueryText("SELECT file_hash FROM media WHERE id = 1")->value_or(""),
              *platform::SHA256File(hashed));
    EXPECT_FALSE(database->QueryText("SELECT file_hash FROM media WHERE id = 2")->has_value());
    EXPECT_EQ(changes.locks->InUse(), 0u);
    database->Close();
}

TEST(MediaLock, OneHolderPerMediaIdAtATime) {
    mediafile::MediaLocks locks;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> otherHeld{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            mediafile::MediaLock lock(locks, 7);
            // The count drops again before the lock is released, because the lock lives until the
            // end of the thread's body. A count above 1 therefore means two holders of id 7.
            const int now = ++inside;
            most = std::max(most.load(), now);
            {
                // Another media id is not held up by this one.
                mediafile::MediaLock other(locks, 8 + 0 * now);
                // The other id is 8 whatever the count is. Each thread takes 8 only while it holds
                // 7, so the order is fixed and the two locks cannot deadlock.
                ++otherHeld;
            }
            std::this_thread::sleep_for(5ms);  // held a real moment, so that a second holder let in would overlap
            --inside;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(otherHeld.load(), 8);
    EXPECT_EQ(locks.InUse(), 0u);
}
