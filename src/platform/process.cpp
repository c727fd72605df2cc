#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/text.h"

extern char** environ;

namespace mavlet::platform {
namespace {

struct Pipe {
    int readFd = -1;
    int writeFd = -1;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno), errno);
    return Pipe{fds[0], fds[1]};
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& kv : extra) {
        const auto name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(env, [&](const std::string& cur) { return startsWith(cur, name); });
        env.push_back(kv);
    }
    return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Sets up one of the child's output streams; the pipe is empty when none is needed.
Result<Pipe> setupOutput(posix_spawn_file_actions_t* fa, Output mode, int targetFd) {
    switch (mode) {
        case Output::Inherit:
            return Pipe{};
        case Output::Discard:
            posix_spawn_file_actions_addopen(fa, targetFd, "/dev/null", O_WRONLY, 0);
            return Pipe{};
        case Output::Capture:
        case Output::Pipe: {
            auto p = makePipe();
            if (!p) return p.error();
            posix_spawn_file_actions_adddup2(fa, p->writeFd, targetFd);
            return *p;
        }
    }
    return Pipe{};
}

}  // namespace

std::string ProcessResult::describe() const {
    std::string what;
    if (timedOut) {
        what = "deadline exceeded";
    } else if (cancelled) {
        what = "cancelled";
    } else if (termSignal != 0) {
        what = strprintf("signal: %s", strsignal(termSignal));
    } else {
        what = strprintf("exit status %d", exitCode);
    }
    std::string tail = err.size() > 400 ? err.substr(err.size() - 400) : err;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    return tail.empty() ? what : what + ": " + tail;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& opts) {
    if (opts.argv.empty()) return Error("start process: empty argument list", EINVAL);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

    auto o = setupOutput(&fa, opts.stdoutMode, 1);
    auto e = setupOutput(&fa, opts.stderrMode, 2);
    Pipe outPipe = o ? *o : Pipe{};
    Pipe errPipe = e ? *e : Pipe{};
    if (!o || !e) {
        posix_spawn_file_actions_destroy(&fa);
        for (int* fd : {&outPipe.readFd, &outPipe.writeFd, &errPipe.readFd, &errPipe.writeFd}) closeFd(*fd);
        return (!o ? o.error() : e.error()).wrap("start process");
    }
    if (opts.workDir) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir->c_str());

    // The child starts with default signal handling and an empty mask, whatever
    // this process blocks or ignores (the signal watcher blocks SIGINT/SIGTERM).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = opts.argv;
    std::vector<std::string> env = buildEnv(opts.extraEnv);
    auto cArgv = cStrings(argv);
    auto cEnv = cStrings(env);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cArgv.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);

    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    // The write ends belong to the child now (dup2 keeps them there past O_CLOEXEC).
    closeFd(outPipe.writeFd);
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

ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        Kill();
        reap(true);
    }
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProcess::Kill() {
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

void ChildProcess::Terminate() {
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGTERM);
}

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

bool ChildProcess::Running() { return !reap(false); }

ProcessResult ChildProcess::Wait() {
    ProcessResult res;
    const auto deadline = opts_.timeout.count() > 0 ? started_ + opts_.timeout
                                                    : std::chrono::steady_clock::time_point::max();
    auto drain = [&](int& fd, std::string& into) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = opts_.maxCapture > into.size() ? opts_.maxCapture - into.size() : 0;
            into.append(buf, std::min(room, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeFd(fd);
        }
    };
    bool killed = false;
    while (true) {
        if (!killed && (std::chrono::steady_clock::now() >= deadline || (opts_.cancel && opts_.cancel->load()))) {
            res.timedOut = std::chrono::steady_clock::now() >= deadline;
            res.cancelled = !res.timedOut;
            Kill();
            killed = true;
        }
        int* fds[2] = {captureOut_ ? &outFd_ : nullptr, captureErr_ ? &errFd_ : nullptr};
        pollfd pfds[2];
        int count = 0;
        for (int* fd : fds) {
            if (fd && *fd >= 0) pfds[count++] = pollfd{*fd, POLLIN, 0};
        }
        if (count == 0) {
            const bool watched = deadline != std::chrono::steady_clock::time_point::max() || opts_.cancel;
            if (!watched || killed) {
                reap(true);
                break;
            }
            if (reap(false)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 5 : 20));
            continue;
        }
        int ready = ::poll(pfds, count, 100);
        if (ready <= 0) continue;
        for (int i = 0; i < count; ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (captureOut_ && pfds[i].fd == outFd_) drain(outFd_, res.out);
            else if (captureErr_ && pfds[i].fd == errFd_) drain(errFd_, res.err);
        }
    }
    if (WIFEXITED(status_)) {
        res.exitCode = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        res.termSignal = WTERMSIG(status_);
    }
    return res;
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
    auto child = ChildProcess::Start(opts);
    if (!child) return child.error();
    return (*child)->Wait();
}

void ReapInBackground(std::unique_ptr<ChildProcess> child) {
    std::thread([c = std::move(child)]() mutable { c->Wait(); }).detach();
}

Status SpawnDetached(const std::vector<std::string>& argv) {
    ProcessOptions opts;
    opts.argv = argv;
    opts.stdoutMode = Output::Discard;
    opts.stderrMode = Output::Discard;
    auto child = ChildProcess::Start(opts);
    if (!child) return child.error();
    ReapInBackground(std::move(*child));
    return OkStatus();
}

std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = ::getenv("PATH");
    for (const auto& dir : splitString(path ? path : "/usr/bin:/bin", ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

}  // namespace mavlet::platform
