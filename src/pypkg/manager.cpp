/*
 * Chooses the Python interpreter, checks packages by running it, and carries out installations. An
 * installation first claims the package's entry in installing_, then makes the environment if
 * there is none, runs pip in it, and ends in setDone, directly or through fail. mu_ guards the
 * entries and is not held while a child process runs, so state can be read during a long
 * installation; envMu_ is held while the environment is made.
 */
#include <filesystem>
#include <unistd.h>

#include "platform/process.h"
#include "platform/text.h"
#include "pypkg/pypkg.h"

namespace mavlet::pypkg {
namespace {

// The output is thrown away, so the outcome of the run is the whole answer; a run that yields no
// result counts as not clean.
bool runsClean(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    platform::ProcessOptions opts;
    opts.argv = argv;
    opts.stdoutMode = platform::Output::Discard;
    opts.stderrMode = platform::Output::Discard;
    opts.timeout = limit;
    auto result = platform::RunProcess(opts);
    return result.ok() && result->success();
}

std::string detectPython(const std::vector<std::string>& candidates, std::chrono::milliseconds limit) {
    for (const auto& name : candidates) {
        const std::string path = platform::FindOnPath(name);
        // Being on the path is not enough: if "python" is found but its version probe fails, the
        // search goes on to "python3".
        if (!path.empty() && runsClean({path, "--version"}, limit)) return path;
    }
    return "";
}

}  // namespace

// Members are initialised in the order the class declares them, and each one here reads an earlier
// one, so the declarations must keep this order. The probes run inside the constructor, which can
// therefore block for a while.
Manager::Manager(Options opts)
    : opts_(std::move(opts)),
      envDir_(opts_.dataDir + "/pyenv"),
      envPython_(envDir_ + "/bin/python"),
      base_(detectPython(opts_.candidates, opts_.limits.versionProbe)) {}

// Asked anew on each call, not cached, so Python() switches to the environment as soon as its
// interpreter is there.
bool Manager::environmentExists() const { return ::access(envPython_.c_str(), X_OK) == 0; }

std::string Manager::Python() const { return environmentExists() ? envPython_ : base_; }

bool Manager::PipAvailable() const {
    if (environmentExists()) return runsClean({envPython_, "-m", "pip", "--version"}, opts_.limits.pipVersion);
    if (base_.empty()) return false;
    // The base never installs packages itself, so its own pip does not matter; it has to be able
    // to create an environment that contains one.
    return runsClean({base_, "-c", "import venv, ensurepip"}, opts_.limits.pipVersion);
}

bool Manager::IsInstalled(const Spec& spec) const {
    const std::string python = Python();
    if (python.empty()) return false;
    return runsClean({python, "-c", "import " + spec.ImportName}, opts_.limits.importCheck);
}

std::vector<PackageStatus> Manager::Status() const {
    std::vector<PackageStatus> out;
    for (const auto& spec : KnownPackages()) {
        // Checked before the lock is taken: the import runs a child process, and holding mu_
        // meanwhile would stall the progress updates of a running installation.
        const bool installed = IsInstalled(spec);
        std::shared_lock lock(mu_);
        auto it = installing_.find(spec.PipName);
        const bool running = it != installing_.end() && !it->second.Done;
        // The pointer stays valid because the list is a static that is never changed. An
        // unfinished installation takes precedence over the import result.
        out.push_back({&spec, running ? "installing" : installed ? "installed" : "missing"});
    }
    return out;
}

std::optional<InstallState> Manager::State(std::string_view pipName) const {
    std::shared_lock lock(mu_);
    auto it = installing_.find(pipName);
    if (it == installing_.end()) return std::nullopt;
    // Returns a copy, which the caller can read after the lock is gone.
    return it->second;
}

mavlet::Status Manager::Install(const LineFn& onLine, const Spec& spec) {
    const std::string& pip = spec.PipName;
    // These two checks come before the entry is claimed, so a failure here leaves no state and no
    // audit row.
    if (Python().empty()) return Error("python interpreter not found on PATH");
    if (!PipAvailable())
        return Error(strprintf("pip not available in python environment %s", quoteText(Python()).c_str()));
    {
        // The test and the claim share one exclusive lock; otherwise two calls for the same
        // package could both pass. A finished entry is replaced, which also clears its old error,
        // so a failed package can be tried again.
        std::unique_lock lock(mu_);
        auto it = installing_.find(pip);
        if (it != installing_.end() && !it->second.Done) return Error("install already running for " + pip);
        InstallState state;
        state.Package = pip;
        state.Running = true;
        state.StartedAt = std::chrono::system_clock::now();
        installing_[pip] = std::move(state);
    }
    audit("pypkg_install_start", pip);

    auto reportLine = [&](const std::string& line) {
        {
            // The lock ends with this block, before onLine is called, so a callback may call
            // State() without deadlock.
            std::unique_lock lock(mu_);
            if (auto it = installing_.find(pip); it != installing_.end()) it->second.Progress = line;
        }
        if (onLine) onLine(line);
    };
    std::vector<std::string> tail;
    if (mavlet::Status made = ensureEnvironment(reportLine, tail); !made) return fail(pip, made.error(), tail);

    // No --user (an environment refuses it) and never an override of an
    // externally managed installation: such a refusal is the error.
    LineRun run = RunLines({envPython_, "-m", "pip", "install", "--no-input", pip}, opts_.limits.install, reportLine);
    if (!run.status) return fail(pip, run.status.error(), run.tail);
    setDone(pip, std::nullopt);
    audit("pypkg_installed", pip);
    return OkStatus();
}

// Makes the environment on the first installation. Two first installations
// of different packages wait for one another here, so it is made once.
mavlet::Status Manager::ensureEnvironment(const LineFn& onLine, std::vector<std::string>& tail) {
    std::lock_guard lock(envMu_);
    // Tested under envMu_: a caller that waited for another's creation finds the environment here
    // and returns.
    if (environmentExists()) return OkStatus();
    LineRun run =
        RunLines({base_, "-m", "venv", "--system-site-packages", envDir_}, opts_.limits.makeEnvironment, onLine);
    tail = run.tail;
    // A clean exit alone does not count; the interpreter must also be in place, since pip is run
    // through it next.
    if (run.status && environmentExists()) return OkStatus();
    // A half-made environment would pass for a made one next time.
    std::error_code ec;
    // With the error_code overload a failed removal does not throw, and the creation error is
    // still the one returned.
    std::filesystem::remove_all(envDir_, ec);
    Error err = run.status ? Error("no interpreter in " + envDir_) : run.status.error();
    return err.wrap("create python environment");
}

// Closes the entry, writes the audit row with a shortened tail, and returns an error that carries
// the whole tail.
mavlet::Status Manager::fail(const std::string& pipName, const Error& err, const std::vector<std::string>& tail) {
    setDone(pipName, err);
    audit("pypkg_install_error", InstallErrorDetails(pipName, err.message, tail));
    return Error(err.message + "\nLast pip output:\n" + joinStrings(tail, "\n"));
}

void Manager::setDone(const std::string& pipName, const std::optional<Error>& err) {
    std::unique_lock lock(mu_);
    auto it = installing_.find(pipName);
    if (it == installing_.end()) return;
    it->second.Running = false;
    // Done is what frees the package for another attempt; Install and Status both test it and not
    // Running.
    it->second.Done = true;
    if (err) it->second.Error = err->message;
}

void Manager::audit(std::string_view action, std::string_view details) const {
    if (opts_.audit) opts_.audit(action, details);
}

}  // namespace mavlet::pypkg
