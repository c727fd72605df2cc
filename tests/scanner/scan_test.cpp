// The scan and import on real files: tiny media made with ffmpeg in a
// temporary media root, a migrated SQLite database, and ffprobe to check what
// the import wrote into the files.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <stop_token>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "db/writer.h"
#include "platform/process.h"
#include "scanner/probe.h"
#include "scanner/scanner.h"
#include "scanner_testkit.h"
#include "support/media_fixtures.h"
#include "support/task_runs.h"
#include "support/testsupport.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::scanner {
namespace {

namespace fs = std::filesystem;
using testkit::CopyMedia;

// The position is optional so that a row without one, stored as NULL, can be told from the real
// coordinate 0.
struct MediaRow {
    int64_t id = 0;
    std::string chiffre, originalName, displayTitle, mediaType, path;
    int64_t fileSize = 0;
    double duration = 0;
    std::string codecVideo, codecAudio, resolution;
    double framerate = 0;
    int64_t bitrate = 0;
    std::string container, dateCreated;
    std::optional<double> latitude, longitude;
};

// Matches a bare file name directly in the root, as the whole text has to fit and a folder in
// front would not. Small letters in the extension are part of the rule: an import turns ".MOV"
// into ".mov".
const std::regex kChiffreFile("^[0-9A-Z]{8}\\.[a-z0-9]+$");

// The files of most tests are written before the scan starts: no settling
// time is needed to tell them finished.
const ScanOptions kNoWait{.settleGap = std::chrono::milliseconds(0), .minAge = std::chrono::milliseconds(0)};

// Sets the zone for the lifetime of the object (POSIX form, needs no tzdata).
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // good once setenv has run.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again and not left empty. tzset is needed
    // after the change so that the C library takes over the restored zone.
    ~ScopedTZ() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// Makes dst a folder that cannot be written: a read-only bind mount of src
// for root (who may write anywhere else), a folder without write permission
// for anyone else.
class ReadOnlyFolder {
public:
    // Trouble with the mounts is kept in why_ instead of thrown, so the test can skip itself on
    // machines that do not permit them.
    ReadOnlyFolder(const std::string& src, const std::string& dst) : dst_(dst) {
        fs::create_directories(dst);
        if (::geteuid() != 0) {
            fs::copy(src, dst, fs::copy_options::recursive);
            ::chmod(dst.c_str(), 0555);
            chmodded_ = true;
            return;
        }
        // A bind mount ignores the read-only flag when it is first made, so it takes two calls:
        // this one binds the folder, and the remount below makes it read-only.
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("bind mount not permitted here: ") + std::strerror(errno);
            return;
        }
        // Set before the second call, so the destructor takes the mount down even when the remount
        // fails.
        mounted_ = true;
        if (::mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why_ = std::string("read-only remount not permitted here: ") + std::strerror(errno);
        }
    }
    // Has to run before the temporary folder is deleted, as neither a mount point nor a folder
    // without write permission could be emptied. The lazy unmount works even while something still
    // has the folder open.
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(dst_.c_str(), MNT_DETACH);
        if (chmodded_) ::chmod(dst_.c_str(), 0755);
    }
    // Empty when the folder is read-only, else why it could not be made so.
    const std::string& why() const { return why_; }

private:
    std::string dst_;
    std::string why_;
    bool mounted_ = false;
    bool chmodded_ = false;
};

// Binds the file src over the file dst until Unbind or the end of its life:
// meanwhile no rename moves dst, not even one by root.
class BoundFile {
public:
    // Failure is kept in why_ for the test to skip on. Both files have to exist already, since a
    // bind mount needs a target to cover.
    BoundFile(const std::string& src, const std::string& dst) : dst_(dst) {
        mounted_ = ::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_) why_ = std::string("bind mount not permitted here: ") + std::strerror(errno);
    }
    ~BoundFile() { Unbind(); }
    // May be called more than once: the cleared flag makes the call from the destructor do nothing
    // after an early Unbind.
    void Unbind() {
        if (mounted_) ::umount2(dst_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    // Empty when bound, else why it could not be.
    const std::string& why() const { return why_; }

private:
    std::string dst_, why_;
    bool mounted_ = false;
};

// Gives each test a temporary media root, a data folder, a database, a config and a scan slot of
// its own. Tests put files below the root, call scan() and then compare the rows, the folder
// listing and the tags inside the files.
class ScanTest : public ::testing::Test {
protected:
    // The media root and the data folder lie side by side, so the scan has no folder of its own to
    // leave out unless a test moves the data folder into the root.
    void SetUp() override {
        root = tmp.file("media");
        fs::create_directories(root);
        fs::create_directories(tmp.file("data"));
        cfg->DataDir = tmp.file("data");
        cfg->AppDir = tmp.path();
        cfg->MediaPaths.set({root});
    }
    // ProbeFile is shared by the whole program, and some tests set it to a lambda that refers to
    // their local variables. Without this reset the next test would call into objects that are
    // gone.
    void TearDown() override { ProbeFile = DefaultProbe; }

    // Makes a new scanner for each call, so a second scan can know about the first one only
    // through the database and the files. A failed scan gives -1, which matches no expected count.
    int64_t scan() {
        auto r = New(taskRuns.tasks, db.handle(), cfg, slot, {}, kNoWait)->ScanAll();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : -1;
    }

    // The condition goes into the SQL as it is; the default "1" holds for every row. Ordering by
    // id gives the order of insertion, which the tests of the walk order rely on. The column
    // numbers below follow the order of the SELECT.
    std::vector<MediaRow> rows(const std::string& where = "1") {
        std::vector<MediaRow> out;
        Status st = db->Query(
            "SELECT id, chiffre, original_name, display_title, media_type, path, file_size, duration_seconds, "
            "codec_video, codec_audio, resolution, framerate, bitrate, container, date_created, latitude, longitude "
            "FROM media WHERE " +
                where + " ORDER BY id",
            [&](const db::Row& r) {
                MediaRow m;
                m.id = r.int64(0);
                m.chiffre = r.text(1);
                m.originalName = r.text(2);
                m.displayTitle = r.text(3);
                m.mediaType = r.text(4);
                m.path = r.text(5);
                m.fileSize = r.int64(6);
                m.duration = r.real(7);
                m.codecVideo = r.text(8);
                m.codecAudio = r.text(9);
                m.resolution = r.text(10);
                m.framerate = r.real(11);
                m.bitrate = r.int64(12);
                m.container = r.text(13);
                m.dateCreated = r.text(14);
                m.latitude = r.optReal(15);
                m.longitude = r.optReal(16);
                out.push_back(m);
            });
        EXPECT_TRUE(st.ok());
        return out;
    }

    // Records a failure unless exactly one row has the name, and still returns an empty row when
    // there is none, so the test can go on to its other checks. The name is put between quotes in
    // the SQL and must not hold one itself.
    MediaRow only(const std::string& originalName) {
        auto found = rows("original_name = '" + originalName + "'");
        EXPECT_EQ(found.size(), 1u) << originalName;
        return found.empty() ? MediaRow{} : found.front();
    }

    std::string in(const std::string& rel) const { return root + "/" + rel; }

    // "Urlaub 2019.MOV" with both subtitle sidecars, and "Berg.jpg".
    void addVideoWithSubtitlesAndPhoto() {
        CopyMedia(testkit::ClipWithSubtitles(), in("Urlaub 2019.MOV"));
        CopyMedia(testkit::TinyJPG(), in("Berg.jpg"));
        test::writeFile(in("Urlaub 2019.srt"), srt);
        test::writeFile(in("Urlaub 2019.vtt"), vtt);
    }
    // Compared byte for byte after the import, which shows that sidecars are renamed and not
    // rewritten.
    const std::string srt = "1\n00:00:00,100 --> 00:00:00,900\nAm Strand\n";
    const std::string vtt = "WEBVTT\n\n00:00.100 --> 00:00.900\nAm Strand\n";

    // The scan reports its task here.
    test::TaskRuns taskRuns;
    test::TempDir tmp;
    testkit::TestDB db;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    // The scanners of one test share this slot, and that is what keeps two of them from scanning
    // at once.
    std::shared_ptr<ScanSlot> slot = std::make_shared<ScanSlot>();
    std::string root;
};

// Container tags by key, letter case ignored (Matroska stores "COMMENT").
std::string formatTag(const nlohmann::json& probe, const std::string& key) {
    const auto& tags = probe["format"]["tags"];
    if (!tags.is_object()) return "";
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (strcasecmp(it.key().c_str(), key.c_str()) == 0 && it->is_string()) return it->get<std::string>();
    }
    return "";
}

TEST_F(ScanTest, ImportRenamesToChiffreAndStoresProbeDataAndMarker) {
    CopyMedia(testkit::ClipWithSubtitles(), in("Urlaub 2019.MOV"));
    {
        // In POSIX notation the sign is reversed: "CET-1" lies one hour ahead of UTC, so 22:30 UTC
        // is 23:30 on the local clock.
        ScopedTZ zone("CET-1");
        testkit::SetMTime(in("Urlaub 2019.MOV"), 1710023400);  // 2024-03-09 22:30:00 UTC
        // Stays inside the block because the file's time is turned into local time during the
        // scan; after the block the old zone is back.
        EXPECT_EQ(scan(), 1);
    }

    const MediaRow m = only("Urlaub 2019");
    EXPECT_EQ(m.displayTitle, "Urlaub 2019");
    EXPECT_EQ(m.mediaType, "video");
    EXPECT_TRUE(std::regex_match(m.path, kChiffreFile)) << m.path;
    EXPECT_EQ(m.path, m.chiffre + ".mov");
    // A single entry shows both that the old name is gone and that the rewrite left no temporary
    // file.
    EXPECT_EQ(testkit::ListDir(root), std::vector<std::string>{m.path});
    // Local wall-clock time of the modification, with a literal Z.
    EXPECT_EQ(m.dateCreated, "2024-03-09T23:30:00Z");
    EXPECT_NEAR(m.duration, 1.0, 0.1);
    EXPECT_EQ(m.codecVideo, "h264");
    EXPECT_EQ(m.codecAudio, "aac");
    EXPECT_EQ(m.resolution, "64x48");
    EXPECT_DOUBLE_EQ(m.framerate, 10.0);
    EXPECT_GT(m.bitrate, 0);
    // ffprobe can name several formats in one list for this kind of container, so the test looks
    // for "mov" inside the text.
    EXPECT_NE(m.container.find("mov"), std::string::npos) << m.container;
    EXPECT_FALSE(m.latitude.has_value());
    EXPECT_FALSE(m.longitude.has_value());
    // Writing the marker changes the file's size, so the row has to hold the size after the
    // rewrite and not the one found by the walk.
    EXPECT_EQ(m.fileSize, static_cast<int64_t>(fs::file_size(in(m.path))));
    EXPECT_EQ(db.Int("SELECT media_id FROM chiffre_registry WHERE chiffre = '" + m.chiffre + "'"), m.id);

    const auto probe = testkit::ProbeJSON(in(m.path));
    EXPECT_EQ(formatTag(probe, "title"), "Urlaub 2019");
    // The source was named ".MOV", but the marker holds the small letters of the imported file, as
    // reading the name back cuts just the exact extension.
    EXPECT_EQ(formatTag(probe, "comment"), "VELKO_ORIGINAL:Urlaub 2019.mov");
    std::vector<std::string> types;
    for (const auto& s : probe["streams"]) types.push_back(s["codec_type"].get<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"video", "audio", "subtitle"}));
}

// The player finds subtitles by the media file's name, and the XMP import
// its sidecar, so they follow the rename to the chiffre; other sidecars and
// other names stay where they are.
TEST_F(ScanTest, ImportTakesTheSubtitleAndXMPSidecarsAlong) {
    addVideoWithSubtitlesAndPhoto();
    // The three files with no matching rule of their own differ in one way each: the .nfo has the
    // right stem but an unknown kind, "Urlaub.srt" has a known kind but another stem, and
    // "Berg.srt" fits a photo instead of a video and does move along.
    test::writeFile(in("Urlaub 2019.nfo"), "<movie/>");
    test::writeFile(in("Urlaub.srt"), "other stem");
    test::writeFile(in("Berg.srt"), "beside a photo");
    test::writeFile(in("Berg.xmp"), "photo metadata");
    EXPECT_EQ(scan(), 2);

    const std::string video = only("Urlaub 2019").chiffre, photo = only("Berg").chiffre;
    EXPECT_EQ(test::readFile(in(video + ".srt")), srt);
    EXPECT_EQ(test::readFile(in(video + ".vtt")), vtt);
    EXPECT_EQ(test::readFile(in(photo + ".srt")), "beside a photo");
    EXPECT_EQ(test::readFile(in(photo + ".xmp")), "photo metadata");
    // Eight names in all, two of them unchanged. The chiffres are random, so the place of the new
    // names in the order differs from run to run and the list has to be sorted before it is
    // compared.
    std::vector<std::string> expected = {"Urlaub 2019.nfo", "Urlaub.srt",   video + ".mov", video + ".srt",
                                         video + ".vtt",    photo + ".jpg", photo + ".srt", photo + ".xmp"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testkit::ListDir(root), expected);
}

// A subtitle that cannot follow the rename (here one with a file bind-mounted
// on it, which no rename moves) would be lost to the item: that file's import
// is undone with a log line naming the cause, the video and its subtitles keep
// their names, and the next scan, once the obstacle is gone, imports them.
TEST_F(ScanTest, ASubtitleThatCannotFollowTheRenameLeavesItsVideoForTheNextScan) {
    addVideoWithSubtitlesAndPhoto();
    test::writeFile(tmp.file("held.srt"), srt);
    // The file is a mount point from here on, so renaming it fails with "Device or resource busy",
    // even for root.
    BoundFile busy(tmp.file("held.srt"), in("Urlaub 2019.srt"));
    if (!busy.why().empty()) GTEST_SKIP() << busy.why();

    // Log lines go to standard output; it is captured around the first scan alone, so they can be
    // searched afterwards.
    testing::internal::CaptureStdout();
    const int64_t first = scan();
    const std::string log = testing::internal::GetCapturedStdout();
    // Just the photo is counted: the failure of one file does not end the scan for the others.
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(rows("original_name = 'Urlaub 2019'").empty());
    const std::string photo = only("Berg").chiffre;
    // The .vtt was free to move but has its old name as well. Video and subtitles move together or
    // not at all, so no half-renamed group is left for the next scan.
    std::vector<std::string> kept = {"Urlaub 2019.MOV", "Urlaub 2019.srt", "Urlaub 2019.vtt", photo + ".jpg"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(testkit::ListDir(root), kept);
    EXPECT_NE(log.find("subtitle " + in("Urlaub 2019.srt") + " cannot follow its video (rename "), std::string::npos)
        << log;
    EXPECT_NE(log.find("Device or resource busy"), std::string::npos) << log;

    // Nothing has to be reset by hand for the second attempt: the undone import left no row
    // behind, so the scan meets the video as a new file.
    busy.Unbind();
    EXPECT_EQ(scan(), 1);
    const std::string video = only("Urlaub 2019").chiffre;
    EXPECT_EQ(test::readFile(in(video + ".srt")), srt);
    EXPECT_EQ(test::readFile(in(video + ".vtt")), vtt);
    std::vector<std::string> imported = {video + ".mov", video + ".srt", video + ".vtt", photo + ".jpg"};
    std::sort(imported.begin(), imported.end());
    EXPECT_EQ(testkit::ListDir(root), imported);
}

// By default ffmpeg picks a single stream of each kind for its output. The second audio track is
// the one that would go missing if the rewrite did not ask for all streams.
TEST_F(ScanTest, MarkerRewriteOfAMultiTrackMKVKeepsEveryStream) {
    CopyMedia(testkit::MultiTrackMKV(), in("Konzert.mkv"));
    EXPECT_EQ(scan(), 1);
    const MediaRow m = only("Konzert");
    EXPECT_EQ(m.path, m.chiffre + ".mkv");

    const auto probe = testkit::ProbeJSON(in(m.path));
    EXPECT_EQ(formatTag(probe, "comment"), "VELKO_ORIGINAL:Konzert.mkv");
    std::vector<std::string> types;
    for (const auto& s : probe["streams"]) types.push_back(s["codec_type"].get<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"video", "audio", "audio", "subtitle"}));
    EXPECT_EQ(m.fileSize, static_cast<int64_t>(fs::file_size(in(m.path))));
}

// For a photo just the resolution is taken over from the probe. The codec, frame rate, bit rate
// and container stay empty or 0, even though ffprobe treats a picture as a video stream.
TEST_F(ScanTest, PhotosAreRenamedAndMarkedWithResolutionOnly) {
    CopyMedia(testkit::TinyPNG(), in("Strand.png"));
    CopyMedia(testkit::TinyJPG(), in("Berg.JPG"));
    EXPECT_EQ(scan(), 2);

    for (const char* name : {"Strand", "Berg"}) {
        SCOPED_TRACE(name);
        const MediaRow m = only(name);
        EXPECT_EQ(m.mediaType, "photo");
        EXPECT_TRUE(std::regex_match(m.path, kChiffreFile)) << m.path;
        EXPECT_TRUE(test::exists(in(m.path)));
        EXPECT_EQ(m.resolution, "64x48");
        EXPECT_EQ(m.duration, 0);
        EXPECT_EQ(m.codecVideo, "");
        EXPECT_EQ(m.codecAudio, "");
        EXPECT_EQ(m.framerate, 0);
        EXPECT_EQ(m.bitrate, 0);
        EXPECT_EQ(m.container, "");
    }
    // The chiffre takes the first eight characters, so the rest is the extension; the source was
    // "Berg.JPG".
    EXPECT_EQ(only("Berg").path.substr(8), ".jpg");
}

// The coordinates travel from the container's tags through the probe into the row, where they are
// no longer NULL.
TEST_F(ScanTest, PositionFromContainerTagsIsStored) {
    CopyMedia(testkit::ClipWithLocation(), in("Paris.mp4"));
    EXPECT_EQ(scan(), 1);
    const MediaRow m = only("Paris");
    ASSERT_TRUE(m.latitude && m.longitude);
    EXPECT_NEAR(*m.latitude, 48.8577, 1e-9);
    EXPECT_NEAR(*m.longitude, 2.295, 1e-9);
}

// After the first scan the files carry chiffre names that have rows, so the second one finds
// nothing new and renames nothing. The path "sub/..." shows that a file is renamed inside its own
// folder and not moved to the root.
TEST_F(ScanTest, SecondScanImportsNothing) {
    CopyMedia(testkit::TinyPNG(), in("a.png"));
    CopyMedia(testkit::TinyJPG(), in("sub/b.jpg"));
    EXPECT_EQ(scan(), 2);
    const auto before = rows();
    const auto topLevel = testkit::ListDir(root);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(rows().size(), before.size());
    EXPECT_EQ(testkit::ListDir(root), topLevel);
    EXPECT_EQ(only("b").path.substr(0, 4), "sub/");
}

// The trashed row still stands for its file. If the scan looked at live rows alone, the file would
// come back as a new item.
TEST_F(ScanTest, TrashedRowsAreNotImportedAgain) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    ASSERT_EQ(scan(), 1);
    db.Exec("UPDATE media SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')");
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media"), 1);
}

// An ignored path may be stored relative to the media root or as an absolute path, and both
// spellings have to keep the file out. The two files also keep their names; just "new.jpg" is
// imported.
TEST_F(ScanTest, IgnoredPathsAreNotImported) {
    CopyMedia(testkit::TinyJPG(), in("relative.jpg"));
    CopyMedia(testkit::TinyJPG(), in("sub/absolute.jpg"));
    CopyMedia(testkit::TinyJPG(), in("new.jpg"));
    auto r1 = db->Writer().Exec("INSERT INTO ignored_paths (path, reason) VALUES (?, 'user_removed')",
                                std::string("relative.jpg"));
    auto r2 = db->Writer().Exec("INSERT INTO ignored_paths (path, reason) VALUES (?, 'user_removed')",
                                in("sub/absolute.jpg"));
    ASSERT_TRUE(r1.ok() && r2.ok());

    EXPECT_EQ(scan(), 1);
    EXPECT_TRUE(test::exists(in("relative.jpg")));
    EXPECT_TRUE(test::exists(in("sub/absolute.jpg")));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(only("new").mediaType, "photo");
}

TEST_F(ScanTest, OwnFoldersInsideTheRootAreNotWalked) {
    // The data directory named three ways: plainly, with odd separators, and
    // through a link; the program's bin/ folder beside it.
    const std::string link = tmp.file("data-link");
    fs::create_directories(in("data"));
    fs::create_directory_symlink(in("data"), link);
    // A plain comparison of texts would catch the first spelling only. The second has doubled and
    // trailing slashes, and the third is a link whose own path lies outside the root while its
    // target lies inside.
    const std::vector<std::string> spellings = {in("data"), root + "//data/", link};
    for (const std::string& dataDir : spellings) {
        SCOPED_TRACE(dataDir);
        CopyMedia(testkit::TinyJPG(), in("data/thumbs/1.jpg"));
        CopyMedia(testkit::TinyPNG(), in("bin/tool.png"));
        CopyMedia(testkit::TinyJPG(), in("keep.jpg"));
        cfg->DataDir = dataDir;
        cfg->AppDir = root;

        EXPECT_EQ(scan(), 1);
        EXPECT_TRUE(test::exists(in("data/thumbs/1.jpg")));
        EXPECT_TRUE(test::exists(in("bin/tool.png")));
        EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media WHERE path LIKE 'data/%' OR path LIKE 'bin/%'"), 0);
        // Puts the database back to empty for the next spelling, and the loop below removes the
        // renamed "keep.jpg". Without both, the count of one import per round would no longer
        // speak for that round alone.
        db.Exec("DELETE FROM chiffre_registry; DELETE FROM media;");
        for (const auto& name : testkit::ListDir(root)) {
            if (std::regex_match(name, kChiffreFile)) fs::remove(in(name));
        }
    }
}

TEST_F(ScanTest, RootThatIsTheDataDirectoryIsNotScanned) {
    CopyMedia(testkit::TinyJPG(), tmp.file("data/thumbs/1.jpg"));
    // The first root lies inside the data folder. It is skipped as a whole, while the second root
    // of the same list is still scanned.
    cfg->MediaPaths.set({tmp.file("data/thumbs"), root});
    CopyMedia(testkit::TinyJPG(), in("keep.jpg"));
    EXPECT_EQ(scan(), 1);
    EXPECT_TRUE(test::exists(tmp.file("data/thumbs/1.jpg")));
}

// Neither a linked file nor a linked folder is followed. An import renames and rewrites, and
// through a link that would reach files outside the media root.
TEST_F(ScanTest, SymbolicLinksAreNotImported) {
    CopyMedia(testkit::TinyJPG(), tmp.file("outside/pic.jpg"));
    fs::create_symlink(tmp.file("outside/pic.jpg"), in("link.jpg"));
    fs::create_directory_symlink(tmp.file("outside"), in("linked-folder"));
    EXPECT_EQ(scan(), 0);
    EXPECT_TRUE(fs::is_symlink(in("link.jpg")));
    EXPECT_TRUE(test::exists(tmp.file("outside/pic.jpg")));
}

TEST_F(ScanTest, MissingRootYieldsNothingAndOtherRootsAreScanned) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    // The missing root stands first, so a scan that gave up there would not get to the second one.
    // scan() also checks that no error is reported.
    cfg->MediaPaths.set({tmp.file("gone"), root});
    EXPECT_EQ(scan(), 1);
}

TEST_F(ScanTest, OtherFilesAreLeftAloneAndProgressCountsMediaFiles) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    CopyMedia(testkit::TinyPNG(), in("b.png"));
    test::writeFile(in("notes.txt"), "not media");
    test::writeFile(in("song.mp3"), "not imported either");
    EXPECT_EQ(scan(), 2);
    EXPECT_TRUE(test::exists(in("notes.txt")));
    EXPECT_TRUE(test::exists(in("song.mp3")));

    // A finished task stays in the registry, so its final numbers can be read after the scan. The
    // total is 2 and not 4, as the text file and the .mp3 are not counted.
    std::optional<taskprogress::Task> task;
    for (const auto& t : taskRuns.tasks.All()) {
        if (t.ID == "scan") task = t;
    }
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->Label, "Medien-Scan");
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Done);
    EXPECT_EQ(task->Total, 2);
    EXPECT_EQ(task->Current, 2);
}

// A file whose name is a known chiffre, and whose old place is empty, counts as moved: its row
// gets the new path and keeps its id and chiffre. The scan reports 0 because nothing was imported.
TEST_F(ScanTest, MovedChiffreFileOnlyMovesItsRow) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    ASSERT_EQ(scan(), 1);
    const MediaRow before = only("a");
    fs::create_directories(in("moved"));
    fs::rename(in(before.path), in("moved/" + before.path));

    EXPECT_EQ(scan(), 0);
    const MediaRow after = only("a");
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.chiffre, before.chiffre);
    EXPECT_EQ(after.path, "moved/" + before.path);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media"), 1);
}

// Here the original is still in its place, so the same name elsewhere is a copy and not a move.
// The copy gets a chiffre of its own, and its original name is the name it was found under, the
// chiffre of the first item.
TEST_F(ScanTest, CopyOfAChiffreFileBesideItsOriginalIsANewItem) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    ASSERT_EQ(scan(), 1);
    const MediaRow original = only("a");
    CopyMedia(in(original.path), in("copy/" + original.path));

    EXPECT_EQ(scan(), 1);
    EXPECT_EQ(only("a").path, original.path);
    const auto copies = rows("original_name = '" + original.chiffre + "'");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].chiffre, original.chiffre);
    EXPECT_EQ(copies[0].path, "copy/" + copies[0].chiffre + ".jpg");
    // A third scan neither moves the first row nor imports anything.
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(only("a").path, original.path);
}

// The file was moved as in the test of a moved file, but its row is in the trash. The scan then
// neither updates the path nor imports the file again, so the row keeps the old path.
TEST_F(ScanTest, ChiffreFileOfATrashedItemStaysInTheTrash) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    ASSERT_EQ(scan(), 1);
    const MediaRow before = only("a");
    db.Exec("UPDATE media SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')");
    fs::create_directories(in("moved"));
    fs::rename(in(before.path), in("moved/" + before.path));

    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media"), 1);
    EXPECT_EQ(only("a").path, before.path);
}

// Eight fitting characters are not enough to count as known; without a row the name is an ordinary
// one. It becomes the original name, and the file is given a newly drawn chiffre.
TEST_F(ScanTest, ChiffreLookingNameWithoutRowIsImportedUnderANewChiffre) {
    CopyMedia(testkit::TinyJPG(), in("ABCD1234.jpg"));
    EXPECT_EQ(scan(), 1);
    const MediaRow m = only("ABCD1234");
    EXPECT_NE(m.chiffre, "ABCD1234");
    EXPECT_EQ(testkit::ListDir(root), std::vector<std::string>{m.chiffre + ".jpg"});
}

// Neither the probe nor the rewrite can succeed on these bytes, yet the file is imported and
// counted. A failed rewrite has to leave the original in place, so the size stays at 4096.
TEST_F(ScanTest, FileThatFFmpegCannotRewriteKeepsItsContentUnderItsChiffre) {
    const std::string garbage(4096, '\x5a');
    test::writeFile(in("broken.mp4"), garbage);
    EXPECT_EQ(scan(), 1);
    const MediaRow m = only("broken");
    // No probe data, the content untouched, and no temporary file left behind.
    EXPECT_EQ(m.duration, 0);
    EXPECT_EQ(m.codecVideo, "");
    EXPECT_EQ(m.resolution, "");
    EXPECT_EQ(m.fileSize, 4096);
    EXPECT_EQ(testkit::ListDir(root), std::vector<std::string>{m.path});
    EXPECT_EQ(test::readFile(in(m.path)), garbage);
}

TEST_F(ScanTest, OwnTemporariesAreNeverImportedAndStartUpRemovesLeftovers) {
    CopyMedia(testkit::TinyJPG(), in("A1B2C3D4.jpg"));
    // Gives the real file a row, so it is known to the scan. The single import expected below can
    // then only be "holiday.tmp.jpg", which makes two rows together.
    db.AddMedia("A1B2C3D4", "a", "A1B2C3D4.jpg");
    // Leftovers of interrupted rewrites: beside their file, and one whose file is gone.
    CopyMedia(testkit::TinyJPG(), in("A1B2C3D4.jpg.tmp.jpg"));
    CopyMedia(testkit::TinyJPG(), in("A1B2C3D4.jpg.tmp-9f3e.jpg"));
    CopyMedia(testkit::TinyJPG(), in("sub/GONE0000.mp4.tmp.mp4"));
    // A user's file that only looks a little like one is media.
    CopyMedia(testkit::TinyJPG(), in("holiday.tmp.jpg"));

    EXPECT_EQ(scan(), 1);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media"), 2);
    EXPECT_EQ(only("holiday.tmp").mediaType, "photo");
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media WHERE original_name LIKE '%A1B2C3D4%' OR original_name LIKE "
                     "'%GONE%'"),
              0);

    // A temporary written after the start belongs to a rewrite running now.
    const auto startedAt = std::chrono::system_clock::now() - std::chrono::minutes(1);
    // An hour older than the start, and with its real file beside it: the one leftover that meets
    // both conditions for removal.
    testkit::SetMTime(
        in("A1B2C3D4.jpg.tmp.jpg"),
        std::chrono::duration_cast<std::chrono::seconds>(startedAt.time_since_epoch() - std::chrono::hours(1)).count());
    // Old enough as well, but there is no GONE0000.mp4 beside it, so its age alone must not get it
    // deleted.
    testkit::SetMTime(in("sub/GONE0000.mp4.tmp.mp4"), 1700000000);
    EXPECT_EQ(RemoveLeftoverTemporaries(*cfg, startedAt), 1);
    EXPECT_FALSE(test::exists(in("A1B2C3D4.jpg.tmp.jpg")));
    EXPECT_TRUE(test::exists(in("A1B2C3D4.jpg.tmp-9f3e.jpg")));  // younger than the start
    EXPECT_TRUE(test::exists(in("sub/GONE0000.mp4.tmp.mp4")));   // its file is gone: maybe the only copy
    EXPECT_TRUE(test::exists(in("A1B2C3D4.jpg")));
}

// The packets of every stream of a file, hashed: equal for a stream copy that
// only changed the container's metadata.
std::string packetHashes(const std::string& path) {
    // Maps all streams and copies them without decoding, so the hashes cover the packed data as it
    // is stored and not a decoded picture or sound.
    platform::ProcessOptions opts;
    opts.argv = {"ffmpeg", "-v",   "error", "-i",         path,    "-map", "0",
                 "-c",     "copy", "-f",    "streamhash", "-hash", "md5",  "-"};
    opts.timeout = std::chrono::seconds(60);
    auto run = platform::RunProcess(opts);
    // The text for a failure holds the path, so two failed runs on different files do not compare
    // as equal.
    return run && run->success() ? run->out : "ffmpeg failed on " + path;
}

TEST_F(ScanTest, AFileStillBeingWrittenIsImportedWholeOnceItSettled) {
    test::TempDir src;
    const std::string source = src.file("source.ts");
    test::makeClip(source, {.seconds = 4, .size = "320x240", .rate = 25});
    const std::string bytes = test::readFile(source);
    const std::string target = in("Aufnahme.ts");
    constexpr size_t kPieces = 8;
    // The added byte rounds up, so eight pieces cover the whole file. The last one is shorter, and
    // the start of a piece is capped at the file's size because substr throws beyond it.
    const size_t piece = bytes.size() / kPieces + 1;

    // A copy in pieces, the first written before the scan begins.
    test::writeFile(target, bytes.substr(0, piece));
    std::thread copier([&] {
        for (size_t i = 1; i < kPieces; ++i) {
            // Seven pauses of 150 milliseconds stretch the copy to at least about one second, so
            // the file is still growing or very fresh while the scan looks at it.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a slow copy, apart in real time
            std::FILE* f = std::fopen(target.c_str(), "ab");
            if (!f) return;
            const std::string part = bytes.substr(std::min(bytes.size(), i * piece), piece);
            std::fwrite(part.data(), 1, part.size(), f);
            std::fclose(f);
        }
    });
    // Uses real waiting times, unlike most tests here: the scanner leaves a file alone until it is
    // at least three seconds old and has passed the settling check.
    auto scanner = New(taskRuns.tasks, db.handle(), cfg, slot, {},
                       {.settleGap = std::chrono::seconds(1), .minAge = std::chrono::seconds(3)});
    auto during = scanner->ScanAll();
    // Joined before the first ASSERT, because leaving the test with a running thread object would
    // end the whole program.
    copier.join();
    ASSERT_TRUE(during.ok());
    // Left alone: not renamed, not rewritten, no row.
    EXPECT_EQ(*during, 0);
    EXPECT_EQ(scanner->LeftUnsettled(), 1);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media"), 0);
    // The copy arrived complete, which also shows that the scan did not rename the file under the
    // writer: the later pieces are opened by the old name.
    EXPECT_EQ(test::readFile(target), bytes);

    // Just finished is still too fresh; the follow-up finds it settled.
    auto settled = scanner->ScanWithFollowUp();
    ASSERT_TRUE(settled.ok());
    EXPECT_EQ(*settled, 1);
    EXPECT_EQ(scanner->LeftUnsettled(), 0);
    const MediaRow m = only("Aufnahme");
    EXPECT_EQ(testkit::ListDir(root), std::vector<std::string>{m.path});
    // The import may change the container's tags but not the streams, so the imported file has to
    // match the source packet for packet.
    EXPECT_EQ(packetHashes(in(m.path)), packetHashes(source));
    EXPECT_NEAR(m.duration, 4.0, 0.2);
    EXPECT_EQ(m.fileSize, static_cast<int64_t>(fs::file_size(in(m.path))));
}

// Puts a logging ffprobe first on PATH for the lifetime of the object.
class CountedFFprobe {
public:
    CountedFFprobe() {
        const std::string script = dir_.file("ffprobe");
        // The script writes its arguments as one line to the log and then becomes the real ffprobe
        // with the same arguments, so callers get the usual output and exit code. It calls the
        // real program by its full path, as the bare name would lead back to this script.
        test::writeFile(script, "#!/bin/sh\necho \"$*\" >> " + log() + "\nexec " + real() + " \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        old_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
    }
    // PATH is restored before the folder with the script is deleted, since members are destroyed
    // after this body has run.
    ~CountedFFprobe() { ::setenv("PATH", old_.c_str(), 1); }
    // One line for each run. Without a log file no ffprobe has run yet, and the list is empty.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::istringstream in(test::exists(log()) ? test::readFile(log()) : "");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string log() const { return dir_.file("runs.log"); }
    static std::string real() {
        for (const char* d : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            if (test::exists(std::string(d) + "/ffprobe")) return std::string(d) + "/ffprobe";
        }
        return "ffprobe";
    }
    test::TempDir dir_;
    std::string old_;
};

TEST_F(ScanTest, ImportProbesEachFileOnceAndChecksItsCopyOnce) {
    for (const char* name : {"a.mp4", "b.mkv", "c.jpg"}) {
        // Takes a video with a subtitle, one with several audio tracks and a photo, so the count
        // holds for the different ways a file is imported.
        CopyMedia(std::string(name).ends_with(".mkv")   ? testkit::MultiTrackMKV()
                  : std::string(name).ends_with(".jpg") ? testkit::TinyJPG()
                                                        : testkit::ClipWithSubtitles(),
                  in(name));
    }
    // Made after the source files are in place, so ffprobe runs that may be needed to make them
    // are not counted.
    CountedFFprobe ffprobe;
    EXPECT_EQ(scan(), 3);
    // Taken before the last check of this test, which runs ffprobe itself.
    const auto runs = ffprobe.runs();
    // Two runs for each of the three files: one probe of the source and one check of the rewritten
    // copy. The list is printed on failure to show which run was extra.
    ASSERT_EQ(runs.size(), 6u) << ::testing::PrintToString(runs);
    int probes = 0, copyChecks = 0;
    for (const auto& r : runs) {
        if (r.find("-show_format") != std::string::npos) ++probes;
        // The copy is checked through the descriptor that holds it.
        else if (r.find("/proc/self/fd/") != std::string::npos)
            ++copyChecks;
    }
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(copyChecks, 3);
    // And every stream survived the rewrite.
    EXPECT_EQ(testkit::ProbeJSON(in(only("b").path))["streams"].size(), 4u);
}

// Holds each probe until `width` are running at once (or a while has passed).
struct ProbeOverlap {
    std::mutex m;
    std::condition_variable cv;
    int width, inside = 0, peak = 0;
    bool released = false;
    // The returned function refers to this object, so the object has to live as long as a scan may
    // call it.
    ProbeFunc func() {
        return [this](const std::string& path) {
            {
                std::unique_lock lk(m);
                // Entering and raising the peak happen under one lock, so the peak is the true
                // highest number of probes that were inside together.
                peak = std::max(peak, ++inside);
                cv.notify_all();
                // The time limit keeps a pool that is too narrow from hanging the test: the probes
                // go on after 20 seconds, and the peak then shows the shortfall.
                cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside >= width || released; });
                // Stays set for good. With seven files and a width of three, the last ones might
                // otherwise wait for partners that do not come.
                released = true;
            }
            // Runs without the lock; holding it would force the probes one after another and undo
            // the overlap being measured.
            auto r = DefaultProbe(path);
            std::lock_guard lk(m);
            --inside;
            return r;
        };
    }
};

// ffprobe finds no picture in a HEIF photo: its size, as shown, comes from
// the file's own header.
TEST_F(ScanTest, AHEIFPhotoGetsItsResolutionFromItsHeader) {
    test::makeHEIF(in("Stadt.heic"), 64, 48, 1);
    // Same stored size as the first photo, but the last argument marks it as turned, so width and
    // height change places: 64x48 is shown as 48x64.
    test::makeHEIF(in("Turm.HEIC"), 64, 48, 6);  // stored on its side, shown upright
    EXPECT_EQ(scan(), 2);
    for (const auto& [name, resolution] : {std::pair{"Stadt", "64x48"}, std::pair{"Turm", "48x64"}}) {
        SCOPED_TRACE(name);
        const MediaRow m = only(name);
        EXPECT_EQ(m.mediaType, "photo");
        EXPECT_EQ(m.resolution, resolution);
        EXPECT_TRUE(test::exists(in(m.path))) << m.path;
    }
}

TEST_F(ScanTest, ProbesRunOnABoundedPoolAndRowsFollowTheWalk) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
    for (const auto& n : names) CopyMedia(testkit::TinyJPG(), in("sub/" + n + ".jpg"));
    // The width equals the number of workers set below. Fewer workers could not reach a peak of 3,
    // and more could go past it.
    ProbeOverlap overlap{.width = 3};
    ProbeFile = overlap.func();
    auto scanner = New(taskRuns.tasks, db.handle(), cfg, slot, {}, {.settleGap = {}, .minAge = {}, .workers = 3});
    auto r = scanner->ScanAll();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(overlap.peak, 3);
    std::vector<std::string> inIdOrder;
    for (const auto& m : rows()) {
        inIdOrder.push_back(m.originalName);
        EXPECT_EQ(m.resolution, "64x48");
        EXPECT_TRUE(test::exists(in(m.path))) << m.path;
    }
    // The probes finish in whatever order the threads run, but ids follow the walk, here a to g.
    // Rows therefore have to be written in walk order and not as results come in.
    EXPECT_EQ(inIdOrder, names);
}

// Checks that nothing is mixed up between workers: each file's marker has to name that file, and
// each row has to hold the size of its own rewritten copy. With all five sources alike, a swapped
// result would show in the marker alone.
TEST_F(ScanTest, VideosOnThePoolGetRowsInWalkOrderEachWithItsOwnMarkerAndSize) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    for (const auto& n : names) CopyMedia(testkit::ClipWithSubtitles(), in("sub/" + n + ".mov"));
    auto scanner = New(taskRuns.tasks, db.handle(), cfg, slot, {}, {.settleGap = {}, .minAge = {}, .workers = 3});
    auto r = scanner->ScanAll();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
    std::vector<std::string> inIdOrder;
    for (const auto& m : rows()) {
        inIdOrder.push_back(m.originalName);
        EXPECT_EQ(m.path, "sub/" + m.chiffre + ".mov");
        const auto probe = testkit::ProbeJSON(in(m.path));
        EXPECT_EQ(formatTag(probe, "comment"), "VELKO_ORIGINAL:" + m.originalName + ".mov") << m.path;
        EXPECT_EQ(probe["streams"].size(), 3u) << m.path;
        EXPECT_EQ(m.fileSize, static_cast<int64_t>(fs::file_size(in(m.path)))) << m.path;
    }
    EXPECT_EQ(inIdOrder, names);
    EXPECT_EQ(testkit::ListDir(root + "/sub").size(), 5u) << "no temporary left beside the files";
}

TEST_F(ScanTest, FilenameRulesAndSmartTagsApplyAtImport) {
    // Two of these rules target tags that do not exist yet and are created by the match. The
    // pattern for "lower-ext" asks for ".mp4" although the file is named ".MP4", so it holds only
    // if the rules see the name with its extension in small letters.
    db.Exec(
        "INSERT INTO filename_rules (pattern, target_field, priority) VALUES ('(\\d)stars', 'rating', 1);"
        "INSERT INTO filename_rules (pattern, target_field, priority) VALUES ('Urlaub', 'Urlaub', 0);"
        "INSERT INTO filename_rules (pattern, target_field, priority) VALUES ('\\.mp4$', 'lower-ext', 0);"
        "INSERT INTO tags (name) VALUES ('Jahr 2024'), ('März'), ('Wochenende'), ('Kurz');"
        "INSERT INTO smart_tags (name, rule_type, rule_value, tag_id) VALUES"
        " ('y', 'date_year', '2024', (SELECT id FROM tags WHERE name = 'Jahr 2024')),"
        " ('m', 'date_month', 'MÄRZ', (SELECT id FROM tags WHERE name = 'März')),"
        " ('w', 'date_weekday', 'wochenende', (SELECT id FROM tags WHERE name = 'Wochenende')),"
        " ('d', 'duration_range', 'Kurz', (SELECT id FROM tags WHERE name = 'Kurz'));");
    CopyMedia(testkit::ClipWithSubtitles(), in("Urlaub 4stars.MP4"));
    {
        // 22:30 UTC becomes 23:30 on Saturday, 9 March 2024, which satisfies the year, month and
        // weekend rules. The one-second clip satisfies "Kurz".
        ScopedTZ zone("CET-1");
        testkit::SetMTime(in("Urlaub 4stars.MP4"), 1710023400);
        EXPECT_EQ(scan(), 1);
    }
    const MediaRow m = only("Urlaub 4stars");
    EXPECT_EQ(db.Int("SELECT rating FROM media WHERE id = " + std::to_string(m.id)), 4);
    std::vector<std::string> tags;
    Status st = db->Query(
        "SELECT t.name FROM media_tags mt JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id = ? ORDER BY t.name",
        [&](const db::Row& r) { tags.push_back(r.text(0)); }, m.id);
    ASSERT_TRUE(st.ok());
    // SQLite compares text by its bytes here, so "lower-ext" with its small first letter comes
    // after the names in capitals.
    EXPECT_EQ(tags, (std::vector<std::string>{"Jahr 2024", "Kurz", "März", "Urlaub", "Wochenende", "lower-ext"}));
}

TEST_F(ScanTest, FileInReadOnlyFolderKeepsItsName) {
    // The pattern matches any name, so a missing tag later on shows that the rules were not
    // applied at all to this row.
    db.Exec("INSERT INTO filename_rules (pattern, target_field) VALUES ('.', 'everything');");
    CopyMedia(testkit::TinyJPG(), tmp.file("ro-src/locked.jpg"));
    ReadOnlyFolder locked(tmp.file("ro-src"), in("locked"));
    if (!locked.why().empty()) GTEST_SKIP() << "cannot make a read-only folder: " << locked.why();
    ASSERT_TRUE(test::exists(in("locked/locked.jpg")));

    // The count is 0 although a row is written: a file that cannot be renamed is recorded but does
    // not count as imported.
    EXPECT_EQ(scan(), 0);
    const MediaRow m = only("locked");
    EXPECT_TRUE(std::regex_match(m.chiffre, std::regex("^[0-9A-Z]{8}$")));
    // The row holds a chiffre, yet its path is the file's own name. It has to point to the file as
    // it lies there, or the item could not be opened.
    EXPECT_EQ(m.path, "locked/locked.jpg");
    EXPECT_TRUE(test::exists(in("locked/locked.jpg")));
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media_tags"), 0);
    // Known from now on: a second scan leaves it alone.
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media"), 1);
}

// A stop request to the run the scan serves, made while the third file is
// probed, ends the import there: the two files before it have their rows and
// chiffre names, the rest keep their own names and get no row. A run stopped
// before its scan imports nothing.
TEST_F(ScanTest, AStopEndsTheImportBetweenFiles) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    for (const auto& n : names) CopyMedia(testkit::TinyJPG(), in(n + ".jpg"));
    taskprogress::BackgroundRuns runs;
    // Counted from the scanner's threads and read by the test, hence atomic.
    std::atomic<int> probes{0};
    ProbeFile = [&](const std::string& path) {
        if (++probes == 3) runs.RequestStop();
        return DefaultProbe(path);
    };
    // With one worker the files are probed one after another in walk order, so the third probe is
    // surely that of "c".
    auto scanner = New(taskRuns.tasks, db.handle(), cfg, slot, {}, {.settleGap = {}, .minAge = {}, .workers = 1});
    std::promise<Result<int64_t>> scanned;
    // The scan is not handed the stop token. The request has to reach it through the background
    // run it is called from, which is why it is started here and not called directly.
    ASSERT_TRUE(runs.Start("scan", [&](std::stop_token) { scanned.set_value(scanner->ScanAll()); }));
    auto r = scanned.get_future().get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, 2);
    // "c" was probed but not imported, as the stop came during its probe; "d" to "f" were not even
    // probed.
    EXPECT_EQ(probes.load(), 3);
    std::vector<std::string> imported;
    for (const auto& m : rows()) imported.push_back(m.originalName);
    EXPECT_EQ(imported, (std::vector<std::string>{"a", "b"}));
    for (const char* kept : {"c", "d", "e", "f"}) EXPECT_TRUE(test::exists(in(std::string(kept) + ".jpg"))) << kept;

    taskprogress::BackgroundRuns later;
    std::promise<Result<int64_t>> none;
    ASSERT_TRUE(later.Start("scan", [&](std::stop_token stop) {
        (void)taskprogress::WaitStopped(stop, std::chrono::hours(24));  // ends at the stop below
        // By now the stop has been requested, so the scan has to notice it before its first file.
        // The four files left over from the first run would be there to import otherwise, and the
        // probe count stays at 3.
        none.set_value(scanner->ScanWithFollowUp());
    }));
    later.RequestStop();
    auto nothing = none.get_future().get();
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(*nothing, 0);
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(probes.load(), 3);
}

TEST_F(ScanTest, OnlyOneScanRunsAtATime) {
    CopyMedia(testkit::TinyJPG(), in("a.jpg"));
    std::promise<void> entered, release;
    // Shared so that more than one probe could wait for the same release.
    auto releasedFuture = release.get_future().share();
    std::atomic<bool> signalled{false};
    ProbeFile = [&](const std::string& path) {
        // A promise may be set just once and throws at the second time, so the exchange lets the
        // first probe alone signal.
        if (!signalled.exchange(true)) entered.set_value();
        // The time limit lets the scan finish by itself if the test ends early and the release is
        // not given.
        releasedFuture.wait_for(std::chrono::seconds(30));
        return DefaultProbe(path);
    };
    auto scanner = New(taskRuns.tasks, db.handle(), cfg, slot, {}, kNoWait);
    auto first = std::async(std::launch::async, [&] { return scanner->ScanAll(); });
    // From here on the first scan is known to be inside a probe and to hold the slot, so the
    // checks below do not depend on how fast the threads start.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_TRUE(ScanRunning(*slot));
    EXPECT_FALSE(TryBeginScan(slot).has_value());
    // Another scanner object with the same slot is refused at once with an error of its own kind
    // and does not wait for its turn. Callers can tell this case from a real failure.
    auto second = New(taskRuns.tasks, db.handle(), cfg, slot, {}, kNoWait)->ScanAll();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(IsAlreadyRunning(second.error()));

    release.set_value();
    auto r = first.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
    // The slot is given back when ScanAll returns, not when the scanner is destroyed: the object
    // is still alive here.
    EXPECT_FALSE(ScanRunning(*slot));

    // A held guard lets its owner scan and keeps everyone else out.
    auto guard = TryBeginScan(slot);
    ASSERT_TRUE(guard.has_value());
    // Without the guard as argument the call tries to take the slot itself and fails, even though
    // the same test holds it. Passing the guard on is what lets the scan run.
    EXPECT_FALSE(scanner->ScanAll().ok());
    auto held = scanner->ScanAll(*guard);
    EXPECT_TRUE(held.ok());
}

}  // namespace
}  // namespace mavlet::scanner
