#include "app/services.h"

#include <chrono>
#include <stop_token>

#include "applog/applog.h"
#include "db/settings.h"
#include "library/bulk.h"
#include "library/trash.h"
#include "platform/test_periods.h"
#include "scanner/media_types.h"
#include "scanner/pipeline.h"
#include "taskprogress/background.h"

namespace mavlet::app {

namespace {

std::shared_ptr<ai::AIWorker> startAIWorker(taskprogress::Registry& tasks, db::DB database,
                                            std::shared_ptr<config::Config> cfg,
                                            std::shared_ptr<ai::ModelManager> models,
                                            std::shared_ptr<ai::EmbeddingEncryptor> sealer) {
    auto preferred = db::readSetting(*database, "preferred_vision_model");
    auto worker = ai::NewAIWorker(tasks, std::move(database), std::move(cfg), std::move(models),
                                  ai::WorkerOptions{.sealer = std::move(sealer)});
    worker->SetPreferredModel(preferred ? preferred->value_or("") : "");
    worker->RecoverJobs();
    worker->Start();
    return worker;
}

// Read once at start-up, for the face scan's Ollama client.
std::string preferredVisionModel(db::Database& database) {
    auto preferred = db::readSetting(database, "preferred_vision_model");
    return preferred ? preferred->value_or("") : "";
}

// The scanner's settle rule at its default periods, which a test's period
// divisor shortens like the others it would otherwise wait out.
scanner::ScanOptions settleOptions() {
    scanner::ScanOptions opts;
    opts.settleGap = platform::ScaledPeriod(opts.settleGap);
    opts.minAge = platform::ScaledPeriod(opts.minAge);
    return opts;
}

}  // namespace

Services initServices(Runtime& runtime, db::DB database, std::shared_ptr<config::Config> cfg,
                      const std::string& aiSecret, std::shared_ptr<ai::EmbeddingEncryptor> sealer) {
    scanner::AddExtraExtensions(cfg->Extensions);
    Services services;
    services.runs = &runtime.runs;
    services.tasks = &runtime.tasks;
    services.process = &runtime.process;
    services.scanner = scanner::New(runtime.tasks, database, cfg, std::make_shared<scanner::ScanSlot>(),
                                    services.shared.fileChanges, settleOptions());
    services.thumbnailer = std::make_shared<thumbnailer::Thumbnailer>(runtime.tasks, database, cfg, aiSecret);
    services.duplicateScans = std::make_shared<duplicates::ScanState>(runtime.runs, &runtime.tasks);
    services.inference = ai::NewInferenceServer(static_cast<int>(cfg->Concurrent.InfPort()), aiSecret, cfg->AppDir);
    services.inference->SetMediaPaths(cfg->MediaPaths.get(), cfg->DataDir);
    services.models = std::make_shared<ai::ModelManager>(database, cfg);
    services.worker = startAIWorker(runtime.tasks, database, cfg, services.models, sealer);
    services.ai = api::NewAIHandler(runtime.tasks, runtime.runs, database, cfg, services.worker, services.models);
    services.ai->sealer = std::move(sealer);
    services.faceScanner = facescan::NewFaceScanner(runtime.tasks, database, cfg, preferredVisionModel(*database),
                                                    services.inference->url(), aiSecret);
    services.faceScan = std::make_shared<api::FaceScanHandler>(services.faceScanner, database);
    return services;
}

// Each of these is a background run: the shutdown asks it to stop and joins
// it before the services it uses go away. None starts once the shutdown has
// begun, which is all a false from Start means.

void startModelDownloads(const Services& services) {
    // The shutdown's models->Stop() ends the download running and the loop.
    services.runs->Start("model_downloads", [models = services.models](std::stop_token) { models->AutoDownloadAll(); });
}

void startInferenceServer(const Services& services, const config::Config& cfg) {
    const std::string modelDir = cfg.ModelDir();
    const int port = static_cast<int>(cfg.Concurrent.InfPort());
    auto start = [inference = services.inference, models = services.models, worker = services.worker, modelDir,
                  port](std::stop_token stop) {
        // Ends the wait for the server to answer; the shutdown stops it too.
        std::stop_callback onStop(stop, [inference] { inference->Stop(); });
        if (stop.stop_requested()) return;
        Status st = inference->Start(modelDir, port);
        if (!st) {
            LOGF("AI inference server not available: %s (AI features will use fallback)", st.error().message.c_str());
            return;
        }
        models->SetInferenceServer(inference);
        if (worker) worker->SetInferenceServer(inference);
    };
    services.runs->Start("inference_start", std::move(start));
}

void startBackgroundScan(db::DB database, std::shared_ptr<config::Config> cfg, const Services& services,
                         std::chrono::system_clock::time_point startedAt) {
    services.runs->Start("startup_pipeline", [database, cfg, services, startedAt](std::stop_token) {
        // The pipeline ends early at the shutdown's stop request to this run.
        auto cleanOrphaned = [thumbnailer = services.thumbnailer] { thumbnailer->CleanOrphaned(); };
        scanner::RunPipeline({database, cfg, services.scanner, services.thumbnailer, *services.tasks, *services.runs,
                              services.duplicateScans},
                             scanner::StartUpPipeline(startedAt, std::move(cleanOrphaned)));
    });
}

namespace {

// A stop request ends the purge between its batches.
int64_t purgeExpired(db::Database& database, const std::stop_token& stop) {
    auto purged = library::PurgeExpiredTrash(database, library::PurgeRule::PurgeTimePassed, 0, stop);
    if (!purged) return 0;  // retried at the next hour
    if (*purged > 0) LOGF("Auto-purge: %lld expired trash items permanently deleted", static_cast<long long>(*purged));
    return *purged;
}

}  // namespace

int64_t purgeExpiredTrash(db::Database& database) { return purgeExpired(database, {}); }

void startTrashPurge(taskprogress::BackgroundRuns& runs, db::DB database) {
    runs.Start("trash_purge", [database = std::move(database)](std::stop_token stop) {
        while (!taskprogress::WaitStopped(stop, std::chrono::hours(1))) {
            if (database->closed()) return;
            purgeExpired(*database, stop);
        }
    });
}

void startBulkPutBacks(taskprogress::BackgroundRuns& runs, db::DB database) {
    runs.Start("bulk_put_back", [database = std::move(database)](std::stop_token stop) {
        while (!taskprogress::WaitStopped(stop, platform::ScaledPeriod(kBulkPutBackRetry))) {
            if (database->closed()) return;
            if (const int64_t edits = library::PutBackInterruptedBulkEdits(*database); edits > 0) {
                LOGF("Put back %lld bulk edits whose put-back had failed", static_cast<long long>(edits));
            }
        }
    });
}

}  // namespace mavlet::app
