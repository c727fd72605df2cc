// ffmpeg and ffprobe: the one way the system starts them (programs resolved
// once at start, no shell, own process group, deadline and cancel), the guard
// for file arguments and the one ffprobe call.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace mavlet::mediatool {

// ffmpeg reads a leading "-" as an option and "name:" as a protocol; a path
// that starts with "/" or "./" is always a plain file. Empty stays empty.
std::string FileArgument(const std::string& path);

struct RunLimits {
    std::chrono::milliseconds timeout{0};       // 0: no deadline
    const std::atomic<bool>* cancel = nullptr;  // raised: the run is killed
    // The child dies with the thread that started it (see ProcessOptions).
    bool dieWithParent = false;
    platform::Output stdoutMode = platform::Output::Capture;
    platform::Output stderrMode = platform::Output::Capture;
    size_t maxCapture = 64u << 20;  // captured bytes kept per stream
    // Open files the program reads or writes by descriptor, named in its
    // arguments by platform::ChildDescriptorPath (the first is /proc/self/fd/3).
    std::vector<int> files;
};

// Runs argv (argv[0] the program) to its end; the error is for a run that
// could not start, a failed exit shows in the result.
Result<platform::ProcessResult> Run(std::vector<std::string> argv, const RunLimits& limits);
Result<platform::ProcessResult> Run(const std::string& program, const std::vector<std::string>& args,
                                    const RunLimits& limits);
inline Result<platform::ProcessResult> RunFFmpeg(const std::vector<std::string>& args, const RunLimits& limits) {
    return Run("ffmpeg", args, limits);
}

// Starts ffmpeg over `args` with its standard output on a pipe (the child's
// stdoutFd) for a caller that reads it as it comes, then waits for the child
// or kills it. The limits as for Run; their stdoutMode is not used.
Result<std::unique_ptr<platform::ChildProcess>> StartFFmpegPiped(const std::vector<std::string>& args,
                                                                 const RunLimits& limits);

// The standard output of `program -version` (ffmpeg and ffprobe both answer
// it), within the deadline; an error when it cannot start or fails. `program`
// is a name, run as resolved at start, or a path.
Result<std::string> Version(const std::string& program, std::chrono::milliseconds timeout);

// The standard output of one ffprobe run over `args` (its error output is
// dropped); "ffprobe: ..." when it cannot start or fails. `files` as in RunLimits.
Result<std::string> RunFFprobe(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                               std::vector<int> files = {});

}  // namespace mavlet::mediatool
