// Process signals: SIGPIPE is ignored, SIGINT and SIGTERM are delivered to a
// watcher thread instead of interrupting whatever thread they hit.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace mavlet::platform {

// Call first in main, before any thread starts, so every thread inherits the mask.
void BlockShutdownSignals();

// Calls onSignal(signal number) on a thread of its own for each SIGINT and
// SIGTERM, until destroyed; the destructor ends and joins that thread.
// onSignal should hand the work on and return: the destructor waits for it.
class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace mavlet::platform
