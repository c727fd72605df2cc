// The face scanner over a migrated database in a fresh folder, with a
// substitute vision model and face detector that record what they are asked
// and can hold a listing until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "facescan/facescan.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"
#include "taskprogress/registry.h"
#include "support/wait.h"

namespace mavlet::facescan::test {

using namespace std::chrono_literals;

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string comes
// back. "/x/b.jpg" gives "b.jpg".
inline std::string fileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// One mutex covers the hold and the recorded calls, because scans call in from their own threads
// while the test looks on. The public answers are plain members that the test writes without the
// lock, so set them while no scan runs.
class FakeVision : public VisionClient {
public:
    // By default the server is up and its one model is also the best one. Tests clear BestModel or
    // Available to have scans refused.
    ollama::HealthStatus health{true, "0.5.7", {"qwen2.5vl:7b"}, "qwen2.5vl:7b"};
    // The listing's answer for an image (by its file name); "*" for the others.
    std::map<std::string, mavlet::Result<std::string>> listing;
    // The comparison's confidence by the reference photo's file name.
    std::map<std::string, double> confidence;
    // Thrown by the listing of images of that file name.
    std::string throwFor;

    struct Call {
        // The reference stays empty for listings; comparisons fill it.
        std::string model, image, reference;
    };

    // While held, listings wait until released (or the scanner shuts down).
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        held_ = false;
        // The same condition variable serves both directions, held listings and a test in
        // waitListings, so notify_all is needed to reach them all.
        cv_.notify_all();
    }
    // Waits until `n` listings have begun in total.
    bool waitListings(size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu_);
        // Counts listings begun since the fake was made, finished or not. On timeout the result is
        // false, so a stuck scan fails the test instead of hanging it.
        return cv_.wait_for(lock, limit, [&] { return listings_.size() >= n; });
    }
    // Keeps a bare pointer to the scanner's flag, which has to stay valid as long as a listing can
    // be held.
    void cancelWith(const std::atomic<bool>* flag) { cancel_ = flag; }

    std::vector<Call> listings() const {
        // Returns a copy made under the lock, so the test can walk through it while a scan adds
        // more.
        std::lock_guard lock(mu_);
        return listings_;
    }
    std::vector<Call> comparisons() const {
        std::lock_guard lock(mu_);
        return comparisons_;
    }

    mavlet::Result<std::string> AnalyzeImageForFaces(const std::string& model, const std::string& image) override {
        std::unique_lock lock(mu_);
        // Recorded before the hold, so a test can wait for a call that is still stuck in it.
        listings_.push_back({model, image, ""});
        // Wakes waitListings. The loop below looks again every 20 ms because the scanner raises
        // its flag without notifying this condition variable.
        cv_.notify_all();
        while (held_ && !(cancel_ && *cancel_)) cv_.wait_for(lock, 20ms);
        // Thrown after the call was recorded and let go, so a throwing image still counts as a
        // listing.
        if (!throwFor.empty() && fileName(image) == throwFor) throw std::runtime_error("model client broke");
        auto it = listing.find(fileName(image));
        if (it == listing.end()) it = listing.find("*");
        if (it == listing.end()) return std::string(R"({"entities": []})");
        return it->second;
    }
    mavlet::Result<double> CompareWithReference(const std::string& model, const std::string& image,
                                                const std::string& reference) override {
        // Comparisons are recorded but not stopped by hold().
        std::lock_guard lock(mu_);
        comparisons_.push_back({model, image, reference});
        auto it = confidence.find(fileName(reference));
        if (it == confidence.end()) return Error("no such reference in this test");
        return it->second;
    }
    ollama::HealthStatus HealthCheck() override { return health; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    const std::atomic<bool>* cancel_ = nullptr;
    std::vector<Call> listings_;
    std::vector<Call> comparisons_;
};

// With an empty map, the default, the detector acts as if its service were absent. An entry of 0
// is something else: the service answered and found no face.
class FakeDetector : public FaceDetector {
public:
    // Faces after merging by image file name ("*" for the others); a missing
    // entry fails like a server without the service.
    std::map<std::string, int64_t> merged;
    std::vector<std::string> asked;

    mavlet::Result<facedetect::Result> Detect(const std::string& image) override {
        // A full and a single scan may ask at the same time from different threads.
        std::lock_guard lock(mu_);
        asked.push_back(fileName(image));
        auto it = merged.find(fileName(image));
        if (it == merged.end()) it = merged.find("*");
        if (it == merged.end()) return Error(facedetect::kNotAvailableText);
        facedetect::Result r;
        r.merged_count = it->second;
        return r;
    }

private:
    std::mutex mu_;
};

// Each test gets a new fixture and with it its own folders, database and scanner.
class ScanTest : public ::testing::Test {
protected:
    // The order matters: the data folder must be set before the database opens in it, the tables
    // must exist before the consent is written, and the scanner comes last because it takes all of
    // these. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        cfg = std::make_shared<config::Config>();
        cfg->DataDir = data.path();
        cfg->MediaPaths.set(std::vector<std::string>{media.path()});
        auto opened = db::OpenTuned(cfg->DataDir, config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        db = *opened;
        ASSERT_TRUE(db::Migrate(*db).ok());
        grantConsent();
        makeScanner();
    }
    void TearDown() override {
        // Ends the scan threads before the database closes under them. Some tests have shut the
        // scanner down already, so a second call must do no harm. The null checks cover a SetUp
        // that broke off early.
        if (scanner) scanner->Shutdown();
        if (db) db->Close();
    }

    void makeScanner() {
        ScannerOptions opts;
        // Short against the 200 ms that the pause tests sleep: 200 / 20 leaves a paused scan about
        // ten polls in which to take an item by mistake.
        opts.pausePoll = 20ms;
        scanner = std::make_shared<FaceScanner>(tasks, db, cfg, vision, detector, opts);
        // Must follow the construction, as the flag belongs to the new scanner. Without it a held
        // listing would wait for release() and block a shutdown.
        vision->cancelWith(scanner->shutdownFlag());
    }

    void grantConsent() {
        exec(
            "INSERT INTO consent_log (consent_type, granted, granted_at) VALUES "
            "('face_recognition', 1, '2026-01-01T00:00:00Z')");
    }
    void revokeConsent() {
        // Closes the open consent rows first, then adds a refusal that already has its revoked_at,
        // so no open row is left.
        exec(
            "UPDATE consent_log SET revoked_at = '2026-01-02T00:00:00Z' WHERE revoked_at IS NULL;"
            "INSERT INTO consent_log (consent_type, granted, revoked_at) VALUES "
            "('face_recognition', 0, '2026-01-02T00:00:00Z')");
    }

    // A real picture (or a real video of `seconds`) under the media root.
    int64_t addPhoto(const std::string& name, std::optional<std::string> thumb = std::nullopt) {
        (void)platform::MakeDirs(std::filesystem::path(media.file(name)).parent_path().string(), 0755);
        // The name is relative to the media root and may contain a subfolder, as in sub/a.jpg.
        mavlet::test::makeImage(media.file(name), 64, 48);
        return addRow(name, "photo", std::nullopt, thumb);
    }
    // `seconds` is the real length of the file and `storedDuration` what the row claims; nullopt
    // stores NULL, for videos of unknown length.
    int64_t addVideo(const std::string& name, double seconds, std::optional<double> storedDuration) {
        mavlet::test::ClipSpec spec;
        spec.seconds = seconds;
        spec.size = "32x24";
        // One tiny picture per second keeps even the 600 s clip cheap to encode.
        spec.rate = 1;
        spec.tone = false;
        // yuv420p halves the colour planes in both directions, so width and height must be even,
        // as 32x24 is.
        spec.codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
        mavlet::test::makeClip(media.file(name), spec);
        return addRow(name, "video", storedDuration, std::nullopt);
    }
    // Adds just the row, so a test can describe a file that is missing, broken or a link. The name
    // serves as both original name and path. On failure it returns 0 after a non-fatal check,
    // since ASSERT macros need a void function.
    int64_t addRow(const std::string& name, const std::string& type, std::optional<double> duration,
                   std::optional<std::string> thumb, bool trashed = false) {
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds, thumb_path, deleted_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            strprintf("FS%06d", ++rows_), name, type, name, duration, thumb,
            trashed ? std::optional<std::string>("2026-01-01T00:00:00Z") : std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    int64_t addPerson(const std::string& name) {
        auto r = db->Writer().Exec("INSERT INTO persons (name) VALUES (?)", name);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    // A reference photo of the person's folder.
    void addReference(const std::string& folder, const std::string& file) {
        ASSERT_TRUE(platform::MakeDirs(cfg->DataDir + "/faces/" + folder, 0755).ok());
        // The content is no real picture; the fake comparison goes by the file name and does not
        // open it.
        mavlet::test::writeFile(cfg->DataDir + "/faces/" + folder + "/" + file, "jpeg");
    }
    void setting(const std::string& key, const std::string& value) {
        // A key that is already there takes the new value.
        ASSERT_TRUE(db->Writer().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value).ok());
    }

    // Takes several statements separated by semicolons. A failed ASSERT leaves just this helper;
    // the test itself runs on.
    void exec(const std::string& sql) { ASSERT_TRUE(db->ExecScript(sql).ok()) << sql; }
    int64_t count(const std::string& sql) {
        auto v = db->QueryInt(sql);
        EXPECT_TRUE(v.ok()) << sql;
        // NULL or no row counts as 0, while a failed query gives -1 so that it cannot pass for an
        // expected 0.
        return v.ok() ? v->value_or(0) : -1;
    }
    std::vector<std::string> texts(const std::string& sql) {
        std::vector<std::string> out;
        // Keeps the first column alone, in the order of the query; comparing several rows needs an
        // ORDER BY.
        EXPECT_TRUE(db->Query(sql, [&](const db::Row& r) { out.push_back(r.text(0)); }).ok()) << sql;
        return out;
    }
    std::vector<std::string> scanStates() {
        // Gives entries such as "3:done" in the order the rows were added, not by media id. An
        // item scanned twice can appear twice.
        return texts("SELECT media_id || ':' || status FROM scan_queue ORDER BY id");
    }

    // Waits until the full scan has let the scanner go.
    bool waitIdle(std::chrono::milliseconds limit = 30s) {
        // A single scan does not count here; Shutdown() is what waits for one.
        return mavlet::test::waitUntil([&] { return !scanner->IsRunning(); }, limit);
    }
    // Waits until `pred` holds of the progress record.
    bool waitProgress(const std::function<bool(const Progress&)>& pred, std::chrono::milliseconds limit = 20s) {
        return mavlet::test::waitUntil([&] { return pred(scanner->GetProgress()); }, limit);
    }

    // Members are destroyed in reverse order, so the folders go last, after the scanner and the
    // database that use them.
    mavlet::test::TempDir data;
    mavlet::test::TempDir media;
    std::shared_ptr<config::Config> cfg;
    db::DB db;
    // Finished tasks stay in the registry, so the test can read them.
    taskprogress::Registry tasks{[] { return taskprogress::Clock::now(); },
                                 [](std::chrono::milliseconds, std::function<void()>) {}};
    std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
    std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
    std::shared_ptr<FaceScanner> scanner;

private:
    // Numbers the rows for chiffre, FS000001 and so on, so that no two in a test are alike.
    int rows_ = 0;
};

}  // namespace mavlet::facescan::test
