// The REST face of the AI engine under /api/ai: the handler object that every
// route of that mount shares, the model catalogue routes (status, streamed
// download, Ollama check) and the transcript of one media item.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ai/clip.h"
#include "ai/models.h"
#include "ai/worker.h"
#include "api/core/handler.h"
#include "config/config.h"
#include "db/db.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::filenames {
class FilenameAnalysisRuns;
}  // namespace mavlet::filenames

namespace mavlet::api {

class AIHandler {
public:
    AIHandler(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs, db::DB database,
              std::shared_ptr<config::Config> config, std::shared_ptr<ai::AIWorker> worker,
              std::shared_ptr<ai::ModelManager> models);
    AIHandler(const AIHandler&) = delete;
    AIHandler& operator=(const AIHandler&) = delete;

    // Fixed before serving; shared by every request thread. The registry and
    // the runs are the process's, kept by their owner beyond this object.
    taskprogress::Registry& tasks;
    taskprogress::BackgroundRuns& runs;
    db::DB db;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<ai::AIWorker> worker;
    std::shared_ptr<ai::ModelManager> manager;
    // Opens the stored vectors the searches rank; null reads them plain.
    std::shared_ptr<ai::EmbeddingEncryptor> sealer;
    // The shared request handler, for its consent check.
    std::shared_ptr<Handler> core;
    // The batch filename analysis, one run after the other; the shutdown
    // stops it before the database closes.
    std::shared_ptr<filenames::FilenameAnalysisRuns> filenameRuns;

    // Answers 403 {"error":"ai_analysis consent not granted"} (plain text) and
    // returns true when the AI analysis consent is not granted.
    bool requireAIConsent(http::ResponseWriter& w) const;

    // How long a request waits for room in a full job queue before it is
    // refused: a paused worker must not hold request threads.
    std::chrono::milliseconds enqueueWait{2000};

    // Runs fn in one write transaction through the database's writer.
    Status writeTx(const std::function<Status(db::Connection&)>& fn) const;
};

std::shared_ptr<AIHandler> NewAIHandler(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs,
                                        db::DB database, std::shared_ptr<config::Config> config,
                                        std::shared_ptr<ai::AIWorker> worker, std::shared_ptr<ai::ModelManager> models);

// Shutdown: the job status streams end at their next look, so they do not
// hold the drain up.
void EndAIStreams();
// Whether EndAIStreams was called.
bool AIStreamsEnded();

// The routes on the AI handler object take the shared request handler, like
// every route, and work on its `ai` (the router set-up binds them only when
// there is one).

// GET /api/ai/models/status: every catalogue entry with its state.
void GetModelStatus(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/models/download/{name}: the download as server-sent events. The
// download runs on its own thread and only queues its events; this request's
// thread writes them and cancels the download when the client leaves.
void DownloadModel(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/models/ollama: whether an Ollama server with a vision model answers.
void CheckOllama(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/peers: which of the programs the AI features run on answer:
// {"inference_server","ollama","whisper"}, each true or false.
void GetAIPeers(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/transcript/{mediaId}: the newest transcript with its segments,
// or {"exists":false}.
void GetTranscript(Handler& core, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
