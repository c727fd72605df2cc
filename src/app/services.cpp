#include "app/services.h"

#include <chrono>
#include <thread>

#include "applog/applog.h"
#include "db/settings.h"
#include "library/trash.h"
#include "platform/test_periods.h"
#include "scanner/media_types.h"
#include "scanner/pipeline.h"

namespace mavlet::app {

namespace {

std::shared_ptr<ai::AIWorker> startAIWorker(db::DB database, std::shared_ptr<config::Config> cfg,
                                            std::shared_ptr<ai::ModelManager> models) {
    auto preferred = db::readSetting(*database, "preferred_vision_model");
    auto worker = ai::NewAIWorker(std::move(database), std::move(cfg), std::move(models));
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

Services initServices(db::DB database, std::shared_ptr<config::Config> cfg, const std::string& aiSecret) {
    scanner::AddExtraExtensions(cfg->Extensions);
    Services services;
    services.scanner = scanner::New(database, cfg, settleOptions());
    services.thumbnailer = std::make_shared<thumbnailer::Thumbnailer>(database, cfg, aiSecret);
    services.inference = ai::NewInferenceServer(static_cast<int>(cfg->Concurrent.InfPort()), aiSecret, cfg->AppDir);
    services.inference->SetMediaPaths(cfg->MediaPaths.get(), cfg->DataDir);
    services.models = std::make_shared<ai::ModelManager>(database, cfg);
    services.worker = startAIWorker(database, cfg, services.models);
    services.ai = api::NewAIHandler(database, cfg, services.worker, services.models);
    services.faceScanner = facescan::NewFaceScanner(database, cfg, preferredVisionModel(*database),
                                                    services.inference->url(), aiSecret);
    services.faceScan = std::make_shared<api::FaceScanHandler>(services.faceScanner, database);
    return services;
}

void startModelDownloads(const Services& services) {
    std::thread([models = services.models] { models->AutoDownloadAll(); }).detach();
}

void startInferenceServer(const Services& services, const config::Config& cfg) {
    const std::string modelDir = cfg.ModelDir();
    const int port = static_cast<int>(cfg.Concurrent.InfPort());
    std::thread([inference = services.inference, models = services.models, worker = services.worker, modelDir, port] {
        Status st = inference->Start(modelDir, port);
        if (!st) {
            LOGF("AI inference server not available: %s (AI features will use fallback)", st.error().message.c_str());
            return;
        }
        models->SetInferenceServer(inference);
        if (worker) worker->SetInferenceServer(inference);
    }).detach();
}

void startBackgroundScan(db::DB database, std::shared_ptr<config::Config> cfg, const Services& services,
                         std::chrono::system_clock::time_point startedAt) {
    std::thread([database, cfg, services, startedAt] {
        auto cleanOrphaned = [thumbnailer = services.thumbnailer] { thumbnailer->CleanOrphaned(); };
        scanner::RunPipeline({database, cfg, services.scanner, services.thumbnailer},
                             scanner::StartUpPipeline(startedAt, std::move(cleanOrphaned)));
    }).detach();
}

int64_t purgeExpiredTrash(db::Database& database) {
    auto purged = library::PurgeExpiredTrash(database, library::PurgeRule::PurgeTimePassed);
    if (!purged) return 0;  // retried at the next hour
    if (*purged > 0) LOGF("Auto-purge: %lld expired trash items permanently deleted", static_cast<long long>(*purged));
    return *purged;
}

void startTrashPurge(db::DB database) {
    std::weak_ptr<db::Database> weak = database;
    std::thread([weak] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::hours(1));
            auto db = weak.lock();
            if (!db || db->closed()) return;
            purgeExpiredTrash(*db);
        }
    }).detach();
}

}  // namespace mavlet::app
