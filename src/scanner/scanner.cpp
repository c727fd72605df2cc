/*
 * Walks the media roots, hands the files to the importer and keeps two scans from running at once.
 * A caller takes the slot with TryBeginScan and passes the guard down; the guard's destructor
 * frees the slot. ScanAll counts the files for the task total, then scans root by root and stores
 * how many files were left unsettled, which ScanWithFollowUp reads to decide on a second pass
 * after a delay. Removing leftover temporaries is a separate walk that takes no guard and relies
 * on the start time it is given.
 */
#include "scanner/scanner.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>

#include "applog/applog.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "scanner/import.h"
#include "scanner/media_types.h"
#include "scanner/walk.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::scanner {
namespace {

constexpr const char* kLog = "scanner";

bool isMediaName(const std::string& name) {
    if (platform::IsOwnTemporary(name)) return false;
    const auto dot = name.rfind('.');
    // The dot stays in the extension and just the last one counts: "Trip.2.MP4" is looked up as
    // ".mp4". A name without a dot is looked up as the empty extension, which matches once an
    // empty entry has been added to the tables.
    return MediaTypeOf(dot == std::string::npos ? "" : toLower(name.substr(dot))).has_value();
}

int64_t countMediaFiles(const std::vector<std::string>& roots, const ExcludedDirs& excluded) {
    int64_t count = 0;
    for (const std::string& root : roots) {
        if (excluded.coversRoot(root)) continue;
        // The walk fails only with a visitor's error, and these visitors give none.
        (void)WalkFiles(
            root, excluded,
            [&](const WalkEntry& e) {
                if (isMediaName(e.name)) ++count;
                return OkStatus();
            },
            [](const Error&) {});
    }
    return count;
}

struct RootResult {
    Result<int64_t> imported;
    int64_t unsettled = 0;
};

RootResult scanRoot(db::Database& db, const mediafile::FileChanges& changes, const std::string& root,
                    const std::vector<std::string>& roots, const ExcludedDirs& excluded, int64_t& progress,
                    taskprogress::Registry& tasks, const ScanOptions& opts, int workers, const std::stop_token& stop) {
    if (excluded.coversRoot(root)) {
        applog::Warnf(kLog, "media dir %s is part of the program's own folders, not scanned", root.c_str());
        return {int64_t{0}};
    }
    // Without the known paths every file would look new and be imported twice.
    auto known = LoadKnownPaths(db);
    if (!known) return {known.error()};
    // The known paths are read again for each root, so rows written for an earlier root are
    // included when roots overlap. progress is shared by reference and runs on from root to root.
    RootImporter importer(db, changes, roots, std::move(*known), progress, tasks,
                          SettleRule{opts.settleGap, opts.minAge}, workers, stop);
    Status walked = WalkFiles(
        root, excluded,
        [&](const WalkEntry& e) -> Status {
            // Ends the walk; what was found so far is imported up to the stop.
            if (stop.stop_requested()) return Error("scan stopped", ECANCELED);
            importer.Consider(e);
            return OkStatus();
        },
        [](const Error& err) { applog::Warnf(kLog, "walk error: %s", err.message.c_str()); });
    if (!walked && !stop.stop_requested()) return {walked.error()};
    auto imported = importer.ImportPending();
    return {std::move(imported), importer.unsettled()};
}

}  // namespace

ScanGuard::~ScanGuard() {
    // The temporary that TryBeginScan moves into its result is destroyed too; this test keeps a
    // guard without a slot from freeing it.
    if (slot_) slot_->busy_.store(false);
}

std::optional<ScanGuard> TryBeginScan(const std::shared_ptr<ScanSlot>& slot) {
    bool expected = false;
    // Test and set are one atomic step, so of two callers arriving together just one changes false
    // to true; the other gets nullopt at once and does not wait.
    if (!slot->busy_.compare_exchange_strong(expected, true)) return std::nullopt;
    return ScanGuard(slot);
}

bool ScanRunning(const ScanSlot& slot) { return slot.busy_.load(); }

ExcludedDirs OwnFolders(const config::Config& cfg) {
    ExcludedDirs dirs;
    dirs.add(cfg.DataDir);
    // With an empty AppDir the entry would become "/bin", a system folder that has nothing to do
    // with the program.
    if (!cfg.AppDir.empty()) dirs.add(cfg.AppDir + "/bin");
    return dirs;
}

bool IsAlreadyRunning(const Error& err) { return err.code == EALREADY; }

Result<int64_t> Scanner::ScanAll() {
    auto guard = TryBeginScan(slot_);
    if (!guard) return Error("scan already running", EALREADY);
    return ScanAll(*guard);
}

// A stop request to the run this serves skips the follow-up.
Result<int64_t> Scanner::ScanWithFollowUp(const ScanGuard& held) {
    const std::stop_token stop = taskprogress::CurrentStop();
    auto first = ScanAll(held);
    if (!first) return first;
    const int64_t left = LeftUnsettled();
    if (left == 0 || stop.stop_requested()) return first;
    const auto wait = FollowUpDelay();
    applog::Infof(kLog, "%lld file(s) still being written, scanning again in %lld ms", static_cast<long long>(left),
                  static_cast<long long>(wait.count()));
    if (taskprogress::WaitStopped(stop, wait)) return first;
    auto second = ScanAll(held);
    // The first pass has already imported its files, so a failed second one returns that count and
    // not an error. With 5 files from the first and 2 from the second the sum is 7.
    if (!second) return first;
    return *first + *second;
}

Result<int64_t> Scanner::ScanWithFollowUp() {
    // One guard covers both passes and the wait between them, so no other scan can start in the
    // gap.
    auto guard = TryBeginScan(slot_);
    if (!guard) return Error("scan already running", EALREADY);
    return ScanWithFollowUp(*guard);
}

MediaScanner::MediaScanner(taskprogress::Registry& tasks, db::DB db, std::shared_ptr<config::Config> cfg,
                           std::shared_ptr<ScanSlot> slot, mediafile::FileChanges changes, ScanOptions opts)
    : Scanner(std::move(slot)),
      db_(std::move(db)),
      cfg_(std::move(cfg)),
      tasks_(tasks),
      changes_(std::move(changes)),
      opts_(opts) {}

// A stop request to the run this serves ends the import between files: the
// files not reached keep their names and get no row.
Result<int64_t> MediaScanner::ScanAll(const ScanGuard&) {
    const std::stop_token stop = taskprogress::CurrentStop();
    const std::vector<std::string> roots = cfg_->MediaPaths.get();
    const ExcludedDirs excluded = OwnFolders(*cfg_);
    const int workers = opts_.workers > 0 ? opts_.workers : platform::BatchWorkers(cfg_->Concurrent.heavy_ops);
    auto& tasks = tasks_;
    tasks.Start(kScanTaskID, kScanTaskType, kScanTaskLabel, countMediaFiles(roots, excluded));

    int64_t progress = 0, imported = 0, unsettled = 0;
    for (size_t i = 0; i < roots.size() && !stop.stop_requested(); ++i) {
        auto r = scanRoot(*db_, changes_, roots[i], roots, excluded, progress, tasks, opts_, workers, stop);
        unsettled += r.unsettled;
        // A root that fails is logged and adds nothing to the count, and the remaining roots are
        // still scanned.
        if (!r.imported) {
            applog::Errorf(kLog, "scan error in media dir %zu: %s", i + 1, r.imported.error().message.c_str());
            continue;
        }
        imported += *r.imported;
    }
    // Stored once after the last root, so LeftUnsettled gives the finished total of the latest
    // scan and not a partial sum.
    unsettled_ = unsettled;
    tasks.Finish(kScanTaskID);
    return imported;
}

int64_t MediaScanner::LeftUnsettled() const { return unsettled_.load(); }

// The same minAge that the importer's settle rule gets, so a file left alone during the wait has
// reached that age at the second pass.
std::chrono::milliseconds MediaScanner::FollowUpDelay() const { return opts_.minAge; }

int64_t RemoveLeftoverTemporaries(const config::Config& cfg, std::chrono::system_clock::time_point startedAt) {
    const ExcludedDirs excluded = OwnFolders(cfg);
    int64_t removed = 0;
    for (const std::string& root : cfg.MediaPaths.get()) {
        if (excluded.coversRoot(root)) continue;
        // The walk fails only with a visitor's error, and these visitors give none.
        (void)WalkFiles(
            root, excluded,
            [&](const WalkEntry& e) {
                const std::string origin = platform::TemporaryOrigin(e.name);
                // Only rewrites of media files leave such files in the roots;
                // a temporary younger than this process belongs to a running one.
                if (origin.empty() || !isMediaName(origin)) return OkStatus();
                const auto written = std::chrono::system_clock::time_point(
                    std::chrono::seconds(e.st.st_mtim.tv_sec) + std::chrono::nanoseconds(e.st.st_mtim.tv_nsec));
                if (written >= startedAt) return OkStatus();
                // If the file the temporary stems from is gone, the temporary may hold the only
                // copy of the data, so it is kept.
                if (!platform::IsRegularFile(pathutil::JoinPath(e.dir, origin))) return OkStatus();
                if (Status st = platform::RemoveFile(e.path); !st) {
                    applog::Warnf(kLog, "leftover temporary not removed: %s", st.error().message.c_str());
                    // Returning the error here would end the walk of this root, so a failed
                    // removal is just logged.
                    return OkStatus();
                }
                applog::Infof(kLog, "removed leftover temporary %s", e.path.c_str());
                ++removed;
                return OkStatus();
            },
            [](const Error&) {});
    }
    return removed;
}

std::shared_ptr<MediaScanner> New(taskprogress::Registry& tasks, db::DB db, std::shared_ptr<config::Config> cfg,
                                  std::shared_ptr<ScanSlot> slot, mediafile::FileChanges changes, ScanOptions opts) {
    return std::make_shared<MediaScanner>(tasks, std::move(db), std::move(cfg), std::move(slot), std::move(changes),
                                          opts);
}

}  // namespace mavlet::scanner
