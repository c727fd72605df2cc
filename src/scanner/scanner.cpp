#include "scanner/scanner.h"

#include <atomic>
#include <chrono>
#include <cerrno>

#include "applog/applog.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"
#include "scanner/import.h"
#include "scanner/media_types.h"
#include "scanner/walk.h"
#include "taskprogress/registry.h"

namespace mavlet::scanner {
namespace {

constexpr const char* kLog = "scanner";

std::atomic<bool>& scanSlot() {
    static std::atomic<bool> busy{false};
    return busy;
}

// The data directory and the program's bin/ folder hold the system's own
// files (thumbnails, previews, tools), which must never become media.
ExcludedDirs ownFolders(const config::Config& cfg) {
    ExcludedDirs dirs;
    dirs.add(cfg.DataDir);
    if (!cfg.AppDir.empty()) dirs.add(cfg.AppDir + "/bin");
    return dirs;
}

bool isMediaName(const std::string& name) {
    if (platform::IsOwnTemporary(name)) return false;
    const auto dot = name.rfind('.');
    return MediaTypeOf(dot == std::string::npos ? "" : toLower(name.substr(dot))).has_value();
}

int64_t countMediaFiles(const std::vector<std::string>& roots, const ExcludedDirs& excluded) {
    int64_t count = 0;
    for (const std::string& root : roots) {
        if (excluded.coversRoot(root)) continue;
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

Result<int64_t> scanRoot(db::Database& db, const std::string& root, const std::vector<std::string>& roots,
                         const ExcludedDirs& excluded, int64_t& progress) {
    if (excluded.coversRoot(root)) {
        applog::Warnf(kLog, "media dir %s is part of the program's own folders, not scanned", root.c_str());
        return int64_t{0};
    }
    // Without the known paths every file would look new and be imported twice.
    auto known = LoadKnownPaths(db);
    if (!known) return known.error();
    RootImporter importer(db, roots, std::move(*known), progress);
    int64_t imported = 0;
    Status walked = WalkFiles(
        root, excluded,
        [&](const WalkEntry& e) -> Status {
            auto r = importer.ImportFile(e);
            if (!r) return r.error();
            if (*r) ++imported;
            return OkStatus();
        },
        [](const Error& err) { applog::Warnf(kLog, "walk error: %s", err.message.c_str()); });
    if (!walked) return walked.error();
    return imported;
}

}  // namespace

ScanGuard::ScanGuard(ScanGuard&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }

ScanGuard::~ScanGuard() {
    if (owns_) scanSlot().store(false);
}

std::optional<ScanGuard> TryBeginScan() {
    bool expected = false;
    if (!scanSlot().compare_exchange_strong(expected, true)) return std::nullopt;
    return ScanGuard();
}

bool ScanRunning() { return scanSlot().load(); }

bool IsAlreadyRunning(const Error& err) { return err.code == EALREADY; }

Result<int64_t> Scanner::ScanAll() {
    auto guard = TryBeginScan();
    if (!guard) return Error("scan already running", EALREADY);
    return ScanAll(*guard);
}

MediaScanner::MediaScanner(db::DB db, std::shared_ptr<config::Config> cfg) : db_(std::move(db)), cfg_(std::move(cfg)) {}

Result<int64_t> MediaScanner::ScanAll(const ScanGuard&) {
    const std::vector<std::string> roots = cfg_->MediaPaths.get();
    const ExcludedDirs excluded = ownFolders(*cfg_);
    auto& tasks = taskprogress::global();
    tasks.Start(kScanTaskID, kScanTaskType, kScanTaskLabel, countMediaFiles(roots, excluded));

    int64_t progress = 0, imported = 0;
    for (size_t i = 0; i < roots.size(); ++i) {
        auto n = scanRoot(*db_, roots[i], roots, excluded, progress);
        if (!n) {
            applog::Errorf(kLog, "scan error in media dir %zu: %s", i + 1, n.error().message.c_str());
            continue;
        }
        imported += *n;
    }
    tasks.Finish(kScanTaskID);
    return imported;
}

int64_t RemoveLeftoverTemporaries(const config::Config& cfg, std::chrono::system_clock::time_point startedAt) {
    const ExcludedDirs excluded = ownFolders(cfg);
    int64_t removed = 0;
    for (const std::string& root : cfg.MediaPaths.get()) {
        if (excluded.coversRoot(root)) continue;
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
                if (!platform::IsRegularFile(pathutil::JoinPath(e.dir, origin))) return OkStatus();
                if (Status st = platform::RemoveFile(e.path); !st) {
                    applog::Warnf(kLog, "leftover temporary not removed: %s", st.error().message.c_str());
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

std::shared_ptr<MediaScanner> New(db::DB db, std::shared_ptr<config::Config> cfg) {
    return std::make_shared<MediaScanner>(std::move(db), std::move(cfg));
}

}  // namespace mavlet::scanner
