// The one configuration object of the process, read from config.json in the
// program's folder. A value of 0 or an empty text selects the default, applied
// by the accessors beside each section so that an absent key, a zero and an old
// file behave alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace mavlet::config {

struct AIThresholds {
    double scene_change_threshold = 0, semantic_dup_threshold = 0, ollama_tag_confidence = 0;
    int64_t scene_frame_interval = 0, scene_max_changes = 0;
    double whisper_lang_primary = 0, whisper_lang_secondary = 0, face_confidence = 0;
    double nsfw_explicit = 0, nsfw_suggestive = 0, nsfw_safe = 0;
    // Where model files are downloaded from: each URL is this base plus the
    // catalogue entry's path; empty takes the public hosts.
    std::string model_download_base;

    double SceneChange() const { return scene_change_threshold != 0 ? scene_change_threshold : 0.6; }
    int64_t SceneInterval() const { return scene_frame_interval != 0 ? scene_frame_interval : 2; }
    int64_t SceneMax() const { return scene_max_changes != 0 ? scene_max_changes : 50; }
    double SemanticDup() const { return semantic_dup_threshold != 0 ? semantic_dup_threshold : 0.9; }
    double OllamaTag() const { return ollama_tag_confidence != 0 ? ollama_tag_confidence : 0.7; }
    double WhisperPrimary() const { return whisper_lang_primary != 0 ? whisper_lang_primary : 0.85; }
    double WhisperSecondary() const { return whisper_lang_secondary != 0 ? whisper_lang_secondary : 0.65; }
    double Face() const { return face_confidence != 0 ? face_confidence : 0.75; }
    double NSFWExplicit() const { return nsfw_explicit > 0 ? nsfw_explicit : 0.7; }
    double NSFWSuggestive() const { return nsfw_suggestive > 0 ? nsfw_suggestive : 0.6; }
    double NSFWSafe() const { return nsfw_safe > 0 ? nsfw_safe : 0.85; }
};

struct VideoProcessing {
    std::string thumb_scale;
    double preview_duration = 0;
    int64_t preview_crf = 0;
    std::string preview_preset;
    int64_t trick_tile_w = 0, trick_tile_h = 0, trick_cols = 0, trick_max_frames = 0, trick_jpeg = 0;
    double trick_interval = 0, facescan_interval = 0;

    std::string Thumb() const { return thumb_scale.empty() ? "480:-2" : thumb_scale; }
    double PreviewDur() const { return preview_duration != 0 ? preview_duration : 10; }
    int64_t CRF() const { return preview_crf != 0 ? preview_crf : 28; }
    std::string Preset() const { return preview_preset.empty() ? "ultrafast" : preview_preset; }
    int64_t TileW() const { return trick_tile_w != 0 ? trick_tile_w : 160; }
    int64_t TileH() const { return trick_tile_h != 0 ? trick_tile_h : 90; }
    int64_t Cols() const { return trick_cols != 0 ? trick_cols : 10; }
    int64_t JPEG() const { return trick_jpeg != 0 ? trick_jpeg : 70; }
    double TrickInterval() const { return trick_interval != 0 ? trick_interval : 5; }
    double FaceScanInt() const { return facescan_interval != 0 ? facescan_interval : 30; }
};

struct Timeouts {
    int64_t ollama_seconds = 0, http_read = 0, http_write = 0, http_idle = 0, shutdown_grace = 0;
    int64_t auto_shutdown_idle = 0, magic_link_minutes = 0, session_hours = 0, auth_cookie_hours = 0;
    int64_t heartbeat_interval = 0;

    int64_t Ollama() const { return ollama_seconds > 0 ? ollama_seconds : 120; }
    int64_t Read() const { return http_read != 0 ? http_read : 30; }
    int64_t Write() const { return http_write != 0 ? http_write : 60; }
    int64_t Idle() const { return http_idle != 0 ? http_idle : 10; }
    int64_t Shutdown() const { return shutdown_grace != 0 ? shutdown_grace : 10; }
    int64_t AutoShutdown() const { return auto_shutdown_idle != 0 ? auto_shutdown_idle : 120; }
    int64_t Heartbeat() const { return heartbeat_interval != 0 ? heartbeat_interval : 15; }
};

struct DBTuning {
    int64_t cache_size_mb = 0, mmap_size_mb = 0, max_open_conns = 0, max_idle_conns = 0, busy_timeout_ms = 0;

    int64_t Cache() const { return cache_size_mb != 0 ? cache_size_mb : 20; }
    int64_t Mmap() const { return mmap_size_mb != 0 ? mmap_size_mb : 256; }
    int64_t OpenConns() const { return max_open_conns != 0 ? max_open_conns : 8; }
    int64_t IdleConns() const { return max_idle_conns != 0 ? max_idle_conns : 4; }
    int64_t Busy() const { return busy_timeout_ms != 0 ? busy_timeout_ms : 10000; }
};

struct Concurrency {
    int64_t heavy_ops = 0, ai_job_queue = 0, inference_port = 0, backup_retain = 0, max_connections = 0;

    // Half the logical processors, at least 2, for any value below 1.
    int64_t HeavyOps() const;
    int64_t AIJobQueue() const { return ai_job_queue > 0 ? ai_job_queue : 1000; }
    int64_t InfPort() const { return inference_port != 0 ? inference_port : 9998; }
    // Below 1 (a value that would keep nothing) counts as the default.
    int64_t BackupMax() const { return backup_retain > 0 ? backup_retain : 10; }
    // Open HTTP connections at most; 512 for any value below 1.
    int64_t MaxConnections() const { return max_connections > 0 ? max_connections : 512; }
};

struct MediaExtensions {
    std::vector<std::string> extra_video, extra_photo;
};

struct Retention {
    int64_t trash_days = 0, play_history_days = 0, audit_log_days = 0, embedding_days = 0;

    int64_t Trash() const { return trash_days != 0 ? trash_days : 30; }
    int64_t PlayHistory() const { return play_history_days != 0 ? play_history_days : 365; }
    int64_t AuditLog() const { return audit_log_days != 0 ? audit_log_days : 730; }
    int64_t EmbeddingDays() const { return embedding_days != 0 ? embedding_days : 365; }
};

struct Fixity {
    int64_t interval_days = 0, batch_limit = 0;

    int64_t Interval() const { return interval_days != 0 ? interval_days : 7; }
    int64_t Batch() const { return batch_limit != 0 ? batch_limit : 500; }
};

struct APILimits {
    int64_t default_page_size = 0, max_page_size = 0, batch_max_items = 0;
};

// A value that request threads may replace while others read it: readers get
// the old or the new value whole, never a mixture.
template <typename T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

class Config {
public:
    // Fields read from and written to config.json, in file order.
    std::atomic<int64_t> Port{9999};
    Shared<std::vector<std::string>> MediaPaths;
    Shared<std::string> VLCPath;
    Shared<std::string> PlayerPath;
    Shared<std::vector<std::string>> PlayerArgs;
    Shared<std::string> ImageViewerPath;
    std::string OllamaURL;
    // Where feedback is sent; empty takes the build's address. Written only when set.
    std::string FeedbackURL;
    bool TLSEnforce = false;
    std::string DataDir;
    AIThresholds AI;
    VideoProcessing Video;
    Timeouts Timeout;
    DBTuning DB;
    Concurrency Concurrent;
    MediaExtensions Extensions;
    Retention Retain;
    Fixity Fix;
    APILimits Limits;

    // Never in the file.
    std::string ConfigPath;
    std::string AppDir;

    std::string DBPath() const { return DataDir + "/mavlet.db"; }
    std::string LegacyDBPath() const { return DataDir + "/velko.db"; }
    std::string ThumbDir() const { return DataDir + "/thumbs"; }
    std::string PreviewDir() const { return DataDir + "/previews"; }
    std::string BackupDir() const { return DataDir + "/backups"; }
    std::string ModelDir() const { return DataDir + "/models"; }
    std::string TmpDir() const { return DataDir + "/tmp"; }

    Status ValidateOllamaURL() const;
    Status MigrateLegacyDB() const;

    // The whole object as written by Save (2-space indent, HTML-safe).
    std::string ToJSONText() const;

    // Keys of the file that this version does not know; kept so a save does
    // not drop them.
    nlohmann::ordered_json unknownKeys = nlohmann::ordered_json::object();
};

// Replaceable process-wide operations (tests substitute them).
extern std::function<Result<std::string>()> FindAppDir;
extern std::function<std::pair<std::string, std::vector<std::string>>()> FindPlayer;

// Reads config.json from the program's folder over the defaults and creates
// the data directory with its fixed sub-folders.
Result<std::shared_ptr<Config>> Load();

// Writes the whole object to ConfigPath through a temporary file and a rename.
Status Save(const Config& cfg);

}  // namespace mavlet::config
