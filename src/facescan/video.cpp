// The video scan: frames at a fixed interval, each analysed like a photo.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "applog/applog.h"
#include "facescan/facescan.h"
#include "mediatool/mediatool.h"
#include "ollama/answer.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::facescan {

namespace {

std::string runFailure(const platform::ProcessResult& r) {
    if (r.cancelled) return "cancelled";
    if (r.timedOut) return "timed out";
    if (r.termSignal != 0) return strprintf("signal %d", r.termSignal);
    return strprintf("exit status %d", r.exitCode);
}

// The end of ffmpeg's output, where the reason of a failure stands (its
// banner and configuration come first and say nothing).
std::string outputTail(const std::string& output) {
    constexpr size_t kKeep = 1000;
    const std::string valid = ollama::ValidUTF8(output);
    if (valid.size() <= kKeep) return valid;
    size_t from = valid.size() - kKeep;
    while (from < valid.size() && (static_cast<unsigned char>(valid[from]) & 0xC0) == 0x80) ++from;
    return valid.substr(from);
}

// A folder of its own for one extraction, removed with its files on every path.
class FrameFolder {
public:
    static Result<std::unique_ptr<FrameFolder>> Make(const std::string& framesRoot, int64_t mediaId) {
        if (Status st = platform::MakeDirs(framesRoot, 0755); !st) return st.error().wrap("frame folder");
        std::string pattern = strprintf("%s/%lld-XXXXXX", framesRoot.c_str(), static_cast<long long>(mediaId));
        if (!::mkdtemp(pattern.data())) return Error("frame folder: " + errnoText(errno), errno);
        return std::unique_ptr<FrameFolder>(new FrameFolder(pattern));
    }
    ~FrameFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

    // The frame files in their order (frame_0001.jpg ... frame_10000.jpg).
    std::vector<std::string> frames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (startsWith(name, "frame_") && endsWith(name, ".jpg")) names.push_back(name);
        }
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (auto& n : names) n = path_ + "/" + n;
        return names;
    }

private:
    explicit FrameFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace

std::chrono::milliseconds FrameExtractionDeadline(double duration) {
    const double seconds = std::isfinite(duration) && duration > 0 ? std::min(duration, 48.0 * 3600) : 0;
    return std::chrono::minutes(10) + std::chrono::milliseconds(static_cast<int64_t>(seconds * 2000));
}

Status FaceScanner::scanVideo(const MediaItem& item, const std::string& path, const std::string& model) {
    auto folder = FrameFolder::Make(cfg_->DataDir + "/frames", item.ID);
    if (!folder) return folder.error();
    const int64_t interval = FrameIntervalSeconds(cfg_->Video.facescan_interval, item.Duration);

    auto run = mediatool::Run(options_.ffmpeg,
                              {"-i", mediatool::FileArgument(path), "-vf", FrameFilter(interval), "-q:v", "3", "-y",
                               (*folder)->path() + "/frame_%04d.jpg"},
                              {.timeout = FrameExtractionDeadline(item.Duration), .cancel = &shutdown_});
    if (!run) return Error(strprintf("frame extraction: %s \xE2\x80\x94 ", run.error().message.c_str()));
    const std::string output = outputTail(run->out + run->err);
    if (!run->success()) {
        return Error(strprintf("frame extraction: %s \xE2\x80\x94 %s", runFailure(*run).c_str(), output.c_str()));
    }
    const auto frames = (*folder)->frames();
    if (frames.empty()) return Error(strprintf("frame extraction: no frames \xE2\x80\x94 %s", output.c_str()));

    const bool prefilter = prefilterOn();
    // The other frames are still looked at; the first findings that could
    // not be stored fail the item, so it is scanned again next time.
    Status stored;
    for (size_t k = 0; k < frames.size(); ++k) {
        // An item cut short by the shutdown is scanned again next time.
        if (shutdown_) return Error("face scan shut down");
        ++processedCount_;
        if (prefilter && prefilterDrops(frames[k])) continue;
        auto answer = vision().AnalyzeImageForFaces(model, frames[k]);
        if (!answer) {
            LOGF("Ollama analysis error frame %zu: %s", k, answer.error().message.c_str());
            continue;
        }
        if (Status st = processAnalysis(item.ID, frames[k], *answer, model); !st && stored) stored = st;
    }
    return stored;
}

}  // namespace mavlet::facescan
