#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "ai/inference_server.h"
#include "ai/models.h"
#include "ai/worker.h"
#include "api/ai/filename_analysis.h"
#include "app/bootstrap.h"
#include "app/process_state.h"
#include "app/routes.h"
#include "app/startup.h"
#include "applog/applog.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "db/settings.h"
#include "facescan/facescan.h"
#include "http/server.h"
#include "mediafile/rewrite.h"
#include "platform/desktop.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/programs.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "taskprogress/background.h"
#include "updater/signature.h"
#include "updater/updater.h"

namespace mavlet::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the shutdown sequence once; later callers wait until it has finished.
class GracefulShutdown {
public:
    GracefulShutdown(taskprogress::BackgroundRuns& runs, db::DB database, std::shared_ptr<config::Config> cfg,
                     http::Server& server, std::shared_ptr<ai::InferenceServer> inference,
                     std::shared_ptr<ai::ModelManager> models = nullptr, std::shared_ptr<ai::AIWorker> worker = nullptr,
                     std::shared_ptr<api::AIHandler> ai = nullptr,
                     std::shared_ptr<facescan::FaceScanner> faceScanner = nullptr,
                     std::shared_ptr<mediafile::RewriteGate> rewrites = nullptr)
        : runs_(runs),
          database_(std::move(database)),
          cfg_(std::move(cfg)),
          server_(server),
          inference_(std::move(inference)),
          models_(std::move(models)),
          worker_(std::move(worker)),
          ai_(std::move(ai)),
          faceScanner_(std::move(faceScanner)),
          rewrites_(std::move(rewrites)) {}

    void operator()(const std::string& reason) {
        std::unique_lock lock(mu_);
        if (started_) {
            done_cv_.wait(lock, [&] { return finished_; });
            return;
        }
        started_ = true;
        lock.unlock();

        LOGF("Shutting down gracefully (%s)...", reason.c_str());
        stopBeforeDrain();
        const auto grace = seconds(cfg_->Timeout.Shutdown());
        const auto deadline = std::chrono::steady_clock::now() + grace;
        server_.Shutdown(std::chrono::duration_cast<milliseconds>(grace));
        joinBackgroundRuns(deadline);

        lock.lock();
        finished_ = true;
        done_cv_.notify_all();
    }

    // What goes before the HTTP drain; a restart in place runs it too.
    void stopBeforeDrain() {
        // No request starts background work any more and the running ones
        // (the start-up import among them) end at their next check; asked
        // first, so that they wind down while the rest stops and do not hold
        // up the checkpoint below.
        runs_.RequestStop();
        // A rewrite still running is ended now (its temporary removed), so
        // no media file is left half replaced.
        if (rewrites_) rewrites_->Stop();
        // A checkpoint that cannot run now leaves the log for the next one
        // (or the next open) to fold in; nothing is lost.
        (void)database_->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)");
        // The AI worker first: waiting jobs go, the queue closes and the
        // running job's programs and requests end, before the inference
        // server it may be talking to.
        if (worker_) {
            worker_->Stop();
            worker_->Shutdown();
        }
        // The face scans end too: their requests and ffmpeg runs are
        // cancelled and their threads joined, so none writes any more.
        if (faceScanner_) faceScanner_->Shutdown();
        if (inference_) inference_->Stop();
        // A running model download ends now; its temporary goes with it.
        if (models_) models_->Stop();
        // An Ollama pull has no time limit and a job stream no end: either
        // would hold the drain up.
        stopAIRequests();
        // A filename analysis writes until its last item; it ends after the
        // current one (the inference server it asks is gone by now).
        if (ai_ && ai_->filenameRuns) ai_->filenameRuns->Stop();
    }

    // The background runs were asked to stop before the drain; they get what
    // is left of the grace to end, so none writes once the database closes. A
    // run still going then is named and left to the exit.
    void joinBackgroundRuns(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
        for (const std::string& name : runs_.StopAndJoin(std::chrono::duration_cast<milliseconds>(left))) {
            LOGF("Background task %s still running at shutdown", name.c_str());
            runsLeft_ = true;
        }
    }

    void waitFinished() {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return finished_; });
    }

    // True when a background run outlived the grace.
    bool runsLeft() const { return runsLeft_; }

private:
    taskprogress::BackgroundRuns& runs_;
    db::DB database_;
    std::shared_ptr<config::Config> cfg_;
    http::Server& server_;
    std::shared_ptr<ai::InferenceServer> inference_;
    std::shared_ptr<ai::ModelManager> models_;
    std::shared_ptr<ai::AIWorker> worker_;
    std::shared_ptr<api::AIHandler> ai_;
    std::shared_ptr<facescan::FaceScanner> faceScanner_;
    std::shared_ptr<mediafile::RewriteGate> rewrites_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool started_ = false;
    bool finished_ = false;
    std::atomic<bool> runsLeft_{false};
};

// The shutdown runs on a thread of its own. Whoever asks for it (a signal,
// the idle watcher, a closed tab) only hands the reason on: those watchers
// are background runs that the shutdown itself stops and joins.
class ShutdownRunner {
public:
    explicit ShutdownRunner(std::shared_ptr<GracefulShutdown> shutdown)
        : thread_([this, shutdown = std::move(shutdown)](std::stop_token stop) { run(*shutdown, stop); }) {}

    void Request(const std::string& reason) {
        {
            std::lock_guard lock(mu_);
            if (!reason_) reason_ = reason;
        }
        wake_.notify_all();
    }

private:
    void run(GracefulShutdown& shutdown, const std::stop_token& stop) {
        std::unique_lock lock(mu_);
        if (!wake_.wait(lock, stop, [&] { return reason_.has_value(); })) return;
        const std::string reason = *reason_;
        lock.unlock();
        shutdown(reason);
    }

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::optional<std::string> reason_;
    std::jthread thread_;  // last: starts once the rest is in place
};

http::ServerOptions serverOptions(const config::Config& cfg, std::shared_ptr<platform::MemoryReleaser> releaser) {
    http::ServerOptions opts;
    opts.readTimeout = seconds(cfg.Timeout.Read());
    opts.writeTimeout = seconds(cfg.Timeout.Write());
    opts.idleTimeout = seconds(cfg.Timeout.Idle());
    opts.maxConnections = static_cast<size_t>(cfg.Concurrent.MaxConnections());
    // The threads of a burst of clients leave freed memory in the heap; it
    // goes back once the connections stopped closing, also while an open
    // page keeps its connection and polls. Shared: a connection thread may
    // end after the server and this call.
    opts.onConnectionClosed = [releaser = std::move(releaser)] { releaser->Request(); };
    return opts;
}

// Tries the configured port and the next two.
Status bindListener(http::Server& server, config::Config& cfg) {
    const int configured = static_cast<int>(cfg.Port.load());
    Status last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = configured + attempt;
        last = server.Listen("127.0.0.1", port);
        if (last.ok()) {
            if (port != configured) LOGF("Using fallback port %d (original %d was in use)", port, configured);
            cfg.Port = port;
            return OkStatus();
        }
        if (attempt < 2) LOGF("Port %d in use, trying %d...", port, port + 1);
    }
    return Error(
        strprintf("Could not bind to ports %d-%d: %s", configured, configured + 2, last.error().message.c_str()));
}

// A background run, so the shutdown ends its wait and joins it.
void startIdleWatcher(Runtime& runtime, const config::Config& cfg) {
    const int64_t idleLimitMs = cfg.Timeout.AutoShutdown() * 1000;
    const auto tick = seconds(cfg.Timeout.Heartbeat());
    runtime.runs.Start("idle_watch", [&process = runtime.process, idleLimitMs, tick](std::stop_token stop) {
        while (!taskprogress::WaitStopped(stop, tick)) {
            if (nowMillis() - process.lastHeartbeat.load() > idleLimitMs) {
                process.triggerShutdown("no browser clients");
                return;
            }
        }
    });
}

// The running executable and how it restarts itself. The path is read once:
// after an update's rename, /proc/self/exe names the ".old" file.
updater::Installation makeInstallation(const RunOptions& options) {
    updater::Installation inst;
    if (auto exe = platform::ExecutablePath()) inst.exePath = *exe;
    inst.version = options.build.version;
    inst.restart.args = options.args;
    return inst;
}

void logReleaseKey(const BuildInfo& build) {
    auto key = updater::decodeBase64Strict(build.releasePublicKey);
    if (build.releasePublicKey.empty()) {
        LOGF("Updater: no release key built in; updates are refused as unsigned");
    } else if (!key || key->size() != 32) {
        LOGF("Updater: the built-in release key is not a 32-byte base64 key; updates are refused");
    } else {
        LOGF("Updater: release key fingerprint %s", platform::SHA256Hex(*key).substr(0, 16).c_str());
    }
}

std::shared_ptr<updater::Updater> makeUpdater(taskprogress::BackgroundRuns& runs, db::DB database,
                                              const BuildInfo& build, updater::Installation installation,
                                              std::shared_ptr<std::function<void()>> beforeRestart) {
    std::string url = build.defaultUpdateURL;
    if (auto setting = db::readSetting(*database, "updater_url"); setting && *setting && !(*setting)->empty()) {
        url = **setting;
    }
    installation.restart.beforeExec = [beforeRestart] {
        if (*beforeRestart) (*beforeRestart)();
    };
    updater::UpdaterOptions opts;
    opts.updateURL = url;
    opts.publicKey = build.releasePublicKey;
    opts.installation = std::move(installation);
    opts.snapshotDatabase = [database](const std::string& target) { return db::VacuumInto(*database, target); };
    return updater::Updater::NewWithURL(runs, std::move(opts));
}

// One server per data directory: taken before anything is written there
// (only the folders that loading the configuration made come first). A
// second process stops with one line naming the directory and the holder.
bool holdDataDir(const config::Config& cfg, platform::FileLock& lock) {
    const std::string path = cfg.DataDir + "/mavlet.lock";
    auto taken = platform::FileLock::Take(path);
    if (taken) {
        lock = std::move(*taken);
        return true;
    }
    if (taken.error().code != EWOULDBLOCK) {
        LOGF("Cannot lock the data directory %s: %s", cfg.DataDir.c_str(), taken.error().message.c_str());
        return false;
    }
    const auto holder = platform::FileLock::HolderOf(path);
    LOGF("The data directory %s is in use by another Mavlet server (pid %s); this one stops", cfg.DataDir.c_str(),
         holder ? std::to_string(*holder).c_str() : "unknown");
    return false;
}

}  // namespace

int Run(const RunOptions& options) {
    platform::FixHeapThresholds();
    // Released last, once everything that writes to the data directory is gone.
    platform::FileLock dataDirLock;
    // First: every service, handler and run below holds on to it.
    Runtime runtime;
    const bool debug = options.debug;
    platform::BlockShutdownSignals();
    applog::SetProcessLogDebug(debug);
    if (debug) LOGF("[DEBUG] Debug mode enabled");
    if (auto files = platform::RaiseOpenFileLimit(); !files) {
        LOGF("WARNING: cannot raise the open-file limit: %s", files.error().message.c_str());
    } else if (debug) {
        LOGF("[DEBUG] Open-file limit: %llu", static_cast<unsigned long long>(*files));
    }
    // Every media job starts one of these; found once, they are executed by
    // their paths instead of walking the search path at each start.
    platform::ResolvePrograms({"ffmpeg", "ffprobe"});

    auto loaded = config::Load();
    if (!loaded) {
        LOGF("Config error: %s", loaded.error().message.c_str());
        return 1;
    }
    std::shared_ptr<config::Config> cfg = *loaded;
    if (!holdDataDir(*cfg, dataDirLock)) return 1;
    const int heavySlots = static_cast<int>(cfg->Concurrent.HeavyOps());
    applog::Init(cfg->DataDir, debug);
    const updater::Installation installation = makeInstallation(options);
    updater::CheckPostUpdate(cfg->DataDir, installation);
    logReleaseKey(options.build);
    applog::Infof("startup", "config loaded, port=%lld, media_dirs=%zu", static_cast<long long>(cfg->Port.load()),
                  cfg->MediaPaths.get().size());

    StartupCheck startupCheck;
    auto opened = openDatabase(*cfg, &startupCheck);
    if (!opened) {
        LOGF("%s", opened.error().message.c_str());
        return 1;
    }
    db::DB database = *opened;
    // After the database is open: a candidate for a missing root must hold
    // one of the library's stored files.
    if (autoDetectMediaPaths(*cfg, *database)) {
        if (Status st = config::Save(*cfg); !st) {
            LOGF("Failed to save updated config: %s", st.error().message.c_str());
        } else {
            LOGF("Config updated with new media paths");
        }
    }
    autoDetectPortableMedia(*cfg, *database);
    runStartupTasksBeforeServing(*database, *cfg);
    // Joined before the database closes at the end of the run.
    std::jthread autoBackup = startAutoBackup(database, cfg);

    auto tokens = api::TokenStore::New(database);
    if (!tokens) {
        LOGF("Failed to generate API token: %s", tokens.error().message.c_str());
        return 1;
    }
    LOGF("Access: http://localhost:%lld?token=%s", static_cast<long long>(cfg->Port.load()), (*tokens)->Get().c_str());

    // Per-run secret of the AI inference server: memory only, new at every start.
    const std::string aiSecret = platform::RandomHex(32);
    // Every embedding a service stores is sealed with this key.
    auto keys = crypto::NewKeyManager(database, "", {.dataDir = cfg->DataDir});

    // No request can have begun a rewrite before this moment: the pipeline
    // takes every temporary older than it for a leftover of an earlier run.
    const auto beforeServing = std::chrono::system_clock::now();
    Services services = initServices(runtime, database, cfg, aiSecret, keys);
    startInferenceServer(services, *cfg);
    startTrashPurge(runtime.runs, database);

    auto beforeRestart = std::make_shared<std::function<void()>>();
    auto selfUpdater = makeUpdater(runtime.runs, database, options.build, installation, beforeRestart);

    RouterDeps deps{database, cfg, heavySlots, *tokens, services, selfUpdater, keys};
    auto router = setupRouter(deps);

    LOGF("Mavlet starting on http://localhost:%lld", static_cast<long long>(cfg->Port.load()));
    http::Server server(router->handler(), serverOptions(*cfg, std::make_shared<platform::MemoryReleaser>()));
    if (Status st = bindListener(server, *cfg); !st) {
        LOGF("%s", st.error().message.c_str());
        return 1;
    }
    // Only once the port is ours: a start that gives up must not leave a
    // download running on a database it is about to drop.
    startModelDownloads(services);
    const std::string accessURL = strprintf("http://localhost:%d?token=%s", server.port(), (*tokens)->Get().c_str());
    LOGF("Access: %s", accessURL.c_str());
    runtime.runs.Start("open_browser", [accessURL](std::stop_token stop) {
        if (!taskprogress::WaitStopped(stop, milliseconds(500))) platform::OpenBrowser(accessURL);
    });

    auto shutdown = std::make_shared<GracefulShutdown>(runtime.runs, database, cfg, server, services.inference,
                                                       services.models, services.worker, services.ai,
                                                       services.faceScanner, services.shared.fileChanges.rewrites);
    auto shutdownRunner = std::make_shared<ShutdownRunner>(shutdown);
    // The deferred start-up tasks stop first: a purge still writing would hold
    // up the shutdown's checkpoint.
    std::stop_source deferredStop;
    runtime.process.triggerShutdown = [runner = std::weak_ptr<ShutdownRunner>(shutdownRunner),
                                       deferredStop](const std::string& reason) mutable {
        deferredStop.request_stop();
        if (auto r = runner.lock()) r->Request(reason);
    };
    *beforeRestart = [shutdown, deferredStop]() mutable {
        deferredStop.request_stop();
        shutdown->stopBeforeDrain();
    };
    // Ended and joined when Run returns, before the services go.
    platform::SignalWatcher signals([&process = runtime.process](int) { process.triggerShutdown("signal"); });
    runtime.process.lastHeartbeat = nowMillis();
    runtime.process.startupTime = nowMillis();
    startIdleWatcher(runtime, *cfg);
    // The tasks whose cost grows with the library would keep a large one from
    // answering for seconds; they run now, and the library pipeline after them
    // as before. Joined before the database closes.
    // Only a file this run found sound, or did not doubt, is vouched for at the stop.
    auto soundAtStart = std::make_shared<std::atomic<bool>>(true);
    std::jthread deferredStartup([database, cfg, services, beforeServing, deferredCheck = startupCheck.deferred,
                                  soundAtStart, stop = deferredStop.get_token()] {
        if (deferredCheck && !runDeferredIntegrityCheck(*database, *cfg)) *soundAtStart = false;
        runDeferredStartupTasks(*database, *cfg, stop);
        // A pipeline begun during the shutdown would work on a closing database.
        if (!stop.stop_requested()) startBackgroundScan(database, cfg, services, beforeServing);
    });

    if (Status st = server.Serve(); !st) {
        LOGF("Server error: %s", st.error().message.c_str());
        deferredStop.request_stop();
        return 1;
    }
    deferredStop.request_stop();
    shutdown->waitFinished();
    if (deferredStartup.joinable()) deferredStartup.join();
    if (autoBackup.joinable()) autoBackup.join();
    // The job that ran at the shutdown writes no more after this.
    if (services.worker) services.worker->Join();
    if (services.faceScanner) services.faceScanner->Shutdown();
    // The run's last line: the requests, the shutdown and the work it waited
    // for have ended.
    LOGF("Server stopped");

    (void)database->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)");  // as above: the next open folds the log in
    database->Close();
    // A background task may still hold a connection for a moment; a write
    // after the record would change the file's identity anyway, and the next
    // start would check first again.
    if (database->WaitAllClosed(seconds(2)) && *soundAtStart) recordCleanClose(*cfg);
    applog::Close();
    // A run that outlived the grace would meet the process's destructors
    // (the random source, the log, the statics) while it still works: the
    // exit leaves them alone then.
    if (shutdown->runsLeft()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace mavlet::app
