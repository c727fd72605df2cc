// The face scan: looks through the library for people and animals. Each photo,
// and frames of each video at a fixed interval, is optionally pre-filtered by
// the inference server's face detector, then described by a vision model; a
// confident match with a person's reference photo becomes an open person
// suggestion, and an item that matches nobody and has no person yet gets
// placeholder persons. One full scan runs at a time in the background; single
// items may be scanned beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "facedetect/client.h"
#include "ollama/client.h"
#include "platform/result.h"
#include "taskprogress/registry.h"

namespace mavlet::facescan {

// The face detector of the inference server.
class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    virtual mavlet::Result<facedetect::Result> Detect(const std::string& imagePath) = 0;
};

// The vision model: lists people and animals, compares with a reference.
class VisionClient {
public:
    virtual ~VisionClient() = default;
    // The model's answer text, unread.
    virtual mavlet::Result<std::string> AnalyzeImageForFaces(const std::string& model,
                                                             const std::string& imagePath) = 0;
    // 0 to 1; 0 when the model says the two show different persons.
    virtual mavlet::Result<double> CompareWithReference(const std::string& model, const std::string& imagePath,
                                                        const std::string& referencePath) = 0;
    virtual ollama::HealthStatus HealthCheck() = 0;
};

// The Ollama client as the vision client.
class OllamaVision : public VisionClient {
public:
    explicit OllamaVision(ollama::Client client) : client_(std::move(client)) {}
    mavlet::Result<std::string> AnalyzeImageForFaces(const std::string& model, const std::string& imagePath) override;
    mavlet::Result<double> CompareWithReference(const std::string& model, const std::string& imagePath,
                                                const std::string& referencePath) override;
    ollama::HealthStatus HealthCheck() override { return client_.HealthCheck(); }
    ollama::Client& client() { return client_; }

private:
    ollama::Client client_;
};

// The inference server's face detection client as the detector.
class InferenceDetector : public FaceDetector {
public:
    explicit InferenceDetector(facedetect::Client client) : client_(std::move(client)) {}
    mavlet::Result<facedetect::Result> Detect(const std::string& imagePath) override {
        return client_.Detect(imagePath);
    }
    facedetect::Client& client() { return client_; }

private:
    facedetect::Client client_;
};

// The progress record of the full scan.
struct Progress {
    std::string JobType = "face_scan";
    int64_t Current = 0;
    int64_t Total = 0;
    std::string Status = "idle";  // "idle", "running", "paused" or "done"
    std::string Message;
};

// Keys job_type, current, total, status, message.
nlohmann::ordered_json ToJSON(const Progress& progress);

// One person or animal of a model answer.
struct AnalysisEntity {
    std::string Type;         // "person" or "animal" as the model said; "" when not a text
    std::string Description;  // cleaned, at most kMaxDescriptionCodePoints
    std::string Position;
};

inline constexpr size_t kMaxEntities = 20;
inline constexpr size_t kMaxDescriptionCodePoints = 200;
inline constexpr size_t kMaxActivityBytes = 16 * 1024;

// The entities of an answer: the whole text as {"entities": [...]}, else the
// one JSON value from its first "{"; none when neither reads. At most
// kMaxEntities; elements that are no object are passed over.
std::vector<AnalysisEntity> ParseAnalysis(std::string_view answer);

// A model's text made safe to store and show: invalid UTF-8 replaced, line
// breaks and tabs as spaces, other control characters dropped, trimmed, cut
// to maxCodePoints.
std::string CleanText(std::string_view text, size_t maxCodePoints);

// The answer as the activity entry keeps it: invalid UTF-8 replaced, cut to
// kMaxActivityBytes on a code point boundary.
std::string ActivityText(std::string_view answer);

// A placeholder person for one entity (or for none when the model listed nobody).
struct Placeholder {
    std::string Name;
    std::string Notes;
};
Placeholder PlaceholderFor(const AnalysisEntity& entity);
Placeholder UnnamedPlaceholder();

// Seconds between the frames of a video: the configured interval (0 means 30),
// a third of the duration for videos under 60 s, never under 5; whole seconds.
int64_t FrameIntervalSeconds(double configured, double duration);
// The ffmpeg video filter for that interval.
std::string FrameFilter(int64_t intervalSeconds);
// How long one frame extraction may take: generous, so a long video still
// finishes, while a hung run does not hold the scan for ever.
std::chrono::milliseconds FrameExtractionDeadline(double duration);

// The reference photo of a person: the first "*.jpg" (any case of the
// extension) by name in facesDir/<name>, found by listing the folder. A name
// that is empty, "." or "..", or holds "/", "\" or NUL has none; so has a
// person without such a file. Empty when there is none.
std::string ReferencePhoto(const std::string& facesDir, std::string_view personName);

struct ScannerOptions {
    // The ffmpeg program that extracts video frames (found on the search path).
    std::string ffmpeg = "ffmpeg";
    // How often a paused scan looks again.
    std::chrono::milliseconds pausePoll{500};
    // Whether the face-recognition consent holds, asked before each item of a
    // full scan; null reads the consent from the database.
    std::function<bool()> consentGranted;
};

class FaceScanner {
public:
    // The "face_scan" task reports to `registry`, which outlives the scanner.
    FaceScanner(taskprogress::Registry& registry, db::DB database, std::shared_ptr<config::Config> cfg,
                std::shared_ptr<VisionClient> ollama, std::shared_ptr<FaceDetector> detect,
                ScannerOptions options = {});
    // Shuts down: ends and joins every scan thread.
    ~FaceScanner();
    FaceScanner(const FaceScanner&) = delete;
    FaceScanner& operator=(const FaceScanner&) = delete;

    // A substitute vision client; when unset the Ollama client serves. Set
    // before the first scan.
    std::shared_ptr<VisionClient> Vision;

    enum class StartResult { Started, AlreadyRunning, ShuttingDown };
    // Unless a full scan holds the scanner, claims it and runs ScanAll's work
    // on a background thread; a pause given before stays, so that scan waits
    // before its first item. A paused scan that holds the scanner resumes
    // (AlreadyRunning).
    StartResult Start();
    // The full scan in the caller's thread; an error only when it fails to
    // begin (or the scanner is held already).
    Status ScanAll();
    // One item in the background; false once the scanner shuts down.
    bool StartSingle(int64_t mediaId);
    // One item in the caller's thread; the item's error.
    Status ScanSingle(int64_t mediaId);

    Progress GetProgress() const;
    bool IsRunning() const;
    void Pause();
    void Stop();
    // Ends the scans for good: the running items' requests and ffmpeg runs
    // are cancelled, every scan thread is joined, later starts are refused.
    void Shutdown();

    uint64_t ProcessedCount() const { return processedCount_.load(); }
    uint64_t SkippedCount() const { return skippedCount_.load(); }
    // The model chosen by the last scan start.
    std::string Model() const;
    // Hands the preferred model to the Ollama client (start-up, before any scan).
    void SetPreferredModel(const std::string& model);
    // Raised by Shutdown: the cancel flag for the clients' requests.
    const std::atomic<bool>* shutdownFlag() const { return &shutdown_; }

private:
    struct MediaItem {
        int64_t ID = 0;
        std::string Path;  // stored
        double Duration = 0;
        std::string Type;
    };
    struct PersonRef {
        int64_t ID = 0;
        std::string Name;
    };

    VisionClient& vision() const;
    taskprogress::Registry& registry() const;
    bool consentGranted() const;
    bool prefilterOn() const;

    // Runs work on a scan thread; false once the scanner shuts down.
    bool launch(std::function<void()> work);
    void reapFinished();
    // The full scan after the claim; clears the claim on every way out.
    Status runClaimed();
    Status runItems(const std::string& model);
    // Waits while paused; false when the loop is to end (stop, shutdown, consent).
    bool waitForTurn();
    Status scanItem(const MediaItem& item, const std::string& model);
    Status scanItemGuarded(const MediaItem& item, const std::string& model);
    Status scanPhoto(const MediaItem& item, const std::string& path, const std::string& model);
    Status scanVideo(const MediaItem& item, const std::string& path, const std::string& model);
    // True when the pre-filter drops the image (counted as skipped).
    bool prefilterDrops(const std::string& imagePath);
    // The findings of one image stored; the first write that failed (the
    // item then counts as not scanned and is scanned again next time).
    Status processAnalysis(int64_t mediaId, const std::string& imagePath, const std::string& answer,
                           const std::string& model);
    Status suggestMatches(int64_t mediaId, const std::string& imagePath, const std::vector<PersonRef>& persons,
                          const std::string& model);
    Status addPlaceholders(int64_t mediaId, const std::string& answer);
    void setItemStatus(int64_t mediaId, const char* status);
    // The scan's own bookkeeping (queue rows, job row): a failure is logged
    // and the scan goes on, since the findings themselves are stored.
    void bookkeep(const char* what, const Result<db::ExecResult>& written);

    db::DB db_;
    std::shared_ptr<config::Config> cfg_;
    std::shared_ptr<VisionClient> ollama_;
    std::shared_ptr<FaceDetector> detect_;
    ScannerOptions options_;
    taskprogress::Registry& registry_;

    mutable std::mutex mu_;
    // Wakes a paused scan at once when it is resumed, stopped or shut down.
    std::condition_variable wake_;
    std::string model_;
    bool running_ = false;
    bool paused_ = false;
    bool stopRequested_ = false;
    Progress progress_;

    std::atomic<uint64_t> processedCount_{0};
    std::atomic<uint64_t> skippedCount_{0};
    // Raised by Shutdown; the cancel of every request and ffmpeg run.
    std::atomic<bool> shutdown_{false};

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex threadsMu_;
    std::vector<Worker> threads_;
};

// The scanner as start-up builds it: the Ollama client at `ollamaURL` with a
// fixed time limit of 120 s and the preferred model, and the inference
// server's face detector (60 s) with the per-run secret. Both clients are
// cancelled by the scanner's shutdown.
std::shared_ptr<FaceScanner> NewFaceScanner(taskprogress::Registry& registry, db::DB database,
                                            std::shared_ptr<config::Config> cfg, const std::string& preferredModel,
                                            const std::string& inferenceURL, const std::string& inferenceSecret);

}  // namespace mavlet::facescan
