// The long-lived services of the process, the background library pipeline
// and the hourly trash purge.
#pragma once

#include <chrono>

#include <memory>
#include <string>

#include "ai/inference_server.h"
#include "ai/models.h"
#include "ai/worker.h"
#include "api/ai/ai.h"
#include "api/ai/face_scan.h"
#include "api/core/handler.h"
#include "app/process_state.h"
#include "config/config.h"
#include "db/db.h"
#include "duplicates/duplicates.h"
#include "scanner/scanner.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::app {

// What the process keeps beside its services: the background runs started by
// requests and services, the task progress list and the heartbeat
// bookkeeping. Built first by Run and gone last; the services, handlers and
// runs hold references to it.
struct Runtime {
    // The registry keeps a reference to the runs built after it (*& says it
    // only refers to them).
    Runtime() : tasks(*&runs) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    ProcessState process;
    taskprogress::Registry tasks;
    // Last: ended and joined first, while what the runs use is still there.
    taskprogress::BackgroundRuns runs;
};

struct Services {
    // Built here once for the process: the media locks and the rewrite gate
    // (held by the scanner's import, the routes and the chapter writer; the
    // shutdown stops the rewrites), the conversions under way and the
    // regeneration turns.
    api::Shared shared;
    // The runs, the task registry and the process state of the Runtime, which
    // outlives the services.
    taskprogress::BackgroundRuns* runs = nullptr;
    taskprogress::Registry* tasks = nullptr;
    ProcessState* process = nullptr;
    std::shared_ptr<scanner::MediaScanner> scanner;
    std::shared_ptr<thumbnailer::Thumbnailer> thumbnailer;
    // The turns of the manual and the post-import duplicate scans.
    std::shared_ptr<duplicates::ScanState> duplicateScans;
    // The inference server's handle; the AI worker's models use their local
    // fallback until it has started.
    std::shared_ptr<ai::InferenceServer> inference;
    // The model catalogue; its automatic download starts with the services.
    std::shared_ptr<ai::ModelManager> models;
    // The AI job queue with its worker thread, running from the start; the
    // shutdown stops it first and joins it before the database closes.
    std::shared_ptr<ai::AIWorker> worker;
    // The handler object of every /api/ai route, built once over the engine.
    std::shared_ptr<api::AIHandler> ai;
    // The face scanner over the Ollama client and the inference server's face
    // detector; the shutdown ends and joins its scans before the database
    // closes. Its routes' handler object holds it.
    std::shared_ptr<facescan::FaceScanner> faceScanner;
    std::shared_ptr<api::FaceScanHandler> faceScan;
};

// Builds every service once; the AI secret authenticates requests to the
// inference server, the sealer seals and opens every stored vector.
Services initServices(Runtime& runtime, db::DB database, std::shared_ptr<config::Config> cfg,
                      const std::string& aiSecret, std::shared_ptr<ai::EmbeddingEncryptor> sealer);

// Downloads the missing models in the background, one after the other.
void startModelDownloads(const Services& services);

// Starts the inference server in the background; once it answers, the
// embedding models use it. A failure is logged and the fallback stays.
void startInferenceServer(const Services& services, const config::Config& cfg);

// The start-up library pipeline (scanner/pipeline.h) in one background
// task: removal of leftover temporaries, then scan, thumbnails, trickplay,
// orphan clean-up, stacks and the delayed duplicate scan. A temporary older
// than startedAt, a time before any rewrite of this run can have begun, was
// left by an earlier run.
void startBackgroundScan(db::DB database, std::shared_ptr<config::Config> cfg, const Services& services,
                         std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now());

// Once an hour: trash rows past their purge time go, with their media rows.
void startTrashPurge(taskprogress::BackgroundRuns& runs, db::DB database);

// How often a bulk edit whose put-back failed is tried again.
constexpr std::chrono::seconds kBulkPutBackRetry{10};

// Every kBulkPutBackRetry: the bulk edits whose put-back failed (the
// database busy or full) are put back, once the database lets them, rather
// than at a next start that may be days away.
void startBulkPutBacks(taskprogress::BackgroundRuns& runs, db::DB database);

// One run of the hourly purge; the number of trash rows removed.
int64_t purgeExpiredTrash(db::Database& database);

}  // namespace mavlet::app
