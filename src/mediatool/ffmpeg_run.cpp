#include "mediatool/ffmpeg_run.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "mediatool/mediatool.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::mediatool {

namespace {

// ffmpeg repeats its banner and stream list on every run; the tail holds the
// lines that explain a failure, so longer output is cut at the front.
constexpr size_t kMaxOutputInError = 8192;

std::string outputTail(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() <= kMaxOutputInError) return text;
    return "…" + text.substr(text.size() - kMaxOutputInError);
}

std::string runErrorText(const platform::ProcessResult& r, std::chrono::milliseconds deadline) {
    if (r.timedOut) {
        return strprintf("deadline of %lld s exceeded, process group killed",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    }
    if (r.cancelled) return "cancelled";
    if (r.termSignal != 0) return strprintf("signal: %s", strsignal(r.termSignal));
    return strprintf("exit status %d", r.exitCode);
}

// ffmpeg exits 0 when its input ends before the first frame it was asked
// for. It says so outright when it wrote no byte; a container with a header
// (MP4) shows it only in the final progress line, "frame=    0 ...".
bool reportsNothingEncoded(const std::string& output) {
    if (output.find("Output file is empty, nothing was encoded") != std::string::npos) return true;
    size_t at = output.rfind("frame=");
    if (at == std::string::npos) return false;
    size_t pos = at + 6;
    while (pos < output.size() && output[pos] == ' ') ++pos;
    size_t digits = pos;
    while (digits < output.size() && output[digits] >= '0' && output[digits] <= '9') ++digits;
    return digits > pos && output.compare(pos, digits - pos, "0") == 0;
}

// Stands between the cause of a failed run and the output it captured.
const std::string kOutputSeparator = " — ";

}  // namespace

Status RunFFmpegChecked(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline) {
    auto run = Run(program, args, {.timeout = deadline});
    if (!run) return Error("ffmpeg: " + run.error().message + kOutputSeparator, run.error().code);
    const platform::ProcessResult& r = *run;
    std::string output = r.out + r.err;
    if (!r.success()) {
        return Error("ffmpeg: " + runErrorText(r, deadline) + kOutputSeparator + outputTail(output));
    }
    if (reportsNothingEncoded(output)) {
        return Error("ffmpeg: nothing was encoded" + kOutputSeparator + outputTail(output), kNoOutput);
    }
    return OkStatus();
}

std::string OneLineReason(const Error& error) {
    const std::string& text = error.message;
    return text.substr(0, std::min(text.find(kOutputSeparator), text.find('\n')));
}

Status RequireOutput(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error("ffmpeg wrote no output file " + path, kNoOutput);
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return Error("ffmpeg wrote an empty output file " + path, kNoOutput);
    return OkStatus();
}

CommandOutput RunFFmpegCapture(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                               std::vector<int> files) {
    auto run = RunFFmpeg(args, {.timeout = timeout, .files = std::move(files)});
    if (!run) return {"", Status(run.error().wrap("start ffmpeg"))};
    CommandOutput result{run->out + run->err, OkStatus()};
    if (!run->success()) result.status = Error("ffmpeg: " + run->describe());
    return result;
}

}  // namespace mavlet::mediatool
