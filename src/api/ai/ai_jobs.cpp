#include "api/ai/ai_jobs.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ai/batch_media.h"
#include "ai/search.h"
#include "api/core/reply.h"
#include "api/core/sse.h"
#include "platform/text.h"
#include "privacy/privacy.h"
#include "taskprogress/background.h"

namespace mavlet::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStreamInterval = 2s;
// How often the job stream looks whether its client is still there.
constexpr auto kClientCheckInterval = 200ms;
// A batch feeder waits as long as the worker needs to make room; only a
// stop, the shutdown or a failure ends it.
constexpr std::chrono::milliseconds kFeederWait = std::chrono::hours(24 * 365);
// The reply when a background run cannot start any more.
constexpr const char* kShuttingDown = "server is shutting down";

bool refuseWithoutWorker(AIHandler& h, http::ResponseWriter& w) {
    if (h.worker) return false;
    w.error(503, "AI worker not available");
    return true;
}

bool refuseWhileFrozen(AIHandler& h, http::ResponseWriter& w) {
    if (!privacy::IsProcessingFrozen(*h.db)) return false;
    w.error(403, privacy::kFrozenRefusal);
    return true;
}

// Consent first (it wins over a bad id), then the id.
std::optional<int64_t> consentedMediaId(AIHandler& h, http::Request& req, http::ResponseWriter& w) {
    if (h.requireAIConsent(w)) return std::nullopt;
    auto id = pathID(req, w, "mediaId");
    if (!id || refuseWithoutWorker(h, w)) return std::nullopt;
    return id;
}

void enqueueOne(AIHandler& h, http::Request& req, http::ResponseWriter& w, const char* jobType) {
    auto id = consentedMediaId(h, req, w);
    if (!id) return;
    // The id is not looked up: the job meets a missing or trashed item itself.
    // A queue still full after the short wait is refused with 503 "AI job
    // queue is full" rather than holding the request open until it drains.
    if (Status st = h.worker->EnqueueJob(jobType, *id, ai::kPrioritySingle, h.enqueueWait); !st) {
        return w.error(503, st.error().message);
    }
    writeJSON(w, ordered_json{{"status", "queued"}, {"job_type", jobType}});
}

// What a batch read from the worker before its first job: a Stop after the
// generation ends it, and a type whose peer is found missing after the mark
// is queued no more, so its run fails once however long the batch goes on.
struct BatchStart {
    uint64_t generation = 0;
    ai::PeerMark peers;
};
BatchStart batchStart(AIHandler& h) { return {h.worker->StopGeneration(), h.worker->MarkPeers()}; }

// Reads every id `list` gives first, then queues the jobs of each with
// `enqueue` in a background run of its own, waiting as long as the worker
// needs to make room. It ends when the list is done, an enqueue fails (a Stop
// after the batch's start, the shutdown, every job's peer missing) or the
// run is asked to stop; nothing is reported. False when the run could not
// start (the shutdown began).
using MediaList = std::function<Result<std::vector<int64_t>>()>;
using Enqueue = std::function<Status(ai::AIWorker&, int64_t id, const BatchStart& batch)>;
bool startFeeder(AIHandler& h, const std::string& name, MediaList list, Enqueue enqueue, BatchStart batch) {
    return h.runs.Start(
        name, [worker = h.worker, list = std::move(list), enqueue = std::move(enqueue), batch](std::stop_token stop) {
            try {
                auto ids = list();
                if (!ids) return;
                for (int64_t id : *ids) {
                    if (stop.stop_requested()) return;
                    if (!enqueue(*worker, id, batch)) return;
                }
            } catch (...) {
                // A feeder never takes the process down; its jobs simply stop coming.
            }
        });
}

// One job of `jobType` for every item `list` reads from the database.
bool startBatchFeeder(AIHandler& h, Result<std::vector<int64_t>> (*list)(db::Database&), const std::string& jobType) {
    return startFeeder(
        h, "feeder_" + jobType, [database = h.db, list] { return list(*database); },
        [jobType](ai::AIWorker& worker, int64_t id, const BatchStart& batch) {
            return worker.EnqueueJob(jobType, id, ai::kPriorityBatch, kFeederWait, batch.generation, batch.peers);
        },
        batchStart(h));
}

// The full analyses of a list of items: what fits the queue now is queued at
// once, the rest is fed to the worker as it drains, so a whole library is one
// request that does not wait. Only a queue too small for one item's jobs, or
// a worker that has stopped taking jobs, refuses the request. The jobs whose
// peer the first items show missing are left out of the later ones.
Status queueFullAnalyses(AIHandler& h, const std::vector<int64_t>& ids) {
    if (h.worker->Capacity() < ai::kFullAnalysisJobs) return Error(ai::kQueueFullError);
    const BatchStart batch = batchStart(h);
    size_t queued = 0;
    for (; queued < ids.size(); ++queued) {
        Status st =
            h.worker->EnqueueFullAnalysis(ids[queued], std::chrono::milliseconds(0), batch.generation, batch.peers);
        if (st) continue;
        // Every job's peer is missing: the tasks say so, and nothing is left to queue.
        if (st.error().message == ai::kPeerMissingError) return OkStatus();
        if (st.error().message != ai::kQueueFullError) return st;
        break;
    }
    if (queued == ids.size()) return OkStatus();
    std::vector<int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(queued), ids.end());
    const bool feeding = startFeeder(
        h, "feeder_full_analysis", [rest = std::move(rest)]() -> Result<std::vector<int64_t>> { return rest; },
        [](ai::AIWorker& worker, int64_t id, const BatchStart& b) {
            return worker.EnqueueFullAnalysis(id, kFeederWait, b.generation, b.peers);
        },
        batch);
    return feeding ? OkStatus() : Status(Error(kShuttingDown));
}

// "started" once the run began; 503 when it could not (the shutdown began).
void startedReply(http::ResponseWriter& w, bool started, const char* job) {
    if (!started) return w.error(503, kShuttingDown);
    writeJSON(w, ordered_json{{"status", "started"}, {"job", job}});
}

}  // namespace

void AnalyzeMedia(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    enqueueOne(h, req, w, ai::kJobCLIPAnalysis);
}

void CaptionMedia(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    enqueueOne(h, req, w, ai::kJobCaption);
}

void AutoTagMedia(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    enqueueOne(h, req, w, ai::kJobAutoTag);
}

void DetectScenes(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    enqueueOne(h, req, w, ai::kJobSceneDetect);
}

void TranscribeMedia(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto id = consentedMediaId(h, req, w);
    if (!id) return;
    // A failed look-up refuses nothing: the job is queued.
    auto exists = ai::HasTranscript(*h.db, *id);
    if (exists.ok() && *exists) return replyStatus(w, "already_transcribed");
    if (Status st = h.worker->EnqueueJob(ai::kJobTranscribe, *id, ai::kPrioritySingle, h.enqueueWait); !st) {
        return w.error(503, st.error().message);
    }
    writeJSON(w, ordered_json{{"status", "queued"}, {"job_type", ai::kJobTranscribe}});
}

void FullAnalyze(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (h.requireAIConsent(w)) return;
    std::vector<int64_t> ids;
    const bool onePath = !req.pathParam("mediaId").empty();
    if (onePath) {
        auto id = pathID(req, w, "mediaId");
        if (!id) return;
        ids.push_back(*id);
    } else {
        if (!decodeJSON(
                req, w, [&](JSONFields& f) { f.get("ids", ids); }, "ids required"))
            return;
        if (ids.empty()) return w.error(400, "ids required");
        // A null element reads as 0; no job is queued for an id no item can have.
        if (std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id <= 0; })) {
            return w.error(400, "invalid json");
        }
    }
    if (refuseWithoutWorker(h, w)) return;
    // In the order given, repeats included. One item is a request of its own
    // that may wait a little for room; a list is fed as the worker drains.
    Status st = onePath ? h.worker->EnqueueFullAnalysis(ids.front(), h.enqueueWait) : queueFullAnalyses(h, ids);
    if (!st) return w.error(503, st.error().message);
    writeJSON(w, ordered_json{{"status", "queued"},
                              {"count", ids.size()},
                              {"message", strprintf("%zu media items queued for full analysis", ids.size())}});
}

void GetAIJobStatusJSON(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWithoutWorker(h, w)) return;
    writeJSON(w, ai::ToJSON(h.worker->GetStatus()));
}

void GetAIJobStatus(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWithoutWorker(h, w)) return;
    const auto slot = takeTokenFreeStreamSlot(w);
    if (!slot || !startSSE(w, SSEProxyBuffering::Off)) return;
    auto gone = [&] { return w.clientGone() || AIStreamsEnded(); };
    while (!gone()) {
        const auto next = Clock::now() + kStreamInterval;
        if (!writeSSEEvent(w, ai::ToJSON(h.worker->GetStatus()))) return;
        for (auto now = Clock::now(); now < next; now = Clock::now()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kClientCheckInterval, next - now));
            if (gone()) return;
        }
    }
}

void PauseAIJobs(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWithoutWorker(h, w)) return;
    h.worker->Pause();
    replyStatus(w, "paused");
}

void ResumeAIJobs(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWithoutWorker(h, w)) return;
    h.worker->Resume();
    replyStatus(w, "resumed");
}

void StopAIJobs(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWithoutWorker(h, w)) return;
    h.worker->Stop();  // a new stop generation: the running feeders' next enqueue fails
    replyStatus(w, "stopped");
}

// The batch runs ask no consent, only the freeze.
void BatchCLIPAnalysis(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWhileFrozen(h, w) || refuseWithoutWorker(h, w)) return;
    // An exception is reported through its task; the process goes on.
    const bool started =
        h.runs.Start("batch_clip", [worker = h.worker](std::stop_token) { worker->RunBatchCLIPAnalysis(); });
    startedReply(w, started, "clip_analysis_batch");
}

void BatchAutoTag(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWhileFrozen(h, w) || refuseWithoutWorker(h, w)) return;
    startedReply(w, startBatchFeeder(h, ai::MediaWithoutOllamaTags, ai::kJobAutoTag), "auto_tag_batch");
}

void BatchTagRecommend(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (refuseWhileFrozen(h, w) || refuseWithoutWorker(h, w)) return;
    startedReply(w, startBatchFeeder(h, ai::LiveMediaInIDOrder, ai::kJobTagRecommend), "tag_recommend_batch");
}

}  // namespace mavlet::api
