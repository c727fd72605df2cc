#include "app/process_state.h"

#include <chrono>

#include "platform/test_periods.h"

namespace mavlet::app {
namespace {

// Notices in the first 30 seconds of uptime are ignored; a reload's
// heartbeat comes within 5 seconds.
constexpr std::chrono::milliseconds kDisconnectGrace{30000};
constexpr std::chrono::milliseconds kReloadWindow{5000};

}  // namespace

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void ProcessState::Heartbeat() { lastHeartbeat.exchange(nowMillis()); }

void ProcessState::Disconnected(taskprogress::BackgroundRuns& runs) {
    const int64_t now = nowMillis();
    if (now - startupTime.load() < platform::ScaledPeriod(kDisconnectGrace).count()) return;
    // A background run: a shutdown meanwhile ends the wait and joins it.
    runs.Start("reload_window", [this, now](std::stop_token stop) {
        if (taskprogress::WaitStopped(stop, platform::ScaledPeriod(kReloadWindow))) return;
        if (lastHeartbeat.load() >= now) return;
        if (triggerShutdown) triggerShutdown("browser tab closed");
    });
}

}  // namespace mavlet::app
