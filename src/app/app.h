// The process: start-up sequence, serving, and the one graceful shutdown.
#pragma once

#include <string>
#include <vector>

namespace mavlet::app {

// What the executable brings along from its build: the release key and the
// default manifest address of the self-updater.
struct BuildInfo {
    std::string releasePublicKey;  // base64 Ed25519 key; empty: every update is refused as unsigned
    std::string defaultUpdateURL;  // empty (the default): no check is sent unless `updater_url` names one
    std::string version;           // the version the updater takes as running
};

struct RunOptions {
    bool debug = false;
    std::vector<std::string> args;  // the command line without the program name, kept for a restart
    BuildInfo build;
};

// Runs the server until it shuts down; returns the process exit status.
int Run(const RunOptions& options);

}  // namespace mavlet::app
