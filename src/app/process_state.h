// The heartbeat bookkeeping behind the automatic shutdown, and the one
// shutdown trigger: shared by the entry point, the heartbeat and disconnect
// routes and the idle watcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "taskprogress/background.h"

namespace mavlet::app {

int64_t nowMillis();

struct ProcessState {
    std::atomic<int64_t> lastHeartbeat{0};
    std::atomic<int64_t> startupTime{0};
    // The graceful shutdown; set once before serving starts, runs at most once.
    std::function<void(const std::string& reason)> triggerShutdown;

    // The browser is still there: its heartbeat, or any request of an open
    // page (the disconnect notice aside).
    void Heartbeat();
    // A closing tab: shut down unless another sign of life comes within the
    // reload window (a run of `runs`); notices during the start-up grace are
    // ignored. The state outlives `runs`' runs.
    void Disconnected(taskprogress::BackgroundRuns& runs);
};

}  // namespace mavlet::app
