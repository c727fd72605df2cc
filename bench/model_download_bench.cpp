// Model download figures: one model file from a loopback host through the
// model manager (streamed to its temporary, hashed, verified, renamed)
// against "curl -o" of the same file: throughput ratio (target at least 0.9)
// and the growth of our peak resident memory (target under 16 MiB).
// Usage: model_download_bench [MiB] (default 1024). Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "ai/models.h"
#include "db/db.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace mavlet;
using Clock = std::chrono::steady_clock;

namespace {

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* key) {
    // For the key "VmRSS" the line reads "VmRSS:" followed by blanks, the number and "kB".
    // Skipping the key and the colon leaves atol to pass over the blanks and stop at the unit.
    // Returns -1 when no line begins with the key.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size() + 1);
    }
    return -1;
}

// Resets the peak resident size to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes one 1 MiB block as often as asked, so memory use does not grow with the file. A stream
// stays failed after a bad write, so the single test at the end covers the loop.
bool writePattern(const std::string& path, long mib) {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(path, std::ios::binary);
    for (long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return static_cast<bool>(out);
}

// Waits for the line "PORT <number>" on the child's output, which may arrive in pieces. Each wait
// is limited to 20 seconds. Returns -1 on a time-out, on end of output or when the line begins
// differently.
int readPort(platform::ChildProcess& child) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd p{child.stdoutFd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return -1;
        char buf[64];
        ssize_t n = ::read(child.stdoutFd(), buf, sizeof buf);
        if (n <= 0) return -1;
        line.append(buf, static_cast<size_t>(n));
    }
    return line.rfind("PORT ", 0) == 0 ? std::stoi(line.substr(5)) : -1;
}

// Seconds taken, or -1 when the run reports failure, a value no real duration can have.
double timed(const std::function<bool()>& run) {
    const auto start = Clock::now();
    if (!run()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    char tmpl[] = "/tmp/mavlet-dlbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string source = dir + "/source.bin";
    if (!writePattern(source, mib)) return 1;

    platform::ProcessOptions opts;
    // Port 0 leaves the choice to the host script, whose answer comes back through the piped
    // stdout and is read by readPort.
    opts.argv = {"/usr/bin/python3", MAVLET_SOURCE_DIR "/tests/ai/model_server.py", "--port", "0", "--file", source};
    opts.stdoutMode = platform::Output::Pipe;
    opts.stderrMode = platform::Output::Inherit;
    auto host = platform::ChildProcess::Start(opts);
    if (!host) return 1;
    const int port = readPort(**host);
    if (port < 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";

    auto database = db::Database::Open(dir + "/bench.db", {});
    if (!database || !db::Migrate(**database)) return 1;
    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir;
    ai::ModelSpec spec;
    spec.Name = "bench";
    spec.Filename = "bench.bin";
    spec.URL = url;
    spec.Size = std::to_string(mib) + " MB";
    // A shift by 20 turns MiB into bytes: 1024 becomes 1,073,741,824, the exact size of the file
    // written above.
    spec.SizeBytes = mib << 20;
    ai::ModelManager manager(*database, cfg, ai::Catalogue{{}, {spec}});

    const std::string curlOut = dir + "/curl.bin";
    const std::string ours = dir + "/models/bench.bin";
    // Start values far above any real time, so the first run replaces them.
    double curlBest = 1e9, oursBest = 1e9;
    long growthKiB = 0;
    // Both results are removed before each round, so neither side starts with a finished file in
    // place.
    for (int run = 0; run < 3; ++run) {
        (void)platform::RemoveFile(curlOut);
        (void)platform::RemoveFile(ours);
        // The --noproxy option keeps a proxy set in the environment out of the loopback transfer.
        double c = timed([&] {
            auto r = platform::RunProcess({.argv = {"curl", "-s", "--noproxy", "*", "-o", curlOut, url}});
            return r.ok() && r->success();
        });
        (void)platform::RemoveFile(curlOut);
        // The order matters: the peak is lowered to the current size, that size is noted, and only
        // then does the download run. The later peak minus the noted size is the growth caused by
        // this download. The memory of curl does not count, as it is a process of its own.
        resetPeak();
        const long before = statusKiB("VmRSS");
        double o = timed([&] { return manager.DownloadModel("bench", [](const ai::DownloadEvent&) {}).ok(); });
        growthKiB = std::max(growthKiB, statusKiB("VmHWM") - before);
        if (c < 0 || o < 0) {
            std::fprintf(stderr, "a download failed\n");
            return 1;
        }
        curlBest = std::min(curlBest, c);
        oursBest = std::min(oursBest, o);
    }
    const double mb = static_cast<double>(mib);
    std::printf("model download of %ld MiB from 127.0.0.1 (best of 3)\n", mib);
    std::printf("  curl -o        %7.3f s  %8.1f MiB/s\n", curlBest, mb / curlBest);
    std::printf("  DownloadModel  %7.3f s  %8.1f MiB/s  (streamed, hashed, verified, renamed)\n", oursBest,
                mb / oursBest);
    // Both sides move the same bytes, so the ratio of throughputs is the inverse ratio of times:
    // 2.0 s for curl against 2.5 s for ours gives 0.80.
    std::printf("  throughput ratio %.2f (target >= 0.90)\n", curlBest / oursBest);
    std::printf("  peak RSS growth  %.1f MiB (target < 16)\n", static_cast<double>(growthKiB) / 1024.0);

    (*host)->Kill();
    // The error_code overload reports a failed removal through ec instead of throwing, so clean-up
    // cannot spoil a finished measurement.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
