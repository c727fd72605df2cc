// Fixity throughput against sha256sum on the same file: a 1 GiB file (or the
// size in MiB given as the first argument) in a fresh temporary folder, one
// media row over it, and the median of several full fixity checks beside the
// median of several sha256sum runs. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "fixity/fixity.h"
#include "platform/process.h"

using namespace mavlet;
using Clock = std::chrono::steady_clock;

namespace {

// Writes a test file, times sha256sum and then the fixity check on it, and prints both rates with
// their ratio. The hash printed by sha256sum goes into the media row, so the tool runs must come
// before the insert and the insert before the checks. Both sides go through the same timing helper
// and median. A failed step prints to stderr and returns 1, while a missed target still returns 0.
constexpr int kRuns = 5;
constexpr double kTarget = 0.95;

// Incompressible content, made quickly.
bool writeFile(const std::string& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 19);  // 4 MiB
    // The xorshift state must start nonzero, because shifts and XORs of zero give zero and the
    // file would be all zeros. The fixed seed makes the same content on each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // The last block may be cut short: for 6 MiB the first pass writes 4 MiB and the second 2
        // MiB. The loop condition keeps the subtraction from wrapping.
        const uint64_t n = std::min<uint64_t>(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
    return static_cast<bool>(out);
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with five
// values it picks index 2, the middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double seconds(F&& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t bytes = mib << 20;
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/mavlet-fixity-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the final name can be copied only after this call.
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string file = dir + "/media.bin";
    // Declared before the database and the checker, so it is destroyed after them, on early
    // returns too. The error_code overload reports a failed removal without throwing from the
    // destructor.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    std::printf("writing %llu MiB to %s\n", static_cast<unsigned long long>(mib), file.c_str());
    if (!writeFile(file, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }

    // sha256sum first: it warms the page cache for both sides and gives the hash.
    std::string hash;
    std::vector<double> tool;
    // Runs six times for kRuns = 5, since the first time is dropped.
    for (int i = 0; i <= kRuns; ++i) {
        platform::ProcessResult result;
        const double t = seconds([&] {
            auto run = platform::RunProcess({.argv = {"sha256sum", file}});
            if (run) result = *run;
        });
        if (!result.success()) {
            std::fprintf(stderr, "sha256sum failed: %s\n", result.describe().c_str());
            return 1;
        }
        // The output starts with the digest as 64 hex digits, followed by the file name.
        hash = result.out.substr(0, 64);
        if (i > 0) tool.push_back(t);  // the first run only warms the cache
    }

    auto opened = db::OpenTuned(dir, config::DBTuning{});
    if (!opened || !db::Migrate(**opened).ok()) {
        std::fprintf(stderr, "cannot open the database\n");
        return 1;
    }
    auto database = *opened;
    auto inserted = database->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, file_hash) VALUES ('BENCH1', 'media.bin', "
        "'video', 'media.bin', ?)",
        hash);
    if (!inserted) {
        std::fprintf(stderr, "insert: %s\n", inserted.error().message.c_str());
        return 1;
    }
    // The row stores the path relative to the folder, so this callback turns media.bin into the
    // full path.
    auto checker = fixity::New(database, [&](const std::string& stored) { return dir + "/" + stored; });
    std::vector<double> ours;
    for (int i = 0; i < kRuns; ++i) {
        // A fresh report for each pass keeps a failed Check from passing on the previous pass's
        // count.
        fixity::Report report;
        const double t = seconds([&] {
            auto r = checker->Check(0);
            if (r) report = *r;
        });
        if (report.OK != 1) {
            std::fprintf(stderr, "fixity check did not verify the file\n");
            return 1;
        }
        ours.push_back(t);
    }
    database->Close();

    const double mibs = static_cast<double>(mib);
    // Both rates divide the same size, so the ratio is the tool's median time over ours: 2.0 s
    // against 2.1 s gives 0.952, which meets the target.
    const double toolRate = mibs / median(tool);
    const double ourRate = mibs / median(ours);
    const double ratio = ourRate / toolRate;
    std::printf("sha256sum:     median %.3f s  %8.1f MiB/s\n", median(tool), toolRate);
    std::printf("fixity check:  median %.3f s  %8.1f MiB/s\n", median(ours), ourRate);
    std::printf("ratio %.3fx (target >= %.2fx): %s\n", ratio, kTarget, ratio >= kTarget ? "met" : "NOT met");
    return 0;
}
