// Analyses of the AI job queue that work on frames and stored vectors: scene
// changes of a video (CLIP vectors of frames sampled at a fixed interval),
// semantic duplicates (close stored CLIP vectors, level 5 pairs), and the
// best of ten candidate frames as a thumbnail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/clip.h"
#include "ai/embedding.h"
#include "ai/tool_run.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ai {

struct SceneChange {
    double TimestampSeconds = 0;
    float Confidence = 0;
};
nlohmann::ordered_json ToJSON(const SceneChange& c);

class SceneAnalyzer {
public:
    virtual ~SceneAnalyzer() = default;
    virtual Result<std::vector<SceneChange>> DetectScenes(const std::string& videoPath, const std::string& ffmpeg,
                                                          const std::string& tmpDir, double durationSeconds) = 0;
};

class SceneDetector : public SceneAnalyzer {
public:
    SceneDetector(std::shared_ptr<CLIPEmbedder> clip, float threshold, int interval, int maxChanges)
        : clip(std::move(clip)), threshold(threshold), interval(interval), maxChanges(maxChanges) {}

    // The changes in time order, at most maxChanges (the most confident).
    Result<std::vector<SceneChange>> DetectScenes(const std::string& videoPath, const std::string& ffmpeg,
                                                  const std::string& tmpDir, double durationSeconds) override;

    std::shared_ptr<CLIPEmbedder> clip;
    float threshold;  // a similarity below it marks a change
    int interval;     // seconds between samples
    int maxChanges;
    // When set, raising it kills the frame extraction (the process shutdown).
    const std::atomic<bool>* cancel = nullptr;
};

// Of changes found, the maxChanges most confident, in time order.
std::vector<SceneChange> KeepStrongestChanges(std::vector<SceneChange> changes, int maxChanges);

struct SemanticDuplicateCandidate {
    int64_t MediaID = 0;
    float Similarity = 0;
};
nlohmann::ordered_json ToJSON(const SemanticDuplicateCandidate& c);

// Other media items (trashed ones too) whose stored vector, of the same
// origin, has a cosine of at least threshold with vec; most similar first.
Result<std::vector<SemanticDuplicateCandidate>> FindSemanticDuplicates(db::Database& database,
                                                                       EmbeddingEncryptor* sealer, int64_t mediaId,
                                                                       const Embedding& vec, float threshold);
// Records each new pair as level 5 'open' (lower id first); a pair present in
// either order at any level is left alone. The number of rows inserted.
int InsertSemanticDuplicates(db::Database& database, int64_t mediaId,
                             const std::vector<SemanticDuplicateCandidate>& candidates);

// The chosen candidate frame; its folder (private to the call) goes with it.
struct BestFrame {
    std::string Path;  // a JPEG 320 pixels wide
    double Score = 0;
    int Index = 0;  // 0 to 9
    std::shared_ptr<WorkDir> folder;
};

// The best of ten frames at 5 %, 15 %, ... 95 % of the video.
// A raised cancel flag kills the frame grab under way; the rest are skipped.
Result<BestFrame> SelectBestThumbnailFrame(const std::string& videoPath, const std::string& ffmpeg,
                                           const std::string& tmpDir, double durationSeconds,
                                           const std::atomic<bool>* cancel = nullptr);
// The seek times of the ten candidates ("%.2f" as ffmpeg gets them).
std::vector<std::string> CandidateSeekTimes(double durationSeconds);

// Brightness, contrast, sharpness and clipping of a JPEG, 0 to 1 (0 when it
// cannot be read).
double scoreImageQuality(const std::string& path);

// Moves the file; across file systems it is copied under a temporary name in
// the destination's folder and renamed, so the live file is never cut short.
Status MoveBestFrame(const std::string& source, const std::string& destination);

}  // namespace mavlet::ai
