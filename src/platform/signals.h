// Process signals: SIGPIPE is ignored, SIGINT and SIGTERM are delivered to a
// watcher thread instead of interrupting whatever thread they hit.
#pragma once

#include <functional>

namespace mavlet::platform {

// Call first in main, before any thread starts, so every thread inherits the mask.
void BlockShutdownSignals();

// Starts a detached thread that calls onSignal(signal number) for each SIGINT/SIGTERM.
void StartSignalWatcher(std::function<void(int)> onSignal);

}  // namespace mavlet::platform
