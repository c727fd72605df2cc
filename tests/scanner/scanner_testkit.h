// Shared pieces of the scanner tests: tiny media made with ffmpeg once per
// run, a migrated database in a temporary folder, and small query helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "support/testsupport.h"

namespace mavlet::scanner::testkit {

// A 1-second 64x48 MP4 with a video, an audio and a subtitle stream.
const std::string& ClipWithSubtitles();
// A 1-second 64x48 MP4 (video only) whose container carries the ISO 6709
// location "+48.8577+002.2950+035.000/".
const std::string& ClipWithLocation();
// A 1-second MKV with a video stream, two audio tracks and a subtitle stream.
const std::string& MultiTrackMKV();
const std::string& TinyPNG();
const std::string& TinyJPG();

// Copies src to dst, creating dst's folders.
void CopyMedia(const std::string& src, const std::string& dst);

// ffprobe's -show_format -show_streams output of a file.
nlohmann::json ProbeJSON(const std::string& path);

// Sets the file's modification time (seconds since the epoch).
void SetMTime(const std::string& path, int64_t epochSeconds);

// Names of the entries of a folder, sorted.
std::vector<std::string> ListDir(const std::string& dir);

// A migrated database in its own temporary folder.
class TestDB {
public:
    TestDB();
    ~TestDB();
    db::Database& operator*() { return *db_; }
    db::Database* operator->() { return db_.get(); }
    const db::DB& handle() const { return db_; }

    int64_t Int(const std::string& sql);
    std::optional<std::string> Text(const std::string& sql);
    void Exec(const std::string& sql);
    // Inserts a minimal media row and returns its id.
    int64_t AddMedia(const std::string& chiffre, const std::string& name, const std::string& path);

private:
    test::TempDir dir_;
    db::DB db_;
};

}  // namespace mavlet::scanner::testkit
