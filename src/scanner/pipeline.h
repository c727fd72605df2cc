// The library pipeline: relocation of moved files, scan and import,
// thumbnails, trickplay, orphan clean-up, stacks and the post-import duplicate
// scan, one step after the other. The start-up and the scan request run it
// with the steps each needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "config/config.h"
#include "db/db.h"
#include "duplicates/duplicates.h"
#include "scanner/scanner.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::scanner {

struct PipelineOptions {
    // The start-up pipeline reports to no task and announces its steps in the
    // log; the scan request reports under the tasks "scan" and "scan_thumbs".
    enum class Caller { StartUp, ScanRequest };
    Caller caller = Caller::StartUp;
    // Temporaries of interrupted rewrites written before this time go first.
    std::optional<std::chrono::system_clock::time_point> removeTemporariesBefore;
    // Rows follow their moved files before the import looks for new ones (it
    // would take a moved file that kept its name for a new item).
    bool relocateMoved = false;
    bool trickplay = false;
    // Removes thumbnail and preview files of no media row; empty skips it.
    std::function<void()> cleanOrphaned;
    // Starts the post-import duplicate scan in a background task of its own.
    bool duplicateScan = false;
};

// Removal of leftover temporaries, scan, thumbnails, trickplay, orphan
// clean-up, stacks and the delayed duplicate scan.
PipelineOptions StartUpPipeline(std::chrono::system_clock::time_point startedAt, std::function<void()> cleanOrphaned);
// Relocation, scan, thumbnails and stacks, reported as tasks.
PipelineOptions ScanRequestPipeline();

struct PipelineServices {
    db::DB db;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<Scanner> scanner;
    std::shared_ptr<thumbnailer::Service> thumbnails;
    // Where a requested run reports its steps; it outlives the pipeline.
    taskprogress::Registry& tasks;
    taskprogress::BackgroundRuns& runs;
    // The turns the post-import duplicate scan takes; without them it is not started.
    std::shared_ptr<duplicates::ScanState> duplicateScans = nullptr;
};

// Runs the steps on the caller's thread. A failed scan or thumbnail step ends
// the run; the others are logged and it goes on. The scan uses the slot the
// caller holds, or takes it itself when none is given.
void RunPipeline(const PipelineServices& services, const PipelineOptions& opts, const ScanGuard* held = nullptr);

}  // namespace mavlet::scanner
