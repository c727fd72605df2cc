/*
 * Starts child programs, collects their output and exit state, and ends them by process group.
 * Start prepares pipes, arguments, environment and descriptor copies, then takes one of two
 * routes: posix_spawnp, or fork and exec when the child must die with its parent. Wait drains the
 * captured streams while watching the deadline and the cancel flag, then reaps the child. The
 * helpers at the end look programs up on PATH and keep the results in a mutex-guarded map that
 * Start consults, so ResolvePrograms affects only later starts.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/programs.h"
#include "platform/text.h"

extern char** environ;

namespace mavlet::platform {
namespace {

// -1 stands for no descriptor, so a default Pipe can be passed around and closed without effect.
struct Pipe {
    int readFd = -1;
    int writeFd = -1;
};

Result<Pipe> makePipe() {
    int fds[2];
    // Close-on-exec from the moment of creation: a child started meanwhile on another thread would
    // otherwise keep the write end open, and the reader would wait for an end of file that does
    // not come.
    if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno), errno);
    return Pipe{fds[0], fds[1]};
}

// Resetting to -1 makes a second call harmless; the number may by then belong to another file.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& kv : extra) {
        // The name keeps its '=', so that "PATH=/x" replaces "PATH=..." but leaves "PATHEXT=..."
        // alone.
        const auto name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(env, [&](const std::string& cur) { return startsWith(cur, name); });
        env.push_back(kv);
    }
    return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the child is
// started. The closing null is what exec expects at the end of both lists.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The pipe for one of the child's output streams; empty when none is needed.
Result<Pipe> outputPipe(Output mode) {
    if (mode == Output::Capture || mode == Output::Pipe) return makePipe();
    return Pipe{};
}

void addOutputAction(posix_spawn_file_actions_t* fa, Output mode, const Pipe& pipe, int targetFd) {
    // A mode that is neither discarded nor piped adds no action, and the child keeps this
    // process's own stream.
    if (mode == Output::Discard) posix_spawn_file_actions_addopen(fa, targetFd, "/dev/null", O_WRONLY, 0);
    if (pipe.writeFd >= 0) posix_spawn_file_actions_adddup2(fa, pipe.writeFd, targetFd);
}

// Programs resolved once (bare name -> absolute path). Never destroyed: a
// child may still be started while the process exits.
struct ResolvedPaths {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> byName;
};
ResolvedPaths& resolvedPaths() {
    static auto* paths = new ResolvedPaths;
    return *paths;
}

// The signals that both ways of starting a child set back to their default action.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD};

// The child's number of the first descriptor passed by inheritFds.
constexpr int kFirstInherited = 3;
// The child's number of the first descriptor after `count` passed ones.
int pastInherited(size_t count) { return kFirstInherited + static_cast<int>(count); }

// posix_spawnp; returns 0 or the error number.
int spawnChild(pid_t& pid, const ProcessOptions& opts, const Pipe& out, const Pipe& err,
               const std::vector<int>& inherited, char* const* argv, char* const* envp) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    addOutputAction(&fa, opts.stdoutMode, out, 1);
    addOutputAction(&fa, opts.stderrMode, err, 2);
    for (size_t i = 0; i < inherited.size(); ++i) {
        posix_spawn_file_actions_adddup2(&fa, inherited[i], kFirstInherited + static_cast<int>(i));
    }
    if (opts.workDir) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir->c_str());
    // Only the standard streams and the files named pass to the child: an
    // inherited listening socket or database handle would outlive us in it.
    posix_spawn_file_actions_addclosefrom_np(&fa, pastInherited(inherited.size()));

    // The child starts with default signal handling and an empty mask, whatever
    // this process blocks or ignores (the signal watcher blocks SIGINT/SIGTERM).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group numbered like its pid, which is what lets
    // Kill and Terminate reach its descendants too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Marks every descriptor from `first` on close-on-exec, so the report pipe
// still works until the exec succeeds. Async-signal-safe.
void closeInheritedDescriptors(int first) {
    // Where the kernel refuses this call, the loop marks the numbers one by one, up to 65536 at
    // most; fcntl on an unused number just fails.
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Close-on-exec copies of descriptors, numbered from `lowest` on. The files
// to pass are copied above the child's places for them, so that no copy is
// overwritten in the child before it is moved to its place.
Result<std::vector<int>> copiesFrom(const std::vector<int>& fds, int lowest) {
    std::vector<int> copies;
    for (int fd : fds) {
        // Takes the lowest free number at or above `lowest`. With two files to pass, their places
        // are 3 and 4 and the copies start at 5.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        if (copy < 0) {
            // Saved first, since closing the copies may change errno.
            const int err = errno;
            for (int& c : copies) closeFd(c);
            return Error("pass descriptor: " + errnoText(err), err);
        }
        copies.push_back(copy);
    }
    return copies;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execInChild(const ProcessOptions& opts, const Pipe& out, const Pipe& err,
                              const std::vector<int>& inherited, char* const* argv, char* const* envp, pid_t parent,
                              int reportFd) {
    // Sends the error number to the parent, which is waiting in forkChildDyingWithParent. _exit
    // skips the exit handlers and stream buffers copied from the parent.
    auto fail = [reportFd](int code) {
        (void)!::write(reportFd, &code, sizeof code);  // unsent, the exit status 127 still tells
        ::_exit(127);
    };
    ::setpgid(0, 0);
    // SIGKILL when the thread that forked us ends (with it, the process).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // Must follow prctl: a parent that ended between fork and prctl sends no death signal, but the
    // changed parent pid shows it.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Exec resets handled signals by itself but leaves ignored ones ignored, so they are set to
    // default explicitly.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) fail(errno);
    const Pipe* pipes[2] = {&out, &err};
    const Output modes[2] = {opts.stdoutMode, opts.stderrMode};
    for (int i = 0; i < 2; ++i) {
        int target = i + 1;
        if (modes[i] == Output::Discard) {
            int fd = ::open("/dev/null", O_WRONLY);
            if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
        } else if (pipes[i]->writeFd >= 0 && ::dup2(pipes[i]->writeFd, target) < 0) {
            fail(errno);
        }
    }
    // Has to come before closeInheritedDescriptors, which starts just past these places and so
    // leaves them open across the exec.
    for (size_t i = 0; i < inherited.size(); ++i) {
        if (::dup2(inherited[i], kFirstInherited + static_cast<int>(i)) < 0) fail(errno);
    }
    if (opts.workDir && ::chdir(opts.workDir->c_str()) != 0) fail(errno);
    closeInheritedDescriptors(pastInherited(inherited.size()));
    ::execvpe(argv[0], argv, envp);
    // Reached only when the exec failed.
    fail(errno);
    ::_exit(127);
}

// fork and exec with the parent-death signal set; returns 0 or the error number.
int forkChildDyingWithParent(pid_t& pid, const ProcessOptions& opts, const Pipe& out, const Pipe& err,
                             const std::vector<int>& inherited, char* const* argv, char* const* envp) {
    auto report = makePipe();  // close-on-exec: stays empty when the exec succeeds
    if (!report) return report.error().code ? report.error().code : EIO;
    // Above the places of the passed files, which the child fills before the exec.
    auto reportCopy = copiesFrom({report->writeFd}, pastInherited(inherited.size()));
    ::close(report->writeFd);
    // From here on each failing path closes what is still open of the report pipe.
    if (!reportCopy) {
        ::close(report->readFd);
        return reportCopy.error().code ? reportCopy.error().code : EIO;
    }
    report->writeFd = reportCopy->front();
    // Taken before the fork, because the child compares it with its getppid().
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report->readFd);
        ::close(report->writeFd);
        return e;
    }
    if (pid == 0) execInChild(opts, out, err, inherited, argv, envp, parent, report->writeFd);
    ::close(report->writeFd);
    int code = 0;
    ssize_t n;
    // Blocks until the child has executed the program or failed. A successful exec closes the last
    // write end and the read gives 0; a failure delivers one whole int. Either way the child's
    // setpgid call is already behind it.
    do {
        n = ::read(report->readFd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report->readFd);
    // The child exits right after reporting, so it is reaped here and the caller gets only the
    // error number.
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return code != 0 ? code : EIO;
    }
    return 0;
}

}  // namespace

// The path by which the child opens the file passed at this position of inheritFds: index 1 gives
// /proc/self/fd/4. It has meaning only inside the child, where "self" is the child.
std::string ChildDescriptorPath(size_t index) {
    return "/proc/self/fd/" + std::to_string(kFirstInherited + static_cast<int>(index));
}

std::string ProcessResult::describe() const {
    std::string what;
    // Tested before the signal: a child killed at its deadline also has a termination signal, and
    // the deadline is the more useful cause.
    if (timedOut) {
        what = "deadline exceeded";
    } else if (cancelled) {
        what = "cancelled";
    } else if (termSignal != 0) {
        what = strprintf("signal: %s", strsignal(termSignal));
    } else {
        what = strprintf("exit status %d", exitCode);
    }
    // Keeps the end of the captured error text, where the final message usually stands: of 1000
    // bytes, those from 600 on.
    std::string tail = err.size() > 400 ? err.substr(err.size() - 400) : err;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    return tail.empty() ? what : what + ": " + tail;
}

// Returns a running child or an error with no descriptor left open. The child's time limit counts
// from here, not from the call of Wait.
Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& opts) {
    if (opts.argv.empty()) return Error("start process: empty argument list", EINVAL);

    auto o = outputPipe(opts.stdoutMode);
    auto e = outputPipe(opts.stderrMode);
    Pipe outPipe = o ? *o : Pipe{};
    Pipe errPipe = e ? *e : Pipe{};
    // One pipe may exist while the other failed; the missing one holds -1 and is skipped.
    if (!o || !e) {
        for (int* fd : {&outPipe.readFd, &outPipe.writeFd, &errPipe.readFd, &errPipe.writeFd}) closeFd(*fd);
        return (!o ? o.error() : e.error()).wrap("start process");
    }

    // Local copies, because cStrings needs writable strings that live until the child is started.
    std::vector<std::string> argv = opts.argv;
    argv[0] = ResolvedProgram(argv[0]);
    std::vector<std::string> env = buildEnv(opts.extraEnv);
    auto cArgv = cStrings(argv);
    auto cEnv = cStrings(env);

    // The copies begin above all the child's places, so filling place 3 cannot overwrite a file
    // still to be moved to place 4.
    auto inherited = copiesFrom(opts.inheritFds, pastInherited(opts.inheritFds.size()));
    if (!inherited) {
        for (int* fd : {&outPipe.readFd, &outPipe.writeFd, &errPipe.readFd, &errPipe.writeFd}) closeFd(*fd);
        return inherited.error().wrap("start process");
    }
    pid_t pid = -1;
    int rc = opts.dieWithParent
                 ? forkChildDyingWithParent(pid, opts, outPipe, errPipe, *inherited, cArgv.data(), cEnv.data())
                 : spawnChild(pid, opts, outPipe, errPipe, *inherited, cArgv.data(), cEnv.data());
    // The child has its own by now; the caller's original descriptors stay open.
    for (int& fd : *inherited) closeFd(fd);

    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    // The write ends belong to the child now (dup2 keeps them there past O_CLOEXEC).
    closeFd(outPipe.writeFd);
    // If this process kept a write end, reading the pipe would never reach its end.
    closeFd(errPipe.writeFd);
    child->outFd_ = outPipe.readFd;
    child->errFd_ = errPipe.readFd;
    if (rc != 0) {
        closeFd(child->outFd_);
        closeFd(child->errFd_);
        return Error(strprintf("exec: %s: %s", quoteText(argv[0]).c_str(), errnoText(rc).c_str()), rc);
    }
    child->pid_ = pid;
    child->opts_ = opts;
    child->captureOut_ = opts.stdoutMode == Output::Capture;
    child->captureErr_ = opts.stderrMode == Output::Capture;
    child->started_ = std::chrono::steady_clock::now();
    return child;
}

// Destroying a running child kills it. SIGKILL comes first because the blocking reap would
// otherwise last as long as the child runs; the reap keeps it from staying a zombie.
ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        Kill();
        reap(true);
    }
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProcess::Kill() {
    // The negative number addresses the whole group. Once reaped, the pid may be given to a
    // stranger, hence the test.
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Like Kill, but with a signal that the programs may handle or ignore; it does not wait for them
// to end.
void ChildProcess::Terminate() {
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGTERM);
}

// Returns true once the child is over, storing its status for Wait, and false only when not
// blocking and it still runs. Later calls return at once.
bool ChildProcess::reap(bool block) {
    if (reaped_) return true;
    while (true) {
        pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        reaped_ = true;  // ECHILD: nothing left to reap
        return true;
    }
}

// Reaps a child that has ended; the status is kept, so Wait still reports it afterwards.
bool ChildProcess::Running() { return !reap(false); }

// Reads until the captured streams end, then waits for the child itself. After a kill the loop
// goes on, so output already in the pipes is still collected.
ProcessResult ChildProcess::Wait() {
    ProcessResult res;
    const auto deadline =
        opts_.timeout.count() > 0 ? started_ + opts_.timeout : std::chrono::steady_clock::time_point::max();
    auto drain = [&](int& fd, std::string& into) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Bytes past maxCapture are read but dropped, or the child would block on a full pipe.
            // With a limit of 100000 and 65536 bytes held, room is 34464, and a further full read
            // adds just that many.
            size_t room = opts_.maxCapture > into.size() ? opts_.maxCapture - into.size() : 0;
            into.append(buf, std::min(room, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeFd(fd);
        }
    };
    bool killed = false;
    while (true) {
        // Acts once. When the deadline has passed and cancel is set as well, the result counts as
        // timed out.
        if (!killed && (std::chrono::steady_clock::now() >= deadline || (opts_.cancel && opts_.cancel->load()))) {
            res.timedOut = std::chrono::steady_clock::now() >= deadline;
            res.cancelled = !res.timedOut;
            Kill();
            killed = true;
        }
        // Only Capture streams are read here; a stream in Pipe mode is left alone.
        int* fds[2] = {captureOut_ ? &outFd_ : nullptr, captureErr_ ? &errFd_ : nullptr};
        pollfd pfds[2];
        int count = 0;
        for (int* fd : fds) {
            if (fd && *fd >= 0) pfds[count++] = pollfd{*fd, POLLIN, 0};
        }
        // Nothing captured, or every captured stream has ended. The child can still be running,
        // since it may close its output early.
        if (count == 0) {
            const bool watched = deadline != std::chrono::steady_clock::time_point::max() || opts_.cancel;
            // With no limit to watch, or after SIGKILL, a blocking wait is enough; otherwise the
            // child is checked every 20 ms so that the deadline and cancel still take effect.
            if (!watched || killed) {
                reap(true);
                break;
            }
            if (reap(false)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 5 : 20));
            continue;
        }
        // Wakes at least every 100 ms, so a silent child cannot hold up the deadline or cancel
        // check.
        int ready = ::poll(pfds, count, 100);
        if (ready <= 0) continue;
        for (int i = 0; i < count; ++i) {
            // POLLHUP counts as well: the read that follows returns 0 and closes the descriptor,
            // which takes it out of the next round.
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (captureOut_ && pfds[i].fd == outFd_)
                drain(outFd_, res.out);
            else if (captureErr_ && pfds[i].fd == errFd_)
                drain(errFd_, res.err);
        }
    }
    if (WIFEXITED(status_)) {
        res.exitCode = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        res.termSignal = WTERMSIG(status_);
    }
    return res;
}

// Start and Wait in one call. An error means the program did not start; a failing exit status is
// part of the result.
Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
    auto child = ChildProcess::Start(opts);
    if (!child) return child.error();
    return (*child)->Wait();
}

void ReapInBackground(std::unique_ptr<ChildProcess> child) {
    // Detached: it only waits for the child and owns all it touches.
    std::thread([c = std::move(child)]() mutable { c->Wait(); }).detach();
}

// Returns as soon as the program is started; how it ends is not reported.
Status SpawnDetached(const std::vector<std::string>& argv) {
    ProcessOptions opts;
    opts.argv = argv;
    opts.stdoutMode = Output::Discard;
    opts.stderrMode = Output::Discard;
    auto child = ChildProcess::Start(opts);
    if (!child) return child.error();
    // Without this handover the destructor would kill the program on return.
    ReapInBackground(std::move(*child));
    return OkStatus();
}

// Gives the first match in PATH order, or an empty string. A name with a slash is checked as it
// stands, without a search.
std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = ::getenv("PATH");
    for (const auto& dir : splitString(path ? path : "/usr/bin:/bin", ':')) {
        // By convention an empty PATH entry means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // Directories can pass the X_OK test too, so a regular file is required.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Names not found are left out of the map; ResolvedProgram then returns them unchanged and the
// start itself searches PATH.
void ResolvePrograms(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (name.find('/') != std::string::npos) continue;
        std::string found = FindOnPath(name);
        if (found.empty()) continue;
        // A relative PATH entry gives a relative result, which would point elsewhere once the
        // child has changed to its workDir before the exec.
        if (found.front() != '/') found = std::filesystem::absolute(found).string();
        std::lock_guard lock(resolvedPaths().mu);
        resolvedPaths().byName[name] = std::move(found);
    }
}

// Returns a copy, so the caller holds no reference into the map after the lock is released.
std::string ResolvedProgram(const std::string& name) {
    ResolvedPaths& paths = resolvedPaths();
    std::lock_guard lock(paths.mu);
    auto it = paths.byName.find(name);
    return it == paths.byName.end() ? name : it->second;
}

}  // namespace mavlet::platform
