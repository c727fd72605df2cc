// A throw-away library for the thumbnailer tests: data directory, media root,
// migrated database, tiny media made with real ffmpeg, and ffmpeg runners that
// count or replace the real one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "support/task_runs.h"
#include "support/testsupport.h"
#include "thumbnailer/ffmpeg.h"
#include "image/image.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::test {

class Library {
public:
    Library();

    std::string dataDir() const { return cfg->DataDir; }
    std::string mediaDir() const { return dir.file("media"); }
    std::string thumbFile(int64_t id) const;
    std::string previewFile(int64_t id) const;
    std::string trickFile(int64_t id, const char* ext) const;

    // Inserts a media row; path is stored as given (relative to the media root
    // or absolute). Returns the new id.
    int64_t addMedia(const std::string& type, const std::string& path, std::optional<double> duration,
                     std::optional<int64_t> id = std::nullopt);
    void trash(int64_t id);
    void setting(const std::string& key, const std::string& value);
    std::optional<std::string> text(const std::string& sql, int64_t id);
    std::optional<int64_t> integer(const std::string& sql, int64_t id);
    std::optional<std::string> thumbPath(int64_t id) { return text("SELECT thumb_path FROM media WHERE id = ?", id); }
    std::optional<std::string> trickplayPath(int64_t id) {
        return text("SELECT trickplay_path FROM media WHERE id = ?", id);
    }
    std::optional<int64_t> phash(int64_t id) { return integer("SELECT phash FROM media WHERE id = ?", id); }

    // A thumbnailer reporting to taskRuns.tasks.
    std::unique_ptr<thumbnailer::Thumbnailer> make(thumbnailer::Options opts = {}, const std::string& secret = "");

    mavlet::test::TaskRuns taskRuns;
    TempDir dir;
    std::shared_ptr<config::Config> cfg;
    db::DB db;

private:
    int64_t nextChiffre_ = 10000;
};

// A video-only H.264 clip of the test pattern (fastest preset); returns its path.
std::string makeVideo(const std::string& path, double seconds, const std::string& size = "160x120", int rate = 10);

// Runs ffprobe and returns the container duration in seconds (-1 on failure).
double probeDuration(const std::string& path);
// The values of the first video stream's `entries` ("pix_fmt,color_transfer")
// as ffprobe lists them, comma-separated in its own order.
std::string probeStream(const std::string& path, const std::string& entries);

// Names of the entries of a folder (empty when it does not exist).
std::vector<std::string> listDir(const std::string& path);

image::Image decodeJPEGFile(const std::string& path);

// Passes every call on to the real runner and records it.
class CountingFFmpeg : public thumbnailer::FFmpegRunner {
public:
    Status ExtractFrame(const std::string& videoPath, const std::string& outPath, double seekTo,
                        const std::string& scale) override;
    Status ExtractFrames(const std::string& videoPath, const std::string& outPattern,
                         const std::string& filter) override;
    Status GenerateClip(const std::string& videoPath, const std::string& outPath, double start, double duration,
                        int64_t crf, const std::string& preset) override;
    Status GeneratePhoto(const std::string& photoPath, const std::string& outPath, const std::string& scale) override;

    int count() const { return calls; }
    std::vector<std::string> log() const {
        std::lock_guard lk(mu);
        return entries;
    }

    thumbnailer::RealFFmpeg real;
    std::atomic<int> calls{0};

private:
    void record(const std::string& entry);
    mutable std::mutex mu;
    std::vector<std::string> entries;
};

}  // namespace mavlet::test
