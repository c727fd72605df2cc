#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conversion/conversion.h"
#include "db/db.h"
#include "db/writer.h"
#include "db/settings.h"
#include "mediafile/lock.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/held_file.h"
#include "scanner/probe.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"
#include "support/wait.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

using namespace mavlet;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kMPEG4 = {"-c:v", "mpeg4", "-c:a", "aac"};
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
const std::vector<std::string> kHEVC = {"-c:v",     "libx265", "-x265-params", "log-level=error",
                                        "-pix_fmt", "yuv420p", "-c:a",         "aac"};

// A library with one media root, its own registry, runs, locks and
// conversions: nothing here is shared with another test.
class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg->DataDir = dir.file("data");
        ASSERT_TRUE(platform::MakeDirs(cfg->DataDir, 0700).ok());
        ASSERT_TRUE(platform::MakeDirs(media(), 0755).ok());
        cfg->MediaPaths.set({media()});
        cfg->Concurrent.heavy_ops = 1;
        auto opened = db::OpenTuned(cfg->DataDir, {});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
    }
    void TearDown() override {
        (void)runs.StopAndJoin(std::chrono::seconds(60));  // every conversion ends before the database closes
        database->Close();
    }

    std::string media(const std::string& name = "") const {
        return dir.file("media") + (name.empty() ? "" : "/" + name);
    }

    // A media row over a fresh clip, with the codecs the scanner would record
    // and a recorded hash.
    int64_t addVideo(const std::string& name, const std::vector<std::string>& codecs, bool tone = true) {
        test::makeClip(media(name), {.tone = tone, .codecs = codecs});
        auto file = platform::HeldFile::Open(media(), name);
        EXPECT_TRUE(file.ok());
        auto probe = scanner::ProbeOpenFile(file->fd());
        EXPECT_TRUE(probe.ok());
        auto r = database->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds, codec_video, codec_audio, "
            "file_hash) VALUES (?, ?, 'video', ?, ?, ?, ?, ?)",
            "C" + name, name, name, probe->Duration, probe->CodecVideo, probe->CodecAudio,
            *platform::SHA256File(media(name)));
        EXPECT_TRUE(r.ok());
        return r->lastInsertId;
    }

    conversion::Deps deps() {
        return {
            .database = database, .cfg = cfg, .conversions = conversions, .locks = locks, .tasks = tasks, .runs = runs};
    }

    std::optional<taskprogress::TaskStatus> taskStatus(int64_t id) const {
        for (const auto& t : tasks.All()) {
            if (t.ID == "convert_" + std::to_string(id)) return t.Status;
        }
        return std::nullopt;
    }
    bool finished(int64_t id) const {
        const auto status = taskStatus(id);
        return status && *status != taskprogress::TaskStatus::Running;
    }
    std::string column(int64_t id, const std::string& name) {
        auto v = database->QueryText("SELECT " + name + " FROM media WHERE id = ?", id);
        return v.ok() && v->has_value() ? **v : "<null>";
    }

    test::TempDir dir;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    db::DB database;
    std::shared_ptr<conversion::Conversions> conversions = std::make_shared<conversion::Conversions>();
    std::shared_ptr<mediafile::MediaLocks> locks = std::make_shared<mediafile::MediaLocks>();
    // Finished tasks stay listed: the removal 10 s later never runs here.
    taskprogress::Registry tasks{[] { return taskprogress::Clock::now(); }, [](auto, auto) {}};
    taskprogress::BackgroundRuns runs;
};

}  // namespace

// An MPEG-4 video becomes an H.264 MP4 beside it; the source goes into the
// archive, the row and its archive setting follow, and the claim ends with
// the run.
TEST_F(ConversionTest, ReencodesArchivesTheSourceAndRecordsTheNewFile) {
    const int64_t id = addVideo("clip.mkv", kMPEG4);
    const conversion::Started started = conversion::StartMP4Conversion(deps(), id);
    ASSERT_EQ(started.outcome, conversion::Outcome::Started) << started.error.message;
    EXPECT_EQ(started.mode, "reencode");
    EXPECT_EQ(started.output, media("clip.mp4"));
    EXPECT_EQ(started.archive, cfg->DataDir + "/originals/clip.mkv");

    ASSERT_TRUE(test::waitUntil([&] { return finished(id); }, std::chrono::seconds(120)));
    EXPECT_EQ(taskStatus(id), taskprogress::TaskStatus::Done);
    ASSERT_TRUE(test::waitUntil([&] { return runs.Running().empty(); }));
    EXPECT_FALSE(conversions->Converting(id));
    EXPECT_EQ(conversions->Running(), 0);
    EXPECT_EQ(locks->InUse(), 0u);

    EXPECT_FALSE(fs::exists(media("clip.mkv")));
    EXPECT_TRUE(fs::exists(started.archive));
    EXPECT_EQ(column(id, "path"), "clip.mp4");
    EXPECT_EQ(column(id, "container"), "mp4");
    EXPECT_EQ(column(id, "codec_video"), "h264");
    EXPECT_EQ(column(id, "file_size"), std::to_string(fs::file_size(media("clip.mp4"))));
    EXPECT_EQ(column(id, "file_hash"), *platform::SHA256File(media("clip.mp4")));
    EXPECT_EQ(db::settingOr(*database, conversion::ArchiveKey(id)), started.archive);
    // Only the published file is left in the folder: no part file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(media())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.mp4"});
}

// While a conversion holds its item (here: it waits for the item's lock
// before the swap), a second start of the item is refused as converting and
// another item finds no free slot; both are free again once it ends.
TEST_F(ConversionTest, OneConversionPerItemAndNoMoreThanTheSlots) {
    const int64_t first = addVideo("a.mkv", kMPEG4);
    const int64_t second = addVideo("b.mkv", kMPEG4);
    {
        mediafile::MediaLock held(*locks, first);
        ASSERT_EQ(conversion::StartMP4Conversion(deps(), first).outcome, conversion::Outcome::Started);
        EXPECT_TRUE(conversions->Converting(first));
        EXPECT_EQ(conversion::StartMP4Conversion(deps(), first).outcome, conversion::Outcome::Converting);
        EXPECT_EQ(conversion::StartMP4Conversion(deps(), second).outcome, conversion::Outcome::Busy);
        EXPECT_FALSE(conversions->Converting(second));
        // Once ffmpeg and the output's probe are done, the swap waits for the lock.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                bool written = false;
                for (const auto& e : fs::directory_iterator(media())) {
                    if (e.path().extension() == ".part" && e.file_size() > 0) written = true;
                }
                return written && !test::childRuns("ffmpeg") && !test::childRuns("ffprobe");
            },
            std::chrono::seconds(120)));
        EXPECT_FALSE(finished(first));
        EXPECT_TRUE(fs::exists(media("a.mkv")));
        EXPECT_EQ(column(first, "path"), "a.mkv");
    }
    ASSERT_TRUE(test::waitUntil([&] { return finished(first); }, std::chrono::seconds(120)));
    EXPECT_EQ(taskStatus(first), taskprogress::TaskStatus::Done);
    ASSERT_TRUE(test::waitUntil([&] { return !conversions->Converting(first); }));
    EXPECT_EQ(conversion::StartMP4Conversion(deps(), second).outcome, conversion::Outcome::Started);
    ASSERT_TRUE(test::waitUntil([&] { return finished(second); }, std::chrono::seconds(120)));
    EXPECT_EQ(column(second, "path"), "b.mp4");
}

// An H.264 MP4 whose sound browsers cannot decode (AC-3) is converted: the
// picture is copied, the sound made AAC, and the file keeps its name.
TEST_F(ConversionTest, AnMP4WithAC3SoundGetsAACSound) {
    const int64_t id = addVideo("film.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3"});
    ASSERT_EQ(column(id, "codec_audio"), "ac3");
    const conversion::Started started = conversion::StartMP4Conversion(deps(), id);
    ASSERT_EQ(started.outcome, conversion::Outcome::Started) << started.error.message;
    EXPECT_EQ(started.mode, "remux");
    ASSERT_TRUE(test::waitUntil([&] { return finished(id); }, std::chrono::seconds(120)));
    EXPECT_EQ(taskStatus(id), taskprogress::TaskStatus::Done);
    EXPECT_EQ(column(id, "path"), "film.mp4");
    auto file = platform::HeldFile::Open(media(), "film.mp4");
    ASSERT_TRUE(file.ok());
    auto probe = scanner::ProbeOpenFile(file->fd());
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->CodecAudio, "aac");
    EXPECT_EQ(probe->CodecVideo, "h264");
}

// Browsers decode H.264 but not HEVC: an HEVC video, in an MP4 or not, is
// encoded afresh as H.264 under its own name. An MP4 needs nothing only when
// its picture is H.264 and its sound one that Chromium and Firefox both
// decode, or none; any other sound (ALAC here) is made AAC.
TEST_F(ConversionTest, HEVCBecomesH264AndOnlyAnMP4BrowsersPlayNeedsNothing) {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    const auto with = [](std::vector<std::string> video, std::vector<std::string> sound) {
        video.insert(video.end(), sound.begin(), sound.end());
        return video;
    };
    const struct {
        const char* name;
        std::vector<std::string> codecs;
        bool tone;
        conversion::Outcome outcome;
        const char* mode;  // of a started conversion
    } cases[] = {
        {"hevc.mp4", kHEVC, true, conversion::Outcome::Started, "reencode"},
        {"hevc-in.mkv", kHEVC, true, conversion::Outcome::Started, "reencode"},
        {"alac.mp4", with(h264, {"-c:a", "alac"}), true, conversion::Outcome::Started, "remux"},
        {"aac.mp4", kH264, true, conversion::Outcome::AlreadyCompatible, ""},
        {"mp3.mp4", with(h264, {"-c:a", "libmp3lame"}), true, conversion::Outcome::AlreadyCompatible, ""},
        {"opus.mp4", with(h264, {"-c:a", "libopus"}), true, conversion::Outcome::AlreadyCompatible, ""},
        {"silent.mp4", h264, false, conversion::Outcome::AlreadyCompatible, ""},
    };
    for (const auto& c : cases) {
        const int64_t id = addVideo(c.name, c.codecs, c.tone);
        const conversion::Started started = conversion::StartMP4Conversion(deps(), id);
        ASSERT_EQ(started.outcome, c.outcome)
            << c.name << " " << column(id, "codec_video") << "/" << column(id, "codec_audio");
        if (c.outcome != conversion::Outcome::Started) continue;
        EXPECT_EQ(started.mode, c.mode) << c.name;
        ASSERT_TRUE(test::waitUntil([&] { return finished(id); }, std::chrono::seconds(120))) << c.name;
        EXPECT_EQ(taskStatus(id), taskprogress::TaskStatus::Done) << c.name;
        const std::string name = fs::path(c.name).stem().string() + ".mp4";
        EXPECT_EQ(column(id, "path"), name);
        auto file = platform::HeldFile::Open(media(), name);
        ASSERT_TRUE(file.ok()) << name;
        auto probe = scanner::ProbeOpenFile(file->fd());
        ASSERT_TRUE(probe.ok()) << name;
        EXPECT_EQ(probe->CodecVideo, "h264") << c.name;
        EXPECT_EQ(probe->CodecAudio, "aac") << c.name;
        EXPECT_EQ(column(id, "codec_video"), "h264") << c.name;
        // Converted once, the file is what browsers play.
        EXPECT_EQ(conversion::StartMP4Conversion(deps(), id).outcome, conversion::Outcome::AlreadyCompatible) << c.name;
    }
}

// The outcomes that start nothing, each leaving the item unclaimed.
TEST_F(ConversionTest, OutcomesThatStartNothing) {
    const int64_t compatible = addVideo("ok.mp4", kH264);
    const int64_t gone = addVideo("gone.mkv", kMPEG4);
    ASSERT_TRUE(platform::RemoveFile(media("gone.mkv")).ok());
    const int64_t outside = addVideo("out.mkv", kMPEG4);
    // The row names the file where it now lies, outside the roots.
    ASSERT_TRUE(platform::MakeDirs(dir.file("elsewhere"), 0755).ok());
    fs::rename(media("out.mkv"), dir.file("elsewhere/out.mkv"));
    ASSERT_TRUE(
        database->Writer().Exec("UPDATE media SET path = ? WHERE id = ?", dir.file("elsewhere/out.mkv"), outside).ok());

    struct Case {
        const char* what;
        int64_t id;
        conversion::Outcome expected;
    };
    const Case cases[] = {
        {"already an H.264 MP4", compatible, conversion::Outcome::AlreadyCompatible},
        {"no such row", 9999, conversion::Outcome::NotFound},
        {"outside the media roots", outside, conversion::Outcome::NotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conversion::StartMP4Conversion(deps(), c.id).outcome, c.expected) << c.what;
        EXPECT_FALSE(conversions->Converting(c.id)) << c.what;
        EXPECT_FALSE(taskStatus(c.id).has_value()) << c.what;
    }
    // A source missing under the roots starts; its task fails and leaves the row alone.
    ASSERT_EQ(conversion::StartMP4Conversion(deps(), gone).outcome, conversion::Outcome::Started);
    ASSERT_TRUE(test::waitUntil([&] { return finished(gone); }, std::chrono::seconds(60)));
    EXPECT_EQ(taskStatus(gone), taskprogress::TaskStatus::Error);
    EXPECT_EQ(column(gone, "path"), "gone.mkv");

    // Once the runs are stopping, the task that was begun is marked failed.
    runs.RequestStop();
    const int64_t late = addVideo("late.mkv", kMPEG4);
    EXPECT_EQ(conversion::StartMP4Conversion(deps(), late).outcome, conversion::Outcome::Stopping);
    EXPECT_EQ(taskStatus(late), taskprogress::TaskStatus::Error);
    EXPECT_FALSE(conversions->Converting(late));
    EXPECT_TRUE(fs::exists(media("late.mkv")));
}
