// The media scanner: finds the video and photo files under the configured
// media roots and imports every file the library does not know yet (chiffre
// name, probe data, original-name marker, filename rules and smart tags).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "mediafile/rewrite.h"
#include "platform/result.h"
#include "scanner/walk.h"
#include "taskprogress/registry.h"

namespace mavlet::scanner {

class ScanSlot;

// Proof that the caller holds the scan slot; the slot is free again when the
// guard is destroyed.
class ScanGuard {
public:
    ScanGuard(ScanGuard&& other) noexcept = default;
    ScanGuard& operator=(ScanGuard&&) = delete;
    ScanGuard(const ScanGuard&) = delete;
    ScanGuard& operator=(const ScanGuard&) = delete;
    ~ScanGuard();

private:
    friend std::optional<ScanGuard> TryBeginScan(const std::shared_ptr<ScanSlot>& slot);
    explicit ScanGuard(std::shared_ptr<ScanSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<ScanSlot> slot_;  // null once moved from
};

// The one scan slot of the process: a scan runs only while it holds the
// slot, so one runs at a time. Built once by the service wiring and handed to
// the scanner, through which the scan request and the pipeline reach it.
class ScanSlot {
public:
    ScanSlot() = default;
    ScanSlot(const ScanSlot&) = delete;
    ScanSlot& operator=(const ScanSlot&) = delete;

private:
    friend class ScanGuard;
    friend std::optional<ScanGuard> TryBeginScan(const std::shared_ptr<ScanSlot>& slot);
    friend bool ScanRunning(const ScanSlot& slot);
    std::atomic<bool> busy_{false};
};

// Takes the scan slot when it is free (check and take are one step); nullopt
// while another scan runs. The scan request takes it before it answers, then
// hands it to ScanAll in its background task.
std::optional<ScanGuard> TryBeginScan(const std::shared_ptr<ScanSlot>& slot);
bool ScanRunning(const ScanSlot& slot);

// The error ScanAll() returns when another scan holds the slot (code EALREADY).
bool IsAlreadyRunning(const Error& err);

// The program's own folders, which hold the system's files (thumbnails,
// previews, tools) and must never become media: the data directory and the
// program's bin/ folder. Every walk of the media roots leaves them out.
ExcludedDirs OwnFolders(const config::Config& cfg);

// What request handlers and the background pipeline see of the scanner; a
// substitute may stand in.
class Scanner {
public:
    // A stand-in's scans take a slot of their own.
    Scanner() : Scanner(std::make_shared<ScanSlot>()) {}
    explicit Scanner(std::shared_ptr<ScanSlot> slot) : slot_(std::move(slot)) {}
    virtual ~Scanner() = default;

    // The slot the scans of this scanner take.
    const std::shared_ptr<ScanSlot>& slot() const { return slot_; }

    // Scans every media root with the slot the caller holds; returns the
    // number of files imported. Failures are logged, not returned.
    virtual Result<int64_t> ScanAll(const ScanGuard& held) = 0;

    // Takes the slot itself; IsAlreadyRunning(error) when another scan runs.
    Result<int64_t> ScanAll();

    // Files the last ScanAll left for later because they were still being
    // written.
    virtual int64_t LeftUnsettled() const { return 0; }
    // How long such files get before the follow-up scan looks again.
    virtual std::chrono::milliseconds FollowUpDelay() const { return std::chrono::milliseconds(0); }

    // ScanAll, and when it left files that were still being written, one
    // more ScanAll after FollowUpDelay; the imports of both.
    Result<int64_t> ScanWithFollowUp(const ScanGuard& held);
    Result<int64_t> ScanWithFollowUp();

private:
    std::shared_ptr<ScanSlot> slot_;
};

struct ScanOptions {
    // A file is imported once it has settled: the same size and modification
    // time at two looks at least settleGap apart, and last modified at least
    // minAge ago. Files that have not are left for the next scan.
    std::chrono::milliseconds settleGap{2000};
    std::chrono::milliseconds minAge{5000};
    // Probes and marker rewrites at once; 0 selects concurrency.heavy_ops,
    // else the processor count.
    int workers = 0;
};

class MediaScanner final : public Scanner {
public:
    // The scan reports its task to `tasks`, which outlives the scanner. The
    // import's marker rewrites hold the media locks of `changes` and pass its gate.
    MediaScanner(taskprogress::Registry& tasks, db::DB db, std::shared_ptr<config::Config> cfg,
                 std::shared_ptr<ScanSlot> slot, mediafile::FileChanges changes, ScanOptions opts = {});

    using Scanner::ScanAll;
    Result<int64_t> ScanAll(const ScanGuard& held) override;
    int64_t LeftUnsettled() const override;
    std::chrono::milliseconds FollowUpDelay() const override;

private:
    db::DB db_;
    std::shared_ptr<config::Config> cfg_;
    taskprogress::Registry& tasks_;
    mediafile::FileChanges changes_;
    ScanOptions opts_;
    std::atomic<int64_t> unsettled_{0};
};

// Removes the temporaries of interrupted rewrites from the media roots: files
// named by the system's temporary rule (platform/files.h) for a media file
// that still exists beside them, written before startedAt (the process
// start, so a rewrite running now keeps its file). Returns the number removed.
int64_t RemoveLeftoverTemporaries(const config::Config& cfg, std::chrono::system_clock::time_point startedAt);

// Builds the scanner once at start with the shared database, configuration,
// scan slot and file changes (media locks and rewrite gate).
std::shared_ptr<MediaScanner> New(taskprogress::Registry& tasks, db::DB db, std::shared_ptr<config::Config> cfg,
                                  std::shared_ptr<ScanSlot> slot, mediafile::FileChanges changes,
                                  ScanOptions opts = {});

// Task-progress id, type and label the scan reports under.
inline constexpr const char* kScanTaskID = "scan";
inline constexpr const char* kScanTaskType = "scan";
inline constexpr const char* kScanTaskLabel = "Medien-Scan";

}  // namespace mavlet::scanner
