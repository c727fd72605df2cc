/*
 * Makes a small set of media with ffmpeg the first time a test asks for one, and hands out the
 * paths of those shared originals. A test that changes a file works on a copy from CopyMedia,
 * since the originals serve every later caller in the process. TestDB opens and migrates a
 * database in its own folder and closes it when destroyed. Trouble while making media or opening
 * the database throws, while the query helpers record a gtest failure and return -1 or nullopt.
 */
#include "scanner_testkit.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

#include "db/writer.h"
#include "platform/process.h"
#include "support/media_fixtures.h"

namespace mavlet::scanner::testkit {
namespace {

// Media made once and copied into each test's media root.
struct MediaCache {
    test::TempDir dir;
    std::string clip, located, png, jpg, mkv;

    // The order matters: the subtitle file must exist before the clip that embeds it, and the MKV
    // is remuxed from that finished clip.
    MediaCache() {
        const std::string srt = dir.file("subs.srt");
        test::writeFile(srt, "1\n00:00:00,000 --> 00:00:00,900\nhallo\n");
        clip = dir.file("clip.mp4");
        test::makeClip(clip, {.seconds = 1, .subtitles = srt});
        located = dir.file("located.mp4");
        test::makeClip(located, {.seconds = 1,
                                 .tone = false,
                                 .codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
                                 .extra = {"-metadata", "location=+48.8577+002.2950+035.000/"}});
        // The clip's tone twice and its subtitles as SubRip: ffmpeg's default
        // stream choice would keep only one of the two audio tracks.
        mkv = dir.file("tracks.mkv");
        platform::ProcessOptions opts;
        // Mapping 0:a twice yields the two audio tracks. Picture and sound are copied as they are;
        // the subtitles must be converted, because ffmpeg's Matroska muxer does not take mov_text.
        opts.argv = {"ffmpeg", "-v",   "error", "-y",   "-i",   clip,   "-map", "0:v",  "-map", "0:a", "-map",
                     "0:a",    "-map", "0:s",   "-c:v", "copy", "-c:a", "copy", "-c:s", "srt",  mkv};
        opts.timeout = std::chrono::seconds(60);
        auto run = platform::RunProcess(opts);
        if (!run || !run->success()) throw std::runtime_error("ffmpeg could not make " + mkv);
        png = dir.file("pic.png");
        test::makeImage(png);
        jpg = dir.file("pic.jpg");
        test::makeImage(jpg);
    }
};

MediaCache& cache() {
    // Built on the first call, with other threads waiting for it. If the constructor throws, the
    // next call tries again.
    static MediaCache c;
    return c;
}

}  // namespace

const std::string& ClipWithSubtitles() { return cache().clip; }
const std::string& ClipWithLocation() { return cache().located; }
const std::string& MultiTrackMKV() { return cache().mkv; }
const std::string& TinyPNG() { return cache().png; }
const std::string& TinyJPG() { return cache().jpg; }

void CopyMedia(const std::string& src, const std::string& dst) {
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
}

nlohmann::json ProbeJSON(const std::string& path) {
    platform::ProcessOptions opts;
    opts.argv = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path};
    opts.timeout = std::chrono::seconds(60);
    auto run = platform::RunProcess(opts);
    if (!run || !run->success()) return nlohmann::json();
    // With exceptions off, malformed output gives a discarded value instead of a throw; a failed
    // ffprobe run gives null above.
    return nlohmann::json::parse(run->out, nullptr, false);
}

void SetMTime(const std::string& path, int64_t epochSeconds) {
    // The first entry is the access time and the second the modification time; both get the same
    // whole second.
    const struct timespec times[2] = {{static_cast<time_t>(epochSeconds), 0}, {static_cast<time_t>(epochSeconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder gives an empty list instead of a throw.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TestDB::TestDB() {
    auto opened = db::OpenTuned(dir_.path(), config::DBTuning{});
    if (!opened) throw std::runtime_error("open database: " + opened.error().message);
    db_ = *opened;
    Status st = db::Migrate(*db_);
    if (!st) throw std::runtime_error("migrate: " + st.error().message);
}

TestDB::~TestDB() {
    if (db_) db_->Close();
}

int64_t TestDB::Int(const std::string& sql) {
    auto v = db_->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
    // -1 stands for a failed query and for an absent value alike; only the failed query also fails
    // the test.
    return v.ok() ? v->value_or(-1) : -1;
}

std::optional<std::string> TestDB::Text(const std::string& sql) {
    auto v = db_->QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
    return v.ok() ? *v : std::nullopt;
}

void TestDB::Exec(const std::string& sql) {
    Status st = db_->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message;
}

// The name fills both title columns and the type is always 'photo'; columns not listed keep their
// schema defaults.
int64_t TestDB::AddMedia(const std::string& chiffre, const std::string& name, const std::string& path) {
    auto r = db_->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path) VALUES (?, ?, ?, 'photo', ?)",
        chiffre, name, name, path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : -1;
}

}  // namespace mavlet::scanner::testkit
