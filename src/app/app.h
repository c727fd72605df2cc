// The process: start-up sequence, serving, and the one graceful shutdown.
#pragma once

namespace mavlet::app {

// Runs the server until it shuts down; returns the process exit status.
int Run(bool debug);

}  // namespace mavlet::app
