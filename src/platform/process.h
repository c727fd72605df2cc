// Child processes: started with an argument list (never a shell), stdin from
// /dev/null, in their own process group, killed as a group on deadline or
// cancel, and always reaped. A child gets the standard streams and only the
// descriptors its caller names (inheritFds).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/result.h"

namespace mavlet::platform {

enum class Output { Discard, Capture, Inherit, Pipe };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on the search path
    std::optional<std::string> workDir;
    std::vector<std::string> extraEnv;  // "NAME=value", added to the inherited environment
    Output stdoutMode = Output::Capture;
    Output stderrMode = Output::Capture;
    std::chrono::milliseconds timeout{0};       // 0: no deadline
    const std::atomic<bool>* cancel = nullptr;  // set to true to kill the run
    size_t maxCapture = 64u << 20;              // captured bytes kept per stream
    // The child gets SIGKILL when the thread that started it ends (and so when
    // this process dies, however it dies). Start it from a thread that lives as
    // long as the child should.
    bool dieWithParent = false;
    // Open files the child reads or writes by descriptor: the i-th becomes the
    // child's descriptor 3 + i (ChildDescriptorPath names it); every other
    // descriptor is closed in the child. The caller keeps its own copies.
    std::vector<int> inheritFds;
};

// The path by which a child opens the i-th of its inherited descriptors
// ("/proc/self/fd/3" for the first): the very file that was passed, whatever
// its name leads to by now.
std::string ChildDescriptorPath(size_t index);

struct ProcessResult {
    int exitCode = -1;   // exit status, -1 when ended by a signal
    int termSignal = 0;  // signal that ended it, else 0
    bool timedOut = false;
    bool cancelled = false;
    std::string out;  // captured standard output
    std::string err;  // captured standard error

    bool success() const { return exitCode == 0 && !timedOut && !cancelled; }
    // Short description of a failed run, e.g. "exit status 1: <stderr tail>".
    std::string describe() const;
};

class ChildProcess {
public:
    // Starts the process; an error when it cannot be started (not found, ...).
    static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& opts);
    ~ChildProcess();  // kills the group and reaps if still running

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Read end of the child's stdout/stderr when started with Output::Pipe, else -1.
    int stdoutFd() const { return outFd_; }
    int stderrFd() const { return errFd_; }

    // Sends SIGKILL to the whole process group (no-op once reaped).
    void Kill();
    // Sends SIGTERM to the whole process group.
    void Terminate();
    // True while the child has not been reaped and has not exited.
    bool Running();
    // Waits for the exit, collecting captured output, honouring deadline and cancel.
    ProcessResult Wait();

private:
    ChildProcess() = default;
    bool reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int outFd_ = -1;
    int errFd_ = -1;
    bool captureOut_ = false;
    bool captureErr_ = false;
    ProcessOptions opts_;
    std::chrono::steady_clock::time_point started_;
};

// Runs a process to completion. The error is for a process that could not be
// started; a non-zero exit is reported in the result.
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// Starts a process that runs on by itself (browser, external viewer); it is
// reaped by a background thread when it ends.
Status SpawnDetached(const std::vector<std::string>& argv);

// Hands a started process to a background thread that waits for and reaps it.
void ReapInBackground(std::unique_ptr<ChildProcess> child);

// Looks a program up on the search path; empty when not found.
std::string FindOnPath(const std::string& name);

}  // namespace mavlet::platform
