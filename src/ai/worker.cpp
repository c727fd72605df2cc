/*
 * Feeds AI jobs one at a time from a bounded queue to a single worker thread and shows their
 * progress in the registry as one task per job type. Callers enqueue under mu_; the thread takes a
 * job, waits out a pause, runs it without the lock and books its end under the lock again. The
 * counters of a type cover one run, which ends when its jobs are done, when a needed peer is
 * missing, or when Stop raises the generation that tells old jobs from new ones. Shutdown is final
 * and has to come before Join, or the thread would keep waiting for work.
 */
#include "ai/worker.h"

#include <array>
#include <cerrno>

#include "ai/inference_server.h"
#include "ai/jobs.h"
#include "ai/models.h"
#include "ai/ollama_adapter.h"
#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "library/names.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "taskprogress/registry.h"

namespace mavlet::ai {
namespace {

// The transparent comparator lets jobTypeLabel search with a string_view without building a
// string.
const std::map<std::string, std::string, std::less<>> kJobLabels = {
    {"thumbnail_select", "Thumbnail-Auswahl"}, {"clip_analysis", "CLIP-Analyse"},
    {"scene_detect", "Szenen-Erkennung"},      {"semantic_dedup", "Duplikat-Erkennung"},
    {"tag_recommend", "Tag-Empfehlungen"},     {"transcribe", "Untertitel erzeugen"},
    {"caption", "Beschreibung generieren"},    {"auto_tag", "Auto-Tagging (Ollama)"},
};

// Types whose first task shows no known end when only one job is counted.
bool openEnded(const std::string& type) { return type == kJobTranscribe || type == kJobCaption || type == kJobAutoTag; }

std::string taskID(const std::string& type) { return "ai_" + type; }

// Looks up without inserting, unlike operator[]. endJob takes an empty queuedCount_ as the sign
// that no run is left, so a stray zero entry would keep the status from going back to idle.
int64_t countOf(const std::map<std::string, int64_t>& counts, const std::string& type) {
    auto it = counts.find(type);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

// A type without a label shows its own name with spaces, so "frame_index" would read "frame
// index".
std::string jobTypeLabel(std::string_view type) {
    if (auto it = kJobLabels.find(type); it != kJobLabels.end()) return it->second;
    std::string out(type);
    for (char& c : out) {
        if (c == '_') c = ' ';
    }
    return out;
}

// The ordered type keeps the keys in the order they are set here. A MediaID of 0 leaves its key
// out.
nlohmann::ordered_json ToJSON(const AIJobStatus& s) {
    nlohmann::ordered_json j;
    j["active"] = s.Active;
    j["job_type"] = s.JobType;
    if (s.MediaID != 0) j["media_id"] = s.MediaID;
    j["current"] = s.Current;
    j["total"] = s.Total;
    j["status"] = s.Status;
    j["message"] = s.Message;
    j["priority"] = s.Priority;
    return j;
}

Error noRowError() { return Error("sql: no rows in result set", ENOENT); }

// "Package not installed" is what a missing peer is; no job error has that code otherwise.
Error peerMissing(std::string reason) { return Error(std::move(reason), ENOPKG); }
// The code decides and not the message, so a reason can be reworded freely. endJob uses this to
// tell a whole run that cannot work from the failure of one job.
bool isPeerMissing(const Error& err) { return err.code == ENOPKG; }

const char* const kCLIPMissing = "CLIP model not available (not downloaded into the models folder)";
const char* const kWhisperMissing = "whisper.cpp not available: bin/whisper-cpp or its model is missing";
const char* const kOllamaMissing = "Ollama not available or no vision model found";

Result<std::string> ollamaAdapter::AnalyzeImage(const std::string& model, const std::string& imagePath,
                                                const std::string& prompt) {
    return client_.AnalyzeImage(model, imagePath, prompt);
}

VisionHealth ollamaAdapter::HealthCheck() {
    const ollama::HealthStatus h = client_.HealthCheck();
    return VisionHealth{h.Available, h.Version, h.Models, h.BestModel};
}

// Without a flag from the caller the worker makes its own, so shutdown_ can be used without a null
// check. The parameter cfg has been moved from by the time the capacity is read, which is why it
// is read through cfg_; that member has to be declared before capacity_.
AIWorker::AIWorker(taskprogress::Registry& registry, db::DB database, std::shared_ptr<config::Config> cfg,
                   std::shared_ptr<ModelManager> models, WorkerComponents components,
                   std::shared_ptr<std::atomic<bool>> shutdownFlag, WorkerOptions options)
    : db_(std::move(database)),
      cfg_(std::move(cfg)),
      models_(std::move(models)),
      c_(std::move(components)),
      shutdown_(shutdownFlag ? std::move(shutdownFlag) : std::make_shared<std::atomic<bool>>(false)),
      options_(std::move(options)),
      registry_(registry),
      capacity_(static_cast<size_t>(cfg_->Concurrent.AIJobQueue())) {}

AIWorker::~AIWorker() {
    Shutdown();
    Join();
}

taskprogress::Registry& AIWorker::registry() const { return registry_; }

void AIWorker::SetInferenceServer(std::shared_ptr<InferenceServer> server) {
    if (c_.clip) c_.clip->SetInferenceServer(server);
    if (c_.miniLM) c_.miniLM->SetInferenceServer(server);
}

// With another kind of adapter, or none, the cast gives null and the call does nothing.
void AIWorker::SetPreferredModel(const std::string& model) {
    if (auto* adapter = dynamic_cast<ollamaAdapter*>(c_.ollama.get())) adapter->SetPreferredModel(model);
}

std::shared_ptr<CLIPEmbedder> AIWorker::GetCLIP() const { return c_.clip; }

// Puts rows that an earlier process left half done back to pending, in both queues. It has to run
// before this process marks rows of its own, because the statements can't tell those from
// leftovers. If the first update fails, the second is still tried.
void AIWorker::RecoverJobs() {
    auto jobs = db_->Writer().Exec("UPDATE job_queue SET status = 'pending' WHERE status IN ('active', 'paused')");
    if (!jobs) {
        LOGF("Job recovery (job_queue): %s", jobs.error().message.c_str());
    } else if (jobs->changes > 0) {
        LOGF("Job recovery: reset %lld interrupted job_queue entries to pending",
             static_cast<long long>(jobs->changes));
    }
    auto scans = db_->Writer().Exec("UPDATE scan_queue SET status = 'pending' WHERE status = 'processing'");
    if (!scans) {
        LOGF("Job recovery (scan_queue): %s", scans.error().message.c_str());
    } else if (scans->changes > 0) {
        LOGF("Job recovery: reset %lld interrupted scan_queue entries to pending",
             static_cast<long long>(scans->changes));
    }
}

// A second call, or one after Shutdown, does nothing, so no more than one thread takes jobs from
// the queue.
void AIWorker::Start() {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
    thread_ = std::thread([this] { processQueue(); });
}

// A caller reads this before it gathers its jobs and hands it to the enqueue call. If Stop comes
// in between, the numbers differ and the jobs are refused, so stopped work does not creep back in.
uint64_t AIWorker::StopGeneration() const {
    std::lock_guard lock(mu_);
    return stopGeneration_;
}

// The mark is a position in the sequence of missing-peer findings. Jobs enqueued with it are left
// out only if their type's finding is newer: with a mark of 3, a type found missing at 4 is
// dropped, while one found missing at 2 gets another try.
PeerMark AIWorker::MarkPeers() const {
    std::lock_guard lock(mu_);
    return PeerMark{peerFindings_};
}

Status AIWorker::EnqueueJob(const std::string& jobType, int64_t mediaId, int64_t priority,
                            std::chrono::milliseconds waitLimit, std::optional<uint64_t> stopGeneration,
                            std::optional<PeerMark> peers) {
    return enqueue({Job{jobType, mediaId, priority}}, waitLimit, stopGeneration, peers);
}

Status AIWorker::EnqueueFullAnalysis(int64_t mediaId, std::chrono::milliseconds waitLimit,
                                     std::optional<uint64_t> stopGeneration, std::optional<PeerMark> peers) {
    // Each at the priority of a request of its own but the semantic dedup,
    // which compares with the whole library.
    constexpr auto kinds = std::to_array<std::pair<const char*, int64_t>>({{kJobThumbnailSelect, kPrioritySingle},
                                                                           {kJobCLIPAnalysis, kPrioritySingle},
                                                                           {kJobTranscribe, kPrioritySingle},
                                                                           {kJobSceneDetect, kPrioritySingle},
                                                                           {kJobAutoTag, kPrioritySingle},
                                                                           {kJobCaption, kPrioritySingle},
                                                                           {kJobTagRecommend, kPrioritySingle},
                                                                           {kJobSemanticDedup, kPriorityBatch}});
    // The routes check the queue's room against the named number.
    static_assert(kinds.size() == kFullAnalysisJobs);
    std::vector<Job> jobs;
    for (const auto& [type, priority] : kinds) jobs.push_back(Job{type, mediaId, priority});
    return enqueue(jobs, waitLimit, stopGeneration, peers);
}

// Counting and queueing happen under one lock, so the counters never hold a
// job that is not in the queue (or was refused). The jobs a missing peer
// leaves out are chosen again after each wait, under the same lock as the
// queueing, so a finding made meanwhile counts.
Status AIWorker::enqueue(const std::vector<Job>& jobs, std::chrono::milliseconds waitLimit,
                         std::optional<uint64_t> stopGeneration, std::optional<PeerMark> peers) {
    std::unique_lock lock(mu_);
    // A caller that names no generation is tied to the present one, so a Stop during its wait
    // refuses its jobs as well.
    const uint64_t generation = stopGeneration.value_or(stopGeneration_);
    // A list longer than the whole queue is refused at once instead of waiting for room. This
    // looks at the full list, before types with a missing peer are taken out.
    if (jobs.size() > capacity_) return Error(kQueueFullError);
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    std::vector<Job> batch;
    bool timedOut = false;
    while (true) {
        if (closed_ || generation != stopGeneration_) return Error(kJobsStoppedError);
        batch = peers ? withoutMissingPeers(jobs, *peers) : jobs;
        if (batch.empty()) return Error(kPeerMissingError);
        // The batch goes in whole or not at all: with a capacity of 100 and 95 jobs waiting, a
        // batch of 8 waits until no more than 92 are left. The queue grows only behind this test,
        // so it stays within capacity_ and the unsigned subtraction can't wrap.
        if (capacity_ - queue_.size() >= batch.size()) break;
        if (timedOut) return Error(kQueueFullError);
        // The lock is released during the wait, so a stop, a shutdown or a new finding may have
        // come and the loop tests everything again. A timeout only sets the flag, which gives the
        // batch one last try for room that was made at the final moment.
        timedOut = roomCond_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    for (const auto& job : batch) {
        ++queuedCount_[job.Type];
        queue_.push_back(job);
        // The stamp lets beginJob and endJob see whether a Stop came after the job was queued.
        queue_.back().Generation = stopGeneration_;
    }
    queueCond_.notify_all();
    return OkStatus();
}

// Under mu_.
std::vector<AIWorker::Job> AIWorker::withoutMissingPeers(const std::vector<Job>& jobs, PeerMark peers) const {
    std::vector<Job> kept;
    for (const auto& job : jobs) {
        auto found = peerMissingAt_.find(job.Type);
        if (found == peerMissingAt_.end() || found->second <= peers.findings) kept.push_back(job);
    }
    return kept;
}

// Blocks until there is a job or the worker is closed. Closing wins, so jobs still waiting at
// Shutdown are not run. Taking a job makes room in the queue, but the job stays in queuedCount_
// until its run ends.
bool AIWorker::takeJob(Job& job) {
    std::unique_lock lock(mu_);
    queueCond_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
    roomCond_.notify_all();
    return true;
}

void AIWorker::processQueue() {
    Job job;
    while (takeJob(job)) {
        std::shared_ptr<std::atomic<bool>> cancel;
        {
            std::unique_lock lock(mu_);
            // A paused worker holds the one job it took until Resume or Stop.
            pauseCond_.wait(lock, [&] { return !paused_ || closed_; });
            if (closed_) return;
            // The flag is published in the same locked section that begins the job. Stop therefore
            // comes either before the job begins or late enough to find the flag and raise it.
            cancel = std::make_shared<std::atomic<bool>>(false);
            cancel_ = cancel;
            beginJob(job);
        }
        // Both hooks and the job itself run without mu_, so a hook may call methods that take the
        // lock, and Stop, Pause and enqueue are not held up by a long job.
        if (options_.onJobStart) options_.onJobStart(GetStatus());
        // The context holds plain pointers. The local shared_ptr keeps the flag alive for the
        // whole job, even after endJob has reset cancel_.
        const JobContext ctx{cancel.get(), shutdown_.get()};
        const Status result = executeJob(ctx, job.Type, job.MediaID, job.Priority);
        // Raised after a success too, so whatever still watches this job's flag sees that the job
        // is over.
        cancel->store(true);
        {
            std::lock_guard lock(mu_);
            endJob(job, result);
        }
        if (options_.onJobEnd) options_.onJobEnd(job.Type, job.MediaID, result);
    }
}

// Under mu_ (then the registry's lock).
void AIWorker::beginJob(Job& job) {
    running_ = true;
    if (job.Generation != stopGeneration_) {
        // Held by a pause when Stop came: it starts now, in the run after the stop.
        job.Generation = stopGeneration_;
        // Stop emptied the counters, so without this the held job would end as 1 done of 0 queued.
        ++queuedCount_[job.Type];
    }
    const int64_t queued = countOf(queuedCount_, job.Type);
    const int64_t done = countOf(doneCount_, job.Type);
    status_ = AIJobStatus{true, job.Type, job.MediaID, done, queued, "running", "", job.Priority};
    // A missing peer's report stays up until this job shows the peer is back.
    if (peerReportShown(job.Type)) return;
    auto& reg = registry();
    const std::string id = taskID(job.Type);
    // Jobs that joined since the task started raise its total, say from 2 to 5. A single job is
    // left alone, so an open-ended type keeps its total of 0.
    if (queued > 1 && reg.IsRunning(id)) reg.UpdateTotal(id, queued);
    startTaskUnlessRunning(job.Type, queued);
    if (queued > 1) reg.Update(id, done);
}

// Under mu_ (then the registry's lock).
void AIWorker::endJob(const Job& job, const Status& result) {
    running_ = false;
    cancel_.reset();
    // Stop may have come while the job ran. The counters then belong to a newer run or are empty,
    // so such a job must not touch them.
    const bool ofThisRun = job.Generation == stopGeneration_;
    // Whether the peer was there is recorded for a job of a stopped run as well, since that
    // finding does not depend on the run.
    const bool peerMissing = !result && isPeerMissing(result.error());
    // Any other end means the job got past its peer.
    if (peerMissing)
        peerMissingAt_[job.Type] = ++peerFindings_;
    else
        peerMissingAt_.erase(job.Type);
    // A missing peer is told once for its type's run, not for every job.
    if (!result && !(peerMissing && ofThisRun)) {
        LOGF("AI job %s (media=%lld) error: %s", job.Type.c_str(), static_cast<long long>(job.MediaID),
             result.error().message.c_str());
    }
    if (!ofThisRun) {
        // It ran on after the stop that ended its run and the run's task.
    } else if (peerMissing) {
        endRunForMissingPeer(job.Type, result.error().message);
    } else {
        countJobEnd(job, result.ok());
    }
    // While any type still has a run, the status keeps describing the last job until the next one
    // begins.
    if (queuedCount_.empty()) resetToIdleLocked();
}

// A failed job counts as done and does not end the run. With three jobs of which the second fails,
// the task moves through 1, 2 and 3 and only then ends as an error. The counters of the type are
// erased at that point, so its next job starts a new run at 0 of 1.
void AIWorker::countJobEnd(const Job& job, bool succeeded) {
    if (!succeeded) failed_[job.Type] = true;
    auto& reg = registry();
    const std::string id = taskID(job.Type);
    const int64_t queued = countOf(queuedCount_, job.Type);
    // The job started under a missing peer's report and ran after all.
    startTaskUnlessRunning(job.Type, queued);
    const int64_t done = ++doneCount_[job.Type];
    reg.Update(id, done);
    if (done >= queued) {
        // A failure shows in the task list instead of a quiet "done".
        if (failed_[job.Type])
            reg.Error(id);
        else
            reg.Finish(id);
        queuedCount_.erase(job.Type);
        doneCount_.erase(job.Type);
        failed_.erase(job.Type);
    }
}

// Every waiting job of the type would fail the same way: they are dropped
// and the type's task ends with the reason instead of counting through them.
// The report is made once while it is shown, so a feeder that keeps bringing
// such jobs adds neither log lines nor tasks.
void AIWorker::endRunForMissingPeer(const std::string& type, const std::string& reason) {
    const size_t waiting = queue_.size();
    std::erase_if(queue_, [&](const Job& j) { return j.Type == type; });
    const size_t dropped = waiting - queue_.size();
    // Enqueue calls waiting for room wake up here and also meet the new finding, because endJob
    // recorded it before calling this method.
    if (dropped > 0) roomCond_.notify_all();
    // Read before the entry is erased, since a task started further down takes it as its total.
    const int64_t queued = countOf(queuedCount_, type);
    queuedCount_.erase(type);
    doneCount_.erase(type);
    failed_.erase(type);

    auto& reg = registry();
    const std::string id = taskID(type);
    if (auto shown = reg.Find(id);
        shown && shown->Status == taskprogress::TaskStatus::Error && shown->Message == reason) {
        return;
    }
    LOGF("AI jobs %s not run: %s (%zu waiting jobs dropped)", type.c_str(), reason.c_str(), dropped);
    // beginJob starts no task while a report is shown, so when the reason has changed there may be
    // no running task for the new error to end.
    startTaskUnlessRunning(type, queued);
    reg.Error(id, reason);
}

// One transcription starts with a total of 0, one scene detection with 1, and four transcriptions
// with 4.
void AIWorker::startTaskUnlessRunning(const std::string& type, int64_t queued) {
    auto& reg = registry();
    const std::string id = taskID(type);
    if (reg.IsRunning(id)) return;
    const int64_t total = queued > 1 ? queued : (openEnded(type) ? 0 : queued);
    reg.Start(id, "ai_tagging", jobTypeLabel(type), total);
}

// A report is told from an ordinary failure by its message: endRunForMissingPeer passes a reason
// with the error, countJobEnd passes none.
bool AIWorker::peerReportShown(const std::string& type) const {
    auto shown = registry().Find(taskID(type));
    return shown && shown->Status == taskprogress::TaskStatus::Error && !shown->Message.empty();
}

void AIWorker::resetToIdleLocked() { status_ = AIJobStatus{}; }

void AIWorker::Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
    status_.Status = "paused";
    // The job under way is not cancelled, but a batch that asks batchShouldStop is told to end.
    // Resume leaves this number as it is, so such a batch does not continue by itself.
    ++batchGeneration_;
}

void AIWorker::Resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    status_.Status = "running";
    pauseCond_.notify_all();
}

// Ends the present run but not the worker, which goes on to run jobs queued later. The method does
// not wait for the job under way: it raises that job's flag, and endJob later sees the old
// generation and leaves the new counters alone. The tasks have to be stopped before the counters
// are cleared, because queuedCount_ is the list of types to go through.
void AIWorker::Stop() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->store(true);
    // Every run of the queue ends here, the one of a job still under way too.
    for (const auto& counted : queuedCount_) {
        const std::string id = taskID(counted.first);
        if (registry().IsRunning(id)) registry().Stop(id);
    }
    running_ = false;
    paused_ = false;
    resetToIdleLocked();
    queue_.clear();
    queuedCount_.clear();
    doneCount_.clear();
    failed_.clear();
    // Enqueue calls still waiting for room compare against this number when they wake and return
    // kJobsStoppedError.
    ++stopGeneration_;
    ++batchGeneration_;
    pauseCond_.notify_all();
    roomCond_.notify_all();
}

AIJobStatus AIWorker::GetStatus() const {
    std::lock_guard lock(mu_);
    return status_;
}

bool AIWorker::TranscriberReady() const { return c_.whisper && c_.whisper->IsReady(); }

// Counts waiting jobs only, not the one that is running or held by a pause.
size_t AIWorker::QueueLength() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

// Nothing resets closed_, so later enqueue calls are refused and the thread leaves its loop once
// the job under way returns. The shared flag asks that job to end early. This only gives the
// signal; Join does the waiting.
void AIWorker::Shutdown() {
    std::lock_guard lock(mu_);
    closed_ = true;
    shutdown_->store(true);
    ++batchGeneration_;
    queueCond_.notify_all();
    pauseCond_.notify_all();
    roomCond_.notify_all();
}

void AIWorker::Join() {
    // A thread can't join itself, so a call from a hook on the worker thread returns at once.
    // Joining before Start, or a second time, does nothing.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// A batch passes the number it began with. Pause, Stop and Shutdown each raise the member, so any
// one of them ends it.
bool AIWorker::batchShouldStop(uint64_t batchGeneration) const {
    std::lock_guard lock(mu_);
    return batchGeneration != batchGeneration_;
}

Result<std::string> AIWorker::mediaFile(const std::string& stored) const {
    return pathutil::ResolveMediaFile(stored, cfg_->MediaPaths.get());
}

std::string AIWorker::tmpDir() const { return cfg_->TmpDir(); }

// A suggestion or pennant that cannot be stored is logged; the job goes on
// with its other findings.
void AIWorker::assignTagOrPennant(int64_t mediaId, int64_t tagId, const std::string& source, double confidence) {
    // The setting picks the form: "off" stores nothing, "pennant" links a pennant, and any other
    // value stores a pending suggestion. A setting that is absent or can't be read falls into the
    // last case.
    auto style = db::readSetting(*db_, "tagStyle_ai");
    const std::string value = style ? style->value_or("") : "";
    if (value == "off") return;
    const auto failed = [&](const char* what, const Error& err) {
        LOGF("AI %s for media %lld, tag %lld not stored: %s", what, static_cast<long long>(mediaId),
             static_cast<long long>(tagId), err.message.c_str());
    };
    if (value != "pennant") {
        auto suggested = db_->Writer().Exec(
            "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
            "VALUES (?, ?, ?, ?, 'pending')",
            mediaId, tagId, confidence, source);
        if (!suggested) failed("tag suggestion", suggested.error());
        return;
    }
    std::optional<std::pair<std::string, std::string>> tag;
    Status read = db_->Query(
        "SELECT name, COALESCE(color, '#90a4ae') FROM tags WHERE id = ?",
        [&](const db::Row& r) {
            tag.emplace(r.text(0), r.text(1));
            return false;
        },
        tagId);
    if (!read) return failed("pennant", read.error());
    // A tag that no longer exists, or has no name, is passed over without a log line.
    if (!tag || tag->first.empty()) return;
    auto pennant = library::FindOrCreatePennant(*db_, tag->first, library::NameMatch::Exact,
                                                {firstCodePoints(tag->first, 6), tag->second});
    if (!pennant) return failed("pennant", pennant.error());
    auto linked = db_->Writer().Exec("INSERT OR IGNORE INTO media_pennants (media_id, pennant_id) VALUES (?, ?)",
                                     mediaId, *pennant);
    if (!linked) failed("pennant", linked.error());
}

std::shared_ptr<AIWorker> NewAIWorker(taskprogress::Registry& registry, db::DB database,
                                      std::shared_ptr<config::Config> cfg, std::shared_ptr<ModelManager> models,
                                      WorkerOptions options) {
    // One flag serves the worker and its components, so AIWorker::Shutdown reaches a running tool
    // or request through it. The components hold it as a plain pointer and the worker's shared_ptr
    // keeps it alive, so no component may go on working after the worker is gone.
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    const std::string modelDir = models->ModelDir();

    auto clip = std::make_shared<CLIPModel>(modelDir);
    clip->cancel = shutdown.get();
    auto miniLM = std::make_shared<MiniLMModel>(kMiniLMDim);
    miniLM->modelPath = modelDir + "/minilm-l6-v2.onnx";
    auto whisper = std::make_shared<WhisperTranscriber>(NewWhisperTranscriber(cfg->AppDir, modelDir));
    whisper->cancel = shutdown.get();
    auto scene = std::make_shared<SceneDetector>(clip, static_cast<float>(cfg->AI.SceneChange()),
                                                 static_cast<int>(cfg->AI.SceneInterval()),
                                                 static_cast<int>(cfg->AI.SceneMax()));
    scene->cancel = shutdown.get();
    // If there is no server yet, AIWorker::SetInferenceServer can hand one to the same two models
    // later.
    if (auto server = models->GetInferenceServer()) {
        clip->SetInferenceServer(server);
        miniLM->SetInferenceServer(server);
    }
    const std::string ollamaURL = cfg->OllamaURL.empty() ? "http://localhost:11434" : cfg->OllamaURL;
    ollama::Client client(ollamaURL, std::chrono::seconds(cfg->Timeout.Ollama()));
    client.Cancel = shutdown.get();

    WorkerComponents components{clip, miniLM, whisper, scene, std::make_shared<ollamaAdapter>(std::move(client))};
    // cfg and models are moved from only here, after the last read of their settings above.
    return std::make_shared<AIWorker>(registry, std::move(database), std::move(cfg), std::move(models),
                                      std::move(components), std::move(shutdown), std::move(options));
}

}  // namespace mavlet::ai
