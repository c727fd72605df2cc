/*
 * Runs the library steps in a fixed order on the calling thread, with the options deciding which
 * optional ones take part. Scan and thumbnails return false on failure and end the run, while
 * trickplay and stack detection just log theirs. The stop token is read between steps, since a
 * scan cut short by a stop can still report success. Task reporting goes through one wrapper that
 * does nothing for a start-up run, so the steps call it without asking who started them.
 */
#include "scanner/pipeline.h"

#include "applog/applog.h"
#include "duplicates/duplicates.h"
#include "scanner/relocate.h"
#include "scanner/stacks.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::scanner {
namespace {

constexpr const char* kThumbsTaskID = "scan_thumbs";

// The tasks a requested run reports under; the start-up run reports to none.
class PipelineTasks {
public:
    PipelineTasks(taskprogress::Registry& registry, bool report) : registry_(registry), report_(report) {}
    void start(const char* id, const char* type, const char* label) {
        if (report_) registry_.Start(id, type, label, 0);
    }
    void finish(const char* id) {
        if (report_) registry_.Finish(id);
    }
    void fail(const char* id) {
        if (report_) registry_.Error(id);
    }

private:
    taskprogress::Registry& registry_;
    bool report_;
};

bool scanStep(const PipelineServices& services, const PipelineOptions& opts, const ScanGuard* held,
              PipelineTasks& tasks) {
    const bool requested = opts.caller == PipelineOptions::Caller::ScanRequest;
    // Started before the relocation, so that a requested run reports from its first step on; the
    // media scanner's ScanAll later starts the same task id again with the number of files.
    tasks.start(kScanTaskID, kScanTaskType, "Media Scan");
    if (opts.relocateMoved) {
        if (int64_t moved = RelocateMovedFiles(*services.db, *services.cfg); moved > 0) {
            LOGF("Auto-migrated %lld file path(s)", static_cast<long long>(moved));
        }
    }
    if (!requested) LOGF("Starting media scan...");
    // A caller that holds the slot must pass its guard on: the overload without one tries to take
    // the busy slot itself, gets the "scan already running" error and so ends the whole run.
    auto scanned = held ? services.scanner->ScanWithFollowUp(*held) : services.scanner->ScanWithFollowUp();
    if (!scanned) {
        LOGF(requested ? "Manual scan error: %s" : "Scan error: %s", scanned.error().message.c_str());
        tasks.fail(kScanTaskID);
        return false;
    }
    LOGF(requested ? "Manual scan complete: %lld new files" : "Scan complete: %lld media files found",
         static_cast<long long>(*scanned));
    tasks.finish(kScanTaskID);
    return true;
}

bool thumbnailStep(const PipelineServices& services, const PipelineOptions& opts, PipelineTasks& tasks) {
    const bool requested = opts.caller == PipelineOptions::Caller::ScanRequest;
    tasks.start(kThumbsTaskID, "thumbnails", "Generating Thumbnails");
    if (!requested) LOGF("Generating thumbnails...");
    auto thumbs = services.thumbnails->GenerateAll(thumbnailer::ThumbnailMode::OnlyMissing);
    if (!thumbs) {
        LOGF("Thumbnail error: %s", thumbs.error().message.c_str());
        tasks.fail(kThumbsTaskID);
        return false;
    }
    LOGF(requested ? "Thumbnails generated: %lld" : "Thumbnails generated: %lld new",
         static_cast<long long>(thumbs->made));
    tasks.finish(kThumbsTaskID);
    return true;
}

void trickplayStep(thumbnailer::Service& thumbnails) {
    LOGF("Generating trickplay sprites...");
    auto trick = thumbnails.GenerateAllTrickplay(thumbnailer::TrickplayMode::OnlyMissing);
    if (!trick) {
        LOGF("Trickplay error: %s", trick.error().message.c_str());
    } else if (trick->made > 0) {
        LOGF("Trickplay sprites generated: %lld new", static_cast<long long>(trick->made));
    }
}

void stackStep(db::Database& db) {
    auto stacks = DetectStacks(db);
    if (!stacks) {
        LOGF("Stack detection error: %s", stacks.error().message.c_str());
    } else if (*stacks > 0) {
        LOGF("Stacks detected: %lld", static_cast<long long>(*stacks));
    }
}

}  // namespace

// relocateMoved keeps its default of false here, so a start-up run goes from removing temporaries
// straight to the scan.
PipelineOptions StartUpPipeline(std::chrono::system_clock::time_point startedAt, std::function<void()> cleanOrphaned) {
    PipelineOptions opts;
    opts.caller = PipelineOptions::Caller::StartUp;
    opts.removeTemporariesBefore = startedAt;
    opts.trickplay = true;
    opts.cleanOrphaned = std::move(cleanOrphaned);
    opts.duplicateScan = true;
    return opts;
}

// The fields not set here keep their defaults: no time for temporaries, no trickplay, no orphan
// clean-up and no duplicate scan.
PipelineOptions ScanRequestPipeline() {
    PipelineOptions opts;
    opts.caller = PipelineOptions::Caller::ScanRequest;
    opts.relocateMoved = true;
    return opts;
}

// A stop request to the run this serves ends the step running and skips the rest.
void RunPipeline(const PipelineServices& services, const PipelineOptions& opts, const ScanGuard* held) {
    const std::stop_token stop = taskprogress::CurrentStop();
    if (opts.removeTemporariesBefore) {
        if (int64_t removed = RemoveLeftoverTemporaries(*services.cfg, *opts.removeTemporariesBefore); removed > 0) {
            LOGF("Removed %lld leftover temporary file(s) of interrupted rewrites", static_cast<long long>(removed));
        }
    }
    PipelineTasks tasks(services.tasks, opts.caller == PipelineOptions::Caller::ScanRequest);
    // The step comes first in the condition, so a stop that arrived while it ran is seen right
    // after it; its task has by then been finished or failed and is not left open.
    if (!scanStep(services, opts, held, tasks) || stop.stop_requested()) return;
    if (!thumbnailStep(services, opts, tasks) || stop.stop_requested()) return;
    if (opts.trickplay) trickplayStep(*services.thumbnails);
    if (stop.stop_requested()) return;
    if (opts.cleanOrphaned) opts.cleanOrphaned();
    stackStep(*services.db);
    // The stop is read once more because the clean-up and the stack detection ran since the last
    // check; a null duplicateScans turns the step off even when the option asks for it.
    if (opts.duplicateScan && services.duplicateScans && !stop.stop_requested()) {
        // False only once the shutdown has begun: no scan is then wanted.
        (void)duplicates::StartPostImportScan(services.duplicateScans, services.db, services.thumbnails);
    }
}

}  // namespace mavlet::scanner
