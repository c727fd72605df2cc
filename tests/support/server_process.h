// Runs the real mavlet binary for integration tests: a copy of the built
// executable in a fresh folder with its own config.json, a free port, a high
// auto_shutdown_idle, a stub xdg-open first on PATH and its own HOME.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/testsupport.h"

namespace mavlet::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Holds a port open (listening) until destroyed, to test the fall-back.
class PortBlocker {
public:
    explicit PortBlocker(int port);
    ~PortBlocker();
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class ServerProcess {
public:
    // `configJSON` (a JSON object text) is merged over the test defaults (port, timeouts).
    // `binary` is the executable copied in (default: the built server).
    explicit ServerProcess(const std::string& configJSON = "{}", const std::string& binary = "");
    ~ServerProcess();  // kills the process if it still runs

    // Starts the binary (again, once an earlier run ended); waits until it answers on its port (or exits).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts without waiting for readiness. After an exit the same folder
    // (configuration, data) can be started again.
    bool launch(const std::vector<std::string>& args = {});
    // The working directory of the next launch (default: the executable's folder).
    void setWorkingDirectory(std::string dir) { workDir_ = std::move(dir); }

    // An environment variable of the next launches; an empty value removes
    // it (also when the test's own environment has it).
    void setEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }

    // Starts the binary under this open-file limit (soft and hard), as
    // "ulimit -n" would; 0 leaves the limits as they are.
    void setOpenFileLimit(int limit) { openFileLimit_ = limit; }

    void signal(int sig);
    // Waits for the exit; returns the exit status, or -1 on timeout/kill.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();

    int port() const { return port_; }
    // The process id of the running binary, -1 before a launch.
    pid_t pid() const { return pid_; }
    // The inference server's port of this run's configuration (a free one).
    int inferencePort() const { return config_["concurrency"]["inference_port"].get<int>(); }
    const std::string& dir() const { return dir_.path(); }
    std::string dataDir() const { return dir_.path() + "/data"; }
    // The HOME of the process (its own, inside the test folder).
    std::string homeDir() const { return dir_.path() + "/home"; }
    // What the process wrote so far.
    std::string stdoutText() const;
    std::string stderrText() const;
    // The API token from the printed access URL ("" until printed).
    std::string token() const;
    // Arguments xdg-open was called with, one call per line.
    std::string browserCalls() const;
    // A size line of the process's /proc status ("VmRSS", "RssAnon") in KiB;
    // 0 when the process is not running or the line is missing.
    size_t statusKiB(const std::string& field) const;

private:
    TempDir dir_;
    nlohmann::json config_;
    int port_ = 0;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::string workDir_;
    int openFileLimit_ = 0;
    std::map<std::string, std::string> extraEnv_;
};

}  // namespace mavlet::test
