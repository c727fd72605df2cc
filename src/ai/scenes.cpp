/*
 * Samples video frames with ffmpeg and judges them, and compares stored CLIP vectors to find
 * look-alike media. Scene detection and thumbnail choice each write frames to a work folder of
 * their own; the first compares the vectors of neighbouring frames, the second scores pixels.
 * FindSemanticDuplicates only reads, and its candidates are what InsertSemanticDuplicates stores
 * as pairs. The chosen thumbnail still lies in its work folder, which the returned BestFrame keeps
 * alive, so MoveBestFrame has to run before the last copy of that result is gone.
 */
#include "ai/scenes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "applog/applog.h"
#include "db/writer.h"
#include "platform/files.h"
#include "platform/text.h"
#include "image/image.h"

namespace mavlet::ai {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ffmpeg's deadline for work over a whole video: generous, but bounded.
milliseconds videoDeadline(double durationSeconds) {
    // Two seconds of run time per second of video, with a floor of five minutes: a 60 s clip gets
    // 5 minutes, a 3600 s film gets 7200 s.
    return std::max<milliseconds>(std::chrono::minutes(5), milliseconds(static_cast<int64_t>(durationSeconds * 2000)));
}

// Directory order is unspecified, so sorting restores the order of time; the zero padding puts
// frame_0002 before frame_0010. A folder that cannot be opened gives an empty list, which
// DetectScenes reports as too few frames.
std::vector<std::string> sortedFrames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Prefix and suffix take 10 characters together, so a longer name has at least one
        // character of frame number between them.
        if (startsWith(name, "frame_") && name.size() > 10 && name.ends_with(".jpg")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// ordered_json keeps the keys in the order written here; plain json would sort them.
nlohmann::ordered_json ToJSON(const SceneChange& c) {
    return {{"timestamp_seconds", c.TimestampSeconds}, {"confidence", c.Confidence}};
}

nlohmann::ordered_json ToJSON(const SemanticDuplicateCandidate& c) {
    return {{"media_id", c.MediaID}, {"similarity", c.Similarity}};
}

// Sorts by confidence, cuts, then sorts back by time. With maxChanges 2, changes at 10 s (0.4), 20
// s (0.9) and 30 s (0.6) become 20 s and 30 s. The first sort is stable, so of equally confident
// changes the one earlier in the input survives the cut.
std::vector<SceneChange> KeepStrongestChanges(std::vector<SceneChange> changes, int maxChanges) {
    std::stable_sort(changes.begin(), changes.end(),
                     [](const SceneChange& a, const SceneChange& b) { return a.Confidence > b.Confidence; });
    // A negative limit keeps everything, zero keeps nothing.
    if (maxChanges >= 0 && changes.size() > static_cast<size_t>(maxChanges)) changes.resize(maxChanges);
    std::stable_sort(changes.begin(), changes.end(), [](const SceneChange& a, const SceneChange& b) {
        return a.TimestampSeconds < b.TimestampSeconds;
    });
    return changes;
}

// Embeds each sampled frame once and compares it with the one before, so a vector's index doubles
// as its time. The interval must be positive, as the sampling rate divides by it.
Result<std::vector<SceneChange>> SceneDetector::DetectScenes(const std::string& videoPath, const std::string& ffmpeg,
                                                             const std::string& tmpDir, double durationSeconds) {
    if (durationSeconds <= 0) return Error(strprintf("invalid duration: %f", durationSeconds));
    auto work = WorkDir::Make(tmpDir, "scenes-");
    if (!work) return work.error();
    const std::string frames = work->file("scene_frames");
    if (Status st = platform::MakeDirs(frames, 0755); !st) return st.error();

    // One frame per interval, shrunk to fit 224 by 224 and padded evenly, so the whole picture is
    // kept without stretching. A 1920x1080 frame becomes 224x126 with bars of 49 lines above and
    // below.
    const std::string filter = strprintf("fps=1/%d", interval) +
                               ",scale=224:224:force_original_aspect_ratio=decrease,pad=224:224:(ow-iw)/2:(oh-ih)/2";
    ToolRun run = RunTool({ffmpeg, "-i", videoPath, "-vf", filter, "-q:v", "5", "-y", frames + "/frame_%04d.jpg"},
                          videoDeadline(durationSeconds), cancel);
    if (!run.ok) return Error(strprintf("frame extraction: %s — %s", run.error.c_str(), run.output.c_str()));

    const auto names = sortedFrames(frames);
    // A change needs two neighbouring frames, so a video too short for two samples ends in an
    // error, not in an empty list.
    if (names.size() < 2) return Error(strprintf("not enough frames extracted: %d", static_cast<int>(names.size())));
    LOGF("Scene detection: %d frames extracted (interval=%ds)", static_cast<int>(names.size()), interval);

    std::vector<std::vector<float>> vectors;
    for (const auto& name : names) {
        // The flag given to RunTool covers only the ffmpeg run, so the embedding loop checks it
        // before each frame. Cancelling discards the vectors made so far.
        if (cancel && cancel->load()) return Error("cancelled");
        auto vec = clip->EmbedImage(frames + "/" + name);
        if (!vec) {
            LOGF("Scene frame embed error: %s", vec.error().message.c_str());
            vectors.emplace_back(kCLIPDim, 0.0f);  // keeps every later frame at its own time
            continue;
        }
        vectors.push_back(vec->values);
    }
    std::vector<SceneChange> changes;
    for (size_t i = 1; i < vectors.size(); ++i) {
        // The change is dated to the later frame of the pair: with an interval of 5, i = 3 gives
        // 15 s. A cosine of 0.6 under a threshold of 0.8 gives a confidence of 0.4; a cosine equal
        // to the threshold is no change.
        const float cosine = CosineSimilarity(vectors[i - 1], vectors[i]);
        if (cosine < threshold) {
            changes.push_back({static_cast<double>(i) * interval, 1.0f - cosine});
        }
    }
    changes = KeepStrongestChanges(std::move(changes), maxChanges);
    LOGF("Scene detection: %d scene changes found", static_cast<int>(changes.size()));
    return changes;
}

// Loads the stored vectors and compares them one by one, so time and memory grow with the library.
Result<std::vector<SemanticDuplicateCandidate>> FindSemanticDuplicates(db::Database& database,
                                                                       EmbeddingEncryptor* sealer, int64_t mediaId,
                                                                       const Embedding& vec, float threshold) {
    auto all = LoadAllEmbeddings(database, sealer);
    if (!all) return all.error();
    std::vector<SemanticDuplicateCandidate> out;
    for (const auto& [id, other] : *all) {
        // The item's own vector would otherwise come out as its best match, and a cosine means
        // something only between vectors of one origin.
        if (id == mediaId || other.origin != vec.origin) continue;
        const float sim = CosineSimilarity(vec.values, other.values);
        if (sim >= threshold) out.push_back({id, sim});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Similarity > b.Similarity; });
    return out;
}

// Works pair by pair: a failed insert is logged and the rest go on, so the result can be lower
// than the number of candidates.
int InsertSemanticDuplicates(db::Database& database, int64_t mediaId,
                             const std::vector<SemanticDuplicateCandidate>& candidates) {
    int inserted = 0;
    for (const auto& c : candidates) {
        // Item 9 with candidate 4 is looked up and stored as (4, 9), the same pair as item 4 with
        // candidate 9.
        const int64_t a = std::min(mediaId, c.MediaID), b = std::max(mediaId, c.MediaID);
        // In the terms of the unique pair index, so the lookup is one seek.
        auto exists = database.QueryInt(
            "SELECT EXISTS(SELECT 1 FROM duplicates WHERE min(media_id_a, media_id_b) = ? AND "
            "max(media_id_a, media_id_b) = ?)",
            a, b);
        // A failed lookup falls through to the insert, where the unique pair index still refuses a
        // second row.
        if (exists && exists->value_or(0) == 1) continue;
        auto row = database.Writer().Exec(
            "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
            "VALUES (?, ?, 5, ?, 'open')",
            a, b, static_cast<double>(c.Similarity));
        if (!row) {
            LOGF("Insert semantic duplicate error: %s", row.error().message.c_str());
            continue;
        }
        ++inserted;
    }
    return inserted;
}

// Takes the middle of ten equal slices, which avoids the very start and end: 100 s gives 5.00,
// 15.00 and so on to 95.00.
std::vector<std::string> CandidateSeekTimes(double durationSeconds) {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
        double seek = (i * 0.1 + 0.05) * durationSeconds;
        // In a 4 s video the first time, 0.2 s, is raised to 0.50 while the second stays at 0.60.
        if (seek < 0.5) seek = 0.5;
        out.push_back(strprintf("%.2f", seek));
    }
    return out;
}

// Runs ffmpeg once per seek time and scores each frame as it arrives. A failed grab costs only
// that candidate; the call fails when none is left.
Result<BestFrame> SelectBestThumbnailFrame(const std::string& videoPath, const std::string& ffmpeg,
                                           const std::string& tmpDir, double durationSeconds,
                                           const std::atomic<bool>* cancel) {
    if (durationSeconds <= 0) return Error(strprintf("invalid duration: %f", durationSeconds));
    auto work = WorkDir::Make(tmpDir, "thumb-");
    if (!work) return work.error();
    // Shared by all candidates, so the folder outlives this call for as long as a copy of the
    // result exists.
    auto folder = std::make_shared<WorkDir>(std::move(*work));
    const std::string dir = folder->file("thumb_candidates");
    if (Status st = platform::MakeDirs(dir, 0755); !st) return st.error();

    std::vector<BestFrame> kept;
    const auto seeks = CandidateSeekTimes(durationSeconds);
    for (int i = 0; i < 10; ++i) {
        // Leaves the loop without an error, so the best of the frames already grabbed is still
        // returned.
        if (cancel && cancel->load()) break;
        const std::string out = dir + strprintf("/candidate_%02d.jpg", i);
        // With -ss before -i ffmpeg seeks in the input instead of decoding from the start. The
        // scale keeps the proportions and makes the height even.
        ToolRun run = RunTool(
            {ffmpeg, "-ss", seeks[i], "-i", videoPath, "-vframes", "1", "-vf", "scale=320:-2", "-q:v", "3", "-y", out},
            std::chrono::minutes(2), cancel);
        // ffmpeg can end without an error and still write no frame, so the file itself is checked
        // too.
        if (!run.ok || !platform::IsRegularFile(out)) {
            if (run.ok) run.error = "no frame written";
            LOGF("Frame extraction failed at %ss: %s — %s", seeks[i].c_str(), run.error.c_str(), run.output.c_str());
            continue;
        }
        kept.push_back({out, scoreImageQuality(out), i, folder});
    }
    if (kept.empty()) return Error("no candidate frames could be extracted");
    // Stable, so equal scores go to the earlier frame.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Score > b.Score; });
    LOGF("Best thumbnail frame: index=%d score=%.2f (of %d candidates)", kept[0].Index, kept[0].Score,
         static_cast<int>(kept.size()));
    // Clean-up of the frames not chosen; a leftover one harms nothing.
    for (size_t i = 1; i < kept.size(); ++i) (void)platform::RemoveFile(kept[i].Path);
    return kept[0];
}

// Weighs four marks, each from 0 to 1, by factors that add up to 1. An even mid-grey picture gets
// full brightness and clipping marks but no contrast or sharpness: 0.2 + 0.2 = 0.4.
double scoreImageQuality(const std::string& path) {
    auto bytes = platform::ReadFile(path);
    if (!bytes) return 0;
    auto img = image::DecodeJPEG(*bytes);
    if (!img || img->width <= 0 || img->height <= 0) return 0;
    const int w = img->width, h = img->height;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<double> lum(n);
    double sum = 0;
    size_t clipped = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = img->rgb.data() + i * 3;
        // The weights add up to 1, so the luminance stays within 0 to 255 like the bytes it comes
        // from.
        lum[i] = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        sum += lum[i];
        if (lum[i] < 5 || lum[i] > 250) ++clipped;
    }
    const double mean = sum / static_cast<double>(n);
    double var = 0;
    for (double l : lum) var += (l - mean) * (l - mean);
    const double sigma = std::sqrt(var / static_cast<double>(n));

    // Full marks for a mean from 40 to 220, falling linearly to 0 at black and at white: a mean of
    // 20 gives 0.5, and so does 237.5.
    const double brightness = mean < 40 ? mean / 40 : mean > 220 ? (255 - mean) / 35 : 1;
    const double contrast = std::min(1.0, sigma / 50);
    double lapSum = 0;
    size_t inner = 0;
    // Border pixels are left out because they lack some of the eight neighbours read below.
    for (int y = 1; y + 1 < h; ++y) {
        for (int x = 1; x + 1 < w; ++x) {
            double neighbours = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx != 0 || dy != 0) neighbours += lum[static_cast<size_t>(y + dy) * w + (x + dx)];
                }
            }
            // Zero on a flat area, large at edges: a pixel of 110 among neighbours of 100 gives
            // 880 - 800 = 80.
            const double lap = 8 * lum[static_cast<size_t>(y) * w + x] - neighbours;
            lapSum += lap * lap;
            ++inner;
        }
    }
    // An image under 3 pixels wide or high has no inner pixels, and the test avoids dividing by
    // zero.
    const double sharpness = inner == 0 ? 0 : std::min(1.0, lapSum / static_cast<double>(inner) / 500);
    const double share = static_cast<double>(clipped) / static_cast<double>(n);
    // Steps, not a slope: 40 % of clipped pixels gives 0.5, 60 % gives 0.1, and exactly 30 % still
    // gives 1.
    const double clipping = share > 0.5 ? 0.1 : share > 0.3 ? 0.5 : 1;
    return 0.2 * brightness + 0.25 * contrast + 0.35 * sharpness + 0.2 * clipping;
}

Status MoveBestFrame(const std::string& source, const std::string& destination) {
    // Any failed rename leads to the copy, so the error a caller sees comes from reading or
    // writing, not from the rename.
    if (::rename(source.c_str(), destination.c_str()) == 0) return OkStatus();
    // Another file system: a whole copy beside the destination, then a rename
    // over it, so the live thumbnail is never seen half written.
    auto bytes = platform::ReadFile(source);
    if (!bytes) return bytes.error();
    // The source is removed only after this succeeds, so a failed write does not lose the frame.
    if (Status st = platform::WriteFileAtomic(destination, *bytes, 0644); !st) return st;
    (void)platform::RemoveFile(source);  // the frame is in place; the source was a temporary
    return OkStatus();
}

}  // namespace mavlet::ai
