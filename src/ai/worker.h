// The AI job queue: one bounded first-in-first-out queue of jobs (one media
// item and one job type each), one worker thread that runs them in arrival
// order, the status record the browser follows, the per-type progress tasks,
// pause, resume and stop, and the rule by which AI tag results become
// pending suggestions, pennants or nothing (setting tagStyle_ai).
//
// Each type's task ends with its run: done, failed, or stopped by Stop. A job
// that finds its peer missing (whisper.cpp, Ollama, the CLIP model) ends its
// type's run at once: the waiting jobs of the type are dropped and the task
// fails with the reason as its message. A batch that feeds the queue as it
// drains queues no more jobs of that type (see PeerMark), so its run fails
// once, not again each time the batch brings more of them.
//
// Jobs live only in memory: nothing of the queue is stored, and what is still
// queued when the process ends is lost.
//
//   auto worker = ai::NewAIWorker(database, cfg, models);
//   worker->SetPreferredModel(preferred);
//   worker->RecoverJobs();
//   worker->Start();
//   Status st = worker->EnqueueJob("clip_analysis", id, 100, std::chrono::seconds(5));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/clip.h"
#include "ai/minilm.h"
#include "ai/scenes.h"
#include "ai/whisper.h"
#include "config/config.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::taskprogress {
class Registry;
}

namespace mavlet::ai {

class InferenceServer;
class ModelManager;

// What a vision language model server reports about itself.
struct VisionHealth {
    bool Available = false;
    std::string Version;
    std::vector<std::string> Models;
    std::string BestModel;  // empty: no model to use
};

// The vision language model the caption and auto-tag jobs ask.
class VisionLLM {
public:
    virtual ~VisionLLM() = default;
    virtual Result<std::string> AnalyzeImage(const std::string& model, const std::string& imagePath,
                                             const std::string& prompt) = 0;
    virtual VisionHealth HealthCheck() = 0;
};

// The job types and their priorities.
inline constexpr const char* kJobThumbnailSelect = "thumbnail_select";
inline constexpr const char* kJobCLIPAnalysis = "clip_analysis";
inline constexpr const char* kJobSceneDetect = "scene_detect";
inline constexpr const char* kJobSemanticDedup = "semantic_dedup";
inline constexpr const char* kJobTagRecommend = "tag_recommend";
inline constexpr const char* kJobTranscribe = "transcribe";
inline constexpr const char* kJobCaption = "caption";
inline constexpr const char* kJobAutoTag = "auto_tag";
inline constexpr int64_t kPrioritySingle = 100;
inline constexpr int64_t kPriorityBatch = 10;
// The jobs of one item's full analysis.
inline constexpr size_t kFullAnalysisJobs = 8;

// The task-list label of a job type ("CLIP-Analyse", ...); another text with
// every "_" replaced by a blank.
std::string jobTypeLabel(std::string_view type);

// The worker's state as the browser sees it.
struct AIJobStatus {
    bool Active = false;  // a job started and the counters have not run empty since
    std::string JobType;  // the type of the job started last
    int64_t MediaID = 0;
    int64_t Current = 0;          // done count of that type when the job started
    int64_t Total = 0;            // queued count of that type when the job started
    std::string Status = "idle";  // "idle", "running" or "paused"
    std::string Message;          // always empty
    int64_t Priority = 0;

    bool operator==(const AIJobStatus&) const = default;
};

// {"active","job_type","media_id" (left out when 0),"current","total",
// "status","message","priority"} in that order.
nlohmann::ordered_json ToJSON(const AIJobStatus& status);

// The errors of a refused enqueue (nothing is queued or counted).
inline constexpr const char* kQueueFullError = "AI job queue is full";
inline constexpr const char* kJobsStoppedError = "AI jobs stopped";
inline constexpr const char* kPeerMissingError = "the peer of these AI jobs is missing";

// What a batch knew of the missing peers when it began (AIWorker::MarkPeers).
struct PeerMark {
    uint64_t findings = 0;  // missing peers found until then
};

// The five models the jobs use; tests hand in substitutes.
struct WorkerComponents {
    std::shared_ptr<CLIPEmbedder> clip;
    std::shared_ptr<TextEmbedder> miniLM;
    std::shared_ptr<Transcriber> whisper;
    std::shared_ptr<SceneAnalyzer> scene;
    std::shared_ptr<VisionLLM> ollama;
};

struct WorkerOptions {
    // The ffmpeg program the jobs run (found on the search path).
    std::string ffmpeg = "ffmpeg";
    // Called on the worker thread with the record of each job as it starts
    // (no lock held); lets a watcher follow the order of the jobs.
    std::function<void(const AIJobStatus&)> onJobStart;
    // Called on the worker thread with each job's result once it is counted.
    std::function<void(const std::string& type, int64_t mediaId, const Status& result)> onJobEnd;
    // Seals the vectors the jobs store and opens those they read; null
    // stores them plain.
    std::shared_ptr<EmbeddingEncryptor> sealer;
};

class AIWorker {
public:
    // Builds the worker around the given components and starts nothing; the
    // shutdown flag (shutdownFlag()) is the one handed to the components'
    // child processes and HTTP calls.
    // The per-type tasks and "batch_clip" report to `registry`, which
    // outlives the worker.
    AIWorker(taskprogress::Registry& registry, db::DB database, std::shared_ptr<config::Config> cfg,
             std::shared_ptr<ModelManager> models, WorkerComponents components,
             std::shared_ptr<std::atomic<bool>> shutdownFlag = nullptr, WorkerOptions options = {});
    // Shuts down and joins the worker thread.
    ~AIWorker();
    AIWorker(const AIWorker&) = delete;
    AIWorker& operator=(const AIWorker&) = delete;

    // Hands the started inference server to the CLIP and MiniLM components.
    void SetInferenceServer(std::shared_ptr<InferenceServer> server);
    // The vision model preferred by name prefix (when the vision component is
    // the Ollama adapter).
    void SetPreferredModel(const std::string& model);
    // The CLIP component (the semantic search embeds its query texts with it).
    std::shared_ptr<CLIPEmbedder> GetCLIP() const;

    // Start-up, before Start: face-scan rows left active, paused or processing
    // by the previous run go back to pending.
    void RecoverJobs();
    // Starts the one worker thread; later calls do nothing.
    void Start();

    // The number of Stop calls so far. A batch reads it before it starts
    // queueing and passes it to every enqueue, so a Stop ends the batch.
    uint64_t StopGeneration() const;

    // A batch reads this before it queues its first job and passes it to
    // every enqueue: a job of a type whose peer a job found missing after it
    // is left out (until a job of the type reaches its peer again).
    PeerMark MarkPeers() const;

    // Counts and queues one job at the tail, atomically. While the queue is
    // full the caller waits at most waitLimit (0: not at all); the enqueue
    // fails with kQueueFullError when the queue is still full then, and with
    // kJobsStoppedError when Stop or the shutdown comes while it waits, or
    // when stopGeneration is older than the last Stop; with kPeerMissingError
    // when `peers` leaves out the job. The type is not checked (an unknown
    // one fails in the dispatcher).
    Status EnqueueJob(const std::string& jobType, int64_t mediaId, int64_t priority,
                      std::chrono::milliseconds waitLimit, std::optional<uint64_t> stopGeneration = std::nullopt,
                      std::optional<PeerMark> peers = std::nullopt);
    // The eight jobs of a full analysis, queued together (all or none of
    // those `peers` leaves in): thumbnail_select, clip_analysis, transcribe,
    // scene_detect, auto_tag, caption, tag_recommend at priority 100, then
    // semantic_dedup at 10.
    Status EnqueueFullAnalysis(int64_t mediaId, std::chrono::milliseconds waitLimit,
                               std::optional<uint64_t> stopGeneration = std::nullopt,
                               std::optional<PeerMark> peers = std::nullopt);

    // The running job goes on; the next job waits for Resume (the worker
    // holds at most one taken job meanwhile). Also stops a batch CLIP run.
    void Pause();
    // Status "running" and the worker goes on.
    void Resume();
    // Drops the waiting jobs, clears the counters, marks the running tasks of
    // the queue stopped, sets the idle record and wakes the worker; a started
    // job runs to its end uncounted, and the one held by a pause runs after
    // it as a run of its own. Ends a batch CLIP run and every batch feeding
    // the queue.
    void Stop();
    // A copy of the status record.
    AIJobStatus GetStatus() const;
    // Whether the transcriber has its program and model (whisper.cpp).
    bool TranscriberReady() const;
    // The jobs waiting in the queue (a job the worker took is not counted).
    size_t QueueLength() const;
    // The most jobs the queue holds.
    size_t Capacity() const { return capacity_; }

    // The batch CLIP analysis of every live item without an embedding, run in
    // the caller's thread (task "batch_clip"); Pause, Stop and the shutdown
    // end it after the item under way.
    void RunBatchCLIPAnalysis();

    // Process shutdown: closes the queue (waiting enqueues fail, no further
    // job starts), raises the shutdown flag so the running job's child
    // processes and HTTP calls end, and ends a batch CLIP run. Does not wait.
    void Shutdown();
    // Waits until the worker thread has ended (after Shutdown); the database
    // may close afterwards.
    void Join();

    // The flag the components' child processes and HTTP calls watch.
    const std::shared_ptr<std::atomic<bool>>& shutdownFlag() const { return shutdown_; }

    // Suggestion, pennant or nothing for one AI tag result (tagStyle_ai);
    // database errors are ignored.
    void assignTagOrPennant(int64_t mediaId, int64_t tagId, const std::string& source, double confidence);

private:
    struct Job {
        std::string Type;
        int64_t MediaID = 0;
        int64_t Priority = 0;
        uint64_t Generation = 0;  // the stop generation it was queued in
    };
    struct JobContext;

    Status enqueue(const std::vector<Job>& jobs, std::chrono::milliseconds waitLimit,
                   std::optional<uint64_t> stopGeneration, std::optional<PeerMark> peers);
    std::vector<Job> withoutMissingPeers(const std::vector<Job>& jobs, PeerMark peers) const;
    void processQueue();
    bool takeJob(Job& job);
    void beginJob(Job& job);
    void endJob(const Job& job, const Status& result);
    void countJobEnd(const Job& job, bool succeeded);
    void endRunForMissingPeer(const std::string& type, const std::string& reason);
    void startTaskUnlessRunning(const std::string& type, int64_t queued);
    bool peerReportShown(const std::string& type) const;
    void resetToIdleLocked();
    bool batchShouldStop(uint64_t batchGeneration) const;
    taskprogress::Registry& registry() const;

    // The dispatcher and the handlers (jobs*.cpp).
    Status executeJob(const JobContext& ctx, const std::string& type, int64_t mediaId, int64_t priority);
    Status runThumbnailSelect(const JobContext& ctx, int64_t mediaId);
    Status runCLIPAnalysis(const JobContext& ctx, int64_t mediaId);
    Status runSceneDetect(const JobContext& ctx, int64_t mediaId);
    Status runSemanticDedup(const JobContext& ctx, int64_t mediaId);
    Status runTagRecommend(const JobContext& ctx, int64_t mediaId);
    Status runTranscribe(const JobContext& ctx, int64_t mediaId);
    Status runCaptionGenerate(const JobContext& ctx, int64_t mediaId);
    Status runAutoTag(int64_t mediaId);
    void suggestCountryFlagsByLanguage(int64_t mediaId, const std::string& language);
    // The real path of a stored media path when it lies under a media root;
    // the job fails with the refusal otherwise, and nothing is read.
    Result<std::string> mediaFile(const std::string& stored) const;
    std::string tmpDir() const;

    db::DB db_;
    std::shared_ptr<config::Config> cfg_;
    std::shared_ptr<ModelManager> models_;
    WorkerComponents c_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    WorkerOptions options_;
    taskprogress::Registry& registry_;
    const size_t capacity_;

    mutable std::mutex mu_;
    std::condition_variable pauseCond_;  // the pause; Resume, Stop and Shutdown wake it
    std::condition_variable queueCond_;  // a job was queued, or the queue closed
    std::condition_variable roomCond_;   // room in the queue, a Stop, or the close
    std::deque<Job> queue_;
    std::map<std::string, int64_t> queuedCount_;
    std::map<std::string, int64_t> doneCount_;
    std::map<std::string, bool> failed_;  // a type with a failure since its counters started
    // The types whose last job found its peer missing, each with the number
    // of that finding (peerFindings_ counts them all).
    std::map<std::string, uint64_t> peerMissingAt_;
    uint64_t peerFindings_ = 0;
    AIJobStatus status_;
    bool running_ = false;
    bool paused_ = false;
    bool closed_ = false;
    uint64_t stopGeneration_ = 0;
    uint64_t batchGeneration_ = 0;               // raised by Pause, Stop and Shutdown
    std::shared_ptr<std::atomic<bool>> cancel_;  // the running job's cancellation signal
    std::thread thread_;
    bool started_ = false;
};

// The worker with the real components: CLIP and MiniLM models of the model
// folder, the whisper.cpp transcriber, the scene detector of the `ai`
// section and the Ollama client of ollama_url (time limit ollama_seconds).
std::shared_ptr<AIWorker> NewAIWorker(taskprogress::Registry& registry, db::DB database,
                                      std::shared_ptr<config::Config> cfg, std::shared_ptr<ModelManager> models,
                                      WorkerOptions options = {});

}  // namespace mavlet::ai
