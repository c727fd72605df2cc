/*
 * Gathers a program, its arguments and a RunLimits into one ProcessOptions, then has the platform
 * layer run it to its end or, for the piped start, hand back a live child. Each start goes through
 * processOptions, so a limit added to RunLimits has no effect until it is copied there. Run leaves
 * a failed exit in its result, while Version and RunFFprobe turn it into an Error and otherwise
 * return standard output alone.
 */
#include "mediatool/mediatool.h"

namespace mavlet::mediatool {

std::string FileArgument(const std::string& path) {
    // "-a.mp4" becomes "./-a.mp4" and "x:y.mp4" becomes "./x:y.mp4". The empty test comes first,
    // so an empty path does not turn into "./".
    if (path.empty() || path[0] == '/' || path.rfind("./", 0) == 0) return path;
    return "./" + path;
}

namespace {

platform::ProcessOptions processOptions(std::vector<std::string> argv, const RunLimits& limits) {
    platform::ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.stdoutMode = limits.stdoutMode;
    opts.stderrMode = limits.stderrMode;
    opts.timeout = limits.timeout;
    opts.cancel = limits.cancel;
    opts.dieWithParent = limits.dieWithParent;
    opts.maxCapture = limits.maxCapture;
    opts.inheritFds = limits.files;
    return opts;
}

std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

Result<platform::ProcessResult> Run(std::vector<std::string> argv, const RunLimits& limits) {
    return platform::RunProcess(processOptions(std::move(argv), limits));
}

Result<platform::ProcessResult> Run(const std::string& program, const std::vector<std::string>& args,
                                    const RunLimits& limits) {
    return Run(commandLine(program, args), limits);
}

Result<std::unique_ptr<platform::ChildProcess>> StartFFmpegPiped(const std::vector<std::string>& args,
                                                                 const RunLimits& limits) {
    platform::ProcessOptions opts = processOptions(commandLine("ffmpeg", args), limits);
    // Set after processOptions, which has just copied the caller's stdoutMode; the other order
    // would lose the pipe.
    opts.stdoutMode = platform::Output::Pipe;
    return platform::ChildProcess::Start(opts);
}

Result<std::string> Version(const std::string& program, std::chrono::milliseconds timeout) {
    auto run = Run(program, {"-version"}, {.timeout = timeout});
    if (!run) return run.error();
    if (!run->success()) return Error(program + " -version: " + run->describe());
    return std::move(run->out);
}

Result<std::string> RunFFprobe(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                               std::vector<int> files) {
    auto run =
        Run("ffprobe", args, {.timeout = timeout, .stderrMode = platform::Output::Discard, .files = std::move(files)});
    if (!run) return run.error().wrap("ffprobe");
    if (!run->success()) return Error("ffprobe: " + run->describe());
    return std::move(run->out);
}

}  // namespace mavlet::mediatool
