#include "app/app.h"

#include <condition_variable>
#include <mutex>

#include "app/bootstrap.h"
#include "applog/applog.h"
#include "config/config.h"
#include "platform/signals.h"

namespace mavlet::app {
namespace {

// One graceful shutdown, whatever triggers it.
class ShutdownLatch {
public:
    void trigger(const char* reason) {
        std::lock_guard lock(mu_);
        if (triggered_) return;
        triggered_ = true;
        LOGF("Shutting down: %s", reason);
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return triggered_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool triggered_ = false;
};

}  // namespace

int Run(bool debug) {
    platform::BlockShutdownSignals();
    applog::SetProcessLogDebug(debug);

    auto loaded = config::Load();
    if (!loaded) {
        LOGF("Config error: %s", loaded.error().message.c_str());
        return 1;
    }
    std::shared_ptr<config::Config> cfg = *loaded;
    applog::Init(cfg->DataDir, debug);
    applog::Infof("startup", "configuration loaded from %s, data directory %s", cfg->ConfigPath.c_str(),
                  cfg->DataDir.c_str());

    auto database = openDatabase(*cfg);
    if (!database) {
        LOGF("%s", database.error().message.c_str());
        return 1;
    }
    db::DB handle = *database;

    ShutdownLatch latch;
    platform::StartSignalWatcher([&](int) { latch.trigger("signal received"); });
    LOGF("Mavlet is running; press Ctrl+C to stop");
    latch.wait();

    (void)handle->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)");
    handle->Close();
    applog::Close();
    return 0;
}

}  // namespace mavlet::app
