// The optional Python packages of the inference server: a fixed allow-list,
// which of them the interpreter can import, and installing one with pip.
//
// Packages go into a virtual environment "pyenv" in the data directory, made
// on the first installation from a base interpreter found on the search path
// (with the system's site packages visible); from then on every check and
// every installation runs the environment's own interpreter, and so does the
// inference server. pip is never told to override an externally managed
// system installation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mavlet::pypkg {

// One allow-listed package.
struct Spec {
    std::string Name;        // display name
    std::string PipName;     // given to pip and used in the route; the key of the list
    std::string ImportName;  // the module whose import proves the package installed
    std::string Size;        // human-readable download size
    std::string License;
    std::string Description;
    std::vector<std::string> NeededFor;  // inference-server features that use it
    bool ExpertOnly = false;             // installable only in expert mode
};

// The allow-list, in its fixed order.
const std::vector<Spec>& KnownPackages();
// The row whose PipName equals the name exactly; nullptr when none does.
const Spec* FindSpec(std::string_view pipName);

// One installation, in memory only.
struct InstallState {
    std::string Package;
    bool Running = false;
    std::string Progress;  // the last non-empty output line
    std::string Error;     // why a finished installation failed
    bool Done = false;
    std::chrono::system_clock::time_point StartedAt;
};

struct PackageStatus {
    const Spec* spec = nullptr;
    std::string status;  // "installed", "missing" or "installing"
};

// Time limits of the interpreter runs; tests shorten them.
struct Limits {
    std::chrono::milliseconds versionProbe{std::chrono::seconds(10)};
    std::chrono::milliseconds makeEnvironment{std::chrono::minutes(2)};
    std::chrono::milliseconds pipVersion{std::chrono::seconds(30)};
    std::chrono::milliseconds importCheck{std::chrono::seconds(5)};
    std::chrono::milliseconds install{std::chrono::minutes(30)};
};

using LineFn = std::function<void(const std::string& line)>;
// Receives the audit rows (action, details) of an installation.
using AuditFn = std::function<void(std::string_view action, std::string_view details)>;

struct Options {
    std::string dataDir;
    // Base interpreters, looked up on the search path in this order.
    std::vector<std::string> candidates{"py", "python", "python3"};
    Limits limits;
    AuditFn audit;
};

// Lines longer than this are cut; the rest of such a line is read and dropped.
inline constexpr size_t kMaxLineBytes = 1u << 20;
// Output lines kept for an error report.
inline constexpr size_t kTailLines = 30;
// The output tail in an audit row is cut to this many bytes (then "...").
inline constexpr size_t kAuditTailBytes = 500;

struct LineRun {
    mavlet::Status status;          // could not start, "exit status N", "deadline exceeded", ...
    std::vector<std::string> tail;  // the last kTailLines lines
};

// Runs argv with standard output and error read line by line until both end
// (its process group is killed at the limit). Lines are trimmed; empty ones
// are skipped; each other line goes to onLine.
LineRun RunLines(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const LineFn& onLine);

// The audit text of a failed installation: "<pip>: <error> -- last lines: <tail>",
// the tail joined by " | " and cut to kAuditTailBytes.
std::string InstallErrorDetails(const std::string& pipName, const std::string& error,
                                const std::vector<std::string>& tail);

class Manager {
public:
    // Finds the base interpreter once: the first candidate on the search path
    // whose "--version" exits 0 within the limit. Never refreshed.
    explicit Manager(Options opts);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The interpreter the packages are checked and installed with: the
    // environment's once it exists, else the base; empty when there is none.
    std::string Python() const;
    // The base interpreter as found on the search path; empty when none.
    const std::string& BaseInterpreter() const { return base_; }
    // "<data>/pyenv/bin/python", whether or not it exists yet.
    const std::string& EnvironmentPython() const { return envPython_; }

    // With the environment: its "-m pip --version" exits 0. Before it: the
    // base interpreter can make one ("import venv, ensurepip").
    bool PipAvailable() const;
    // "-c import <ImportName>" exits 0 within the import limit.
    bool IsInstalled(const Spec& spec) const;
    // Every allow-listed package in list order; the import checks run one
    // after the other.
    std::vector<PackageStatus> Status() const;
    // Installs the package, handing each output line to onLine. One
    // installation per package at a time; different packages may run together.
    mavlet::Status Install(const LineFn& onLine, const Spec& spec);
    // The latest installation state of a package, if any.
    std::optional<InstallState> State(std::string_view pipName) const;

private:
    bool environmentExists() const;
    mavlet::Status ensureEnvironment(const LineFn& onLine, std::vector<std::string>& tail);
    mavlet::Status fail(const std::string& pipName, const Error& err, const std::vector<std::string>& tail);
    void setDone(const std::string& pipName, const std::optional<Error>& err);
    void audit(std::string_view action, std::string_view details) const;

    const Options opts_;
    const std::string envDir_;
    const std::string envPython_;
    const std::string base_;

    mutable std::shared_mutex mu_;  // guards installing_ and its states
    std::map<std::string, InstallState, std::less<>> installing_;
    std::mutex envMu_;  // one environment creation at a time
};

}  // namespace mavlet::pypkg
