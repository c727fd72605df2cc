/*
 * Gives the thumbnailer tests a throwaway library with real folders and a migrated database, along
 * with helpers to make videos, probe results and decode pictures. A test adds media rows and
 * settings through Library, builds a thumbnailer on the same configuration and database, and then
 * looks at the files and rows it leaves. Setup and query failures are thrown as exceptions, so a
 * broken fixture stops the test instead of looking like a wrong result. CountingFFmpeg passes each
 * operation on to the real ffmpeg and notes it first, so tests can check which runs took place.
 */
#include "fixture.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "db/db.h"
#include "db/writer.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/media_fixtures.h"

namespace mavlet::test {

Library::Library() : cfg(std::make_shared<config::Config>()) {
    cfg->DataDir = dir.file("data");
    // The first entry makes the data folder itself. The folders must exist before the database is
    // opened in it, and the schema is brought up to date last.
    for (const char* sub : {"", "/thumbs", "/previews", "/tmp"}) {
        if (!platform::MakeDirs(cfg->DataDir + sub, 0700)) throw std::runtime_error("mkdir data");
    }
    if (!platform::MakeDirs(mediaDir(), 0755)) throw std::runtime_error("mkdir media");
    cfg->MediaPaths.set({mediaDir()});
    auto opened = db::OpenTuned(cfg->DataDir, {});
    if (!opened) throw std::runtime_error("open db: " + opened.error().message);
    db = *opened;
    if (Status st = db::Migrate(*db); !st) throw std::runtime_error("migrate: " + st.error().message);
}

std::string Library::thumbFile(int64_t id) const {
    // The cast matches %lld on platforms where int64_t is a plain long.
    return strprintf("%s/thumbs/%lld.jpg", dataDir().c_str(), (long long)id);
}
std::string Library::previewFile(int64_t id) const {
    return strprintf("%s/previews/%lld.mp4", dataDir().c_str(), (long long)id);
}
// The constructor makes no trickplay folder, so this path can exist only after something else has
// created it.
std::string Library::trickFile(int64_t id, const char* ext) const {
    return strprintf("%s/trickplay/%lld.%s", dataDir().c_str(), (long long)id, ext);
}

int64_t Library::addMedia(const std::string& type, const std::string& path, std::optional<double> duration,
                          std::optional<int64_t> id) {
    // The counter gives each row of this library a different value, C followed by the number.
    std::string chiffre = strprintf("C%lld", (long long)nextChiffre_++);
    // original_name is the last part of the path, so /a/v.mp4 is stored as v.mp4. The file itself
    // is not checked, and a row may point to one that does not exist.
    auto r = db->Writer().Exec(
        "INSERT INTO media (id, chiffre, original_name, media_type, path, duration_seconds) VALUES (?, ?, ?, ?, ?, ?)",
        id, chiffre, std::filesystem::path(path).filename().string(), type, path, duration);
    if (!r) throw std::runtime_error("insert media: " + r.error().message);
    return r->lastInsertId;
}

// Only marks the row as deleted, with a fixed time; the row and its files stay. An unknown id
// matches no row and raises no error.
void Library::trash(int64_t id) {
    auto r = db->Writer().Exec("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = ?", id);
    if (!r) throw std::runtime_error("trash: " + r.error().message);
}

void Library::setting(const std::string& key, const std::string& value) {
    // Replacing lets a test set the same key several times, with the last value winning.
    auto r = db->Writer().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
    if (!r) throw std::runtime_error("setting: " + r.error().message);
}

std::optional<std::string> Library::text(const std::string& sql, int64_t id) {
    auto r = db->QueryText(sql, id);
    // A failed query throws, so an empty optional is an answer of the query and not an error.
    if (!r) throw std::runtime_error("query: " + r.error().message);
    return *r;
}

std::optional<int64_t> Library::integer(const std::string& sql, int64_t id) {
    auto r = db->QueryInt(sql, id);
    if (!r) throw std::runtime_error("query: " + r.error().message);
    return *r;
}

std::unique_ptr<thumbnailer::Thumbnailer> Library::make(thumbnailer::Options opts, const std::string& secret) {
    // The configuration is shared, not copied, so the thumbnailer and the test work with the same
    // object.
    return std::make_unique<thumbnailer::Thumbnailer>(taskRuns.tasks, db, cfg, secret, std::move(opts));
}

std::string makeVideo(const std::string& path, double seconds, const std::string& size, int rate) {
    // No sound track is made, and the fast preset keeps encoding short. The path is returned so
    // that a call can be used directly as an argument or initial value.
    makeClip(path, {.seconds = seconds,
                    .size = size,
                    .rate = rate,
                    .tone = false,
                    .codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}});
    return path;
}

namespace {

// ffprobe's plain answer for `entries`, "" when it fails.
std::string probe(const std::vector<std::string>& entries, const std::string& path) {
    platform::ProcessOptions opts;
    opts.argv = {"ffprobe", "-v", "error"};
    opts.argv.insert(opts.argv.end(), entries.begin(), entries.end());
    // csv=p=0 prints the bare values without a section name in front, so callers can use the text
    // as it is.
    opts.argv.insert(opts.argv.end(), {"-of", "csv=p=0", path});
    opts.timeout = std::chrono::minutes(1);
    auto r = platform::RunProcess(opts);
    if (!r || !r->success()) return "";
    return r->out;
}

}  // namespace

double probeDuration(const std::string& path) {
    try {
        // stod skips the line break after the number and throws when there is no number, so a
        // failed probe, which gives an empty text, ends as -1.
        return std::stod(probe({"-show_entries", "format=duration"}, path));
    } catch (const std::exception&) {
        return -1;
    }
}

std::string probeStream(const std::string& path, const std::string& entries) {
    // Several entries come back on one line separated by commas, for example 160,120 for
    // width,height; only the line break at the end is removed.
    std::string out = probe({"-select_streams", "v:0", "-show_entries", "stream=" + entries}, path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code versions do not throw, so a missing folder gives an empty list.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(it->path().filename().string());
    }
    // The order of a directory listing is unspecified; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
}

image::Image decodeJPEGFile(const std::string& path) {
    auto bytes = platform::ReadFile(path);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    auto img = image::DecodeJPEG(*bytes);
    if (!img) throw std::runtime_error(img.error().message);
    return std::move(*img);
}

void CountingFFmpeg::record(const std::string& entry) {
    ++calls;
    // The lock guards the list against calls from several threads. The counter is raised before
    // it, so it can briefly be ahead of the list.
    std::lock_guard lk(mu);
    entries.push_back(entry);
}

Status CountingFFmpeg::ExtractFrame(const std::string& videoPath, const std::string& outPath, double seekTo,
                                    const std::string& scale) {
    // Noted before the run, so failed attempts count too. The text holds only the position, for
    // example frame 2.000 for a seek to 2 s.
    record(strprintf("frame %.3f", seekTo));
    return real.ExtractFrame(videoPath, outPath, seekTo, scale);
}

Status CountingFFmpeg::ExtractFrames(const std::string& videoPath, const std::string& outPattern,
                                     const std::string& filter) {
    record("frames " + filter);
    return real.ExtractFrames(videoPath, outPattern, filter);
}

Status CountingFFmpeg::GenerateClip(const std::string& videoPath, const std::string& outPath, double start,
                                    double duration, int64_t crf, const std::string& preset) {
    // Holds start and duration but neither paths nor encoder settings: a 7.2 s clip from 1.2 s
    // reads clip 1.200 7.200.
    record(strprintf("clip %.3f %.3f", start, duration));
    return real.GenerateClip(videoPath, outPath, start, duration, crf, preset);
}

Status CountingFFmpeg::GeneratePhoto(const std::string& photoPath, const std::string& outPath,
                                     const std::string& scale) {
    record("photo");
    return real.GeneratePhoto(photoPath, outPath, scale);
}

}  // namespace mavlet::test
