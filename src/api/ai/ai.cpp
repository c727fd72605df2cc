#include "api/ai/ai.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ai/inference_server.h"
#include "ai/search.h"
#include "api/ai/filename_analysis.h"
#include "api/core/reply.h"
#include "api/core/sse.h"
#include "db/writer.h"
#include "taskprogress/background.h"

namespace mavlet::api {
namespace {

using namespace std::chrono_literals;

// How often the request thread looks whether the client is still there while
// the download sends nothing.
constexpr auto kClientCheckInterval = 200ms;

// The frames of one download, handed from the download thread to the request
// thread. Both own it, so the download may end after the request returned.
class DownloadFeed {
public:
    void push(std::string frame, bool started) {
        std::lock_guard lock(mu_);
        if (started) started_ = true;
        if (!frame.empty()) frames_.push_back(std::move(frame));
        cv_.notify_one();
    }
    void finish() {
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_one();
    }
    // Waits until the manager has taken this download on (its start event) or
    // refused it; it decides before any transfer, so the wait is short.
    // True when this request's transfer is running.
    bool transferRunning() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || started_; });
        return started_ && !done_;
    }
    struct Batch {
        std::deque<std::string> frames;
        bool done = false;
    };
    // The frames queued so far, waiting at most `limit` for one.
    Batch take(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return done_ || !frames_.empty(); });
        Batch b{std::move(frames_), done_};
        frames_.clear();
        return b;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool done_ = false;
    bool started_ = false;
};

void startDownloadThread(taskprogress::BackgroundRuns& runs, std::shared_ptr<ai::ModelManager> manager,
                         std::string name, std::shared_ptr<DownloadFeed> feed) {
    // The model manager's Stop at shutdown ends the download and so the run.
    const std::string runName = "model_download_" + name;
    const bool started =
        runs.Start(runName, [manager = std::move(manager), name = std::move(name), feed](std::stop_token) {
            try {
                Status st = manager->DownloadModel(name, [&](const ai::DownloadEvent& e) {
                    feed->push(sseFrame(ai::ToJSON(e)), e.Type == ai::kEventStart);
                });
                if (!st) {
                    ordered_json err;
                    err["type"] = ai::kEventError;
                    err["model"] = name;
                    err["error"] = st.error().message;
                    feed->push(sseFrame(err), false);
                }
            } catch (...) {
                // The request sees the stream end; the manager has logged its state.
            }
            feed->finish();
        });
    if (!started) feed->finish();
}

ordered_json segmentJSON(const ai::StoredSegment& seg) {
    ordered_json s;
    s["id"] = seg.ID;
    s["start_seconds"] = seg.StartSeconds;
    s["end_seconds"] = seg.EndSeconds;
    s["text"] = seg.Text;
    if (seg.Confidence) s["confidence"] = *seg.Confidence;
    return s;
}

}  // namespace

AIHandler::AIHandler(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs, db::DB database,
                     std::shared_ptr<config::Config> config, std::shared_ptr<ai::AIWorker> worker,
                     std::shared_ptr<ai::ModelManager> models)
    : tasks(tasks),
      runs(runs),
      db(std::move(database)),
      cfg(std::move(config)),
      worker(std::move(worker)),
      manager(std::move(models)),
      filenameRuns(std::make_shared<filenames::FilenameAnalysisRuns>(tasks, runs, db, cfg, RenderFaceWindowPortrait)) {}

bool AIHandler::requireAIConsent(http::ResponseWriter& w) const {
    if (core && core->hasConsent("ai_analysis")) return false;
    w.error(403, R"({"error":"ai_analysis consent not granted"})");
    return true;
}

Status AIHandler::writeTx(const std::function<Status(db::Connection&)>& fn) const { return db->Writer().WriteTx(fn); }

std::shared_ptr<AIHandler> NewAIHandler(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs,
                                        db::DB database, std::shared_ptr<config::Config> config,
                                        std::shared_ptr<ai::AIWorker> worker,
                                        std::shared_ptr<ai::ModelManager> models) {
    return std::make_shared<AIHandler>(tasks, runs, std::move(database), std::move(config), std::move(worker),
                                       std::move(models));
}

namespace {
std::atomic<bool> streamsEnded{false};
}  // namespace

void EndAIStreams() { streamsEnded = true; }
bool AIStreamsEnded() { return streamsEnded; }

void GetModelStatus(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    ordered_json list = ordered_json::array();
    for (auto& entry : h.manager->GetAllStatus()) list.push_back(std::move(entry));
    writeJSON(w, list);
}

void DownloadModel(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    std::string name = req.pathParam("name");
    if (name.empty()) return w.error(400, "model name required");
    if (!startSSE(w, SSEProxyBuffering::Off)) return;

    auto feed = std::make_shared<DownloadFeed>();
    startDownloadThread(h.runs, h.manager, name, feed);
    // Only this thread writes to the reply, and only until it returns.
    while (true) {
        DownloadFeed::Batch batch = feed->take(kClientCheckInterval);
        bool sent = true;
        for (const auto& frame : batch.frames) {
            if (!(sent = w.writeChunk(frame))) break;
        }
        if (sent && batch.done) return;
        if (!sent || w.clientGone()) {
            // A refused request (the model is downloading for another one)
            // has nothing of its own to cancel.
            if (feed->transferRunning()) h.manager->CancelDownload(name);
            return;
        }
    }
}

void CheckOllama(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    writeJSON(w, ai::ToJSON(h.manager->CheckOllama()));
}

void GetAIPeers(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    const auto inference = h.manager->GetInferenceServer();
    writeJSON(w, ordered_json{{"inference_server", inference && inference->IsReady()},
                              {"ollama", h.manager->CheckOllama().Available},
                              {"whisper", h.worker && h.worker->TranscriberReady()}});
}

void GetTranscript(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto mediaId = pathID(req, w, "mediaId");
    if (!mediaId) return;
    auto transcript = ai::LatestTranscript(*h.db, *mediaId);
    if (!transcript) return w.error(500, transcript.error().message);
    if (!*transcript) return writeJSON(w, {{"exists", false}});

    ordered_json segments = ordered_json::array();
    for (const auto& seg : (*transcript)->Segments) segments.push_back(segmentJSON(seg));
    ordered_json reply;
    reply["exists"] = true;
    reply["transcript_id"] = (*transcript)->ID;
    reply["language"] = (*transcript)->Language;
    reply["model_version"] = (*transcript)->ModelVersion;
    reply["transcribed_at"] = (*transcript)->TranscribedAt;
    reply["segments"] = std::move(segments);
    writeJSON(w, reply);
}

}  // namespace mavlet::api
