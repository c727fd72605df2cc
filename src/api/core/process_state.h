// Process-wide state shared by the entry point, the system routes and the
// watchers: the heartbeat counters and the one shutdown trigger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace mavlet::api {

int64_t nowMillis();

struct ProcessState {
    std::atomic<int64_t> lastHeartbeat{0};
    std::atomic<int64_t> startupTime{0};
    // The graceful shutdown; set once before serving starts, runs at most once.
    std::function<void(const std::string& reason)> triggerShutdown;
};

ProcessState& processState();

}  // namespace mavlet::api
