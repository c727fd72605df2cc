#include "api/media/scan_request.h"

#include <memory>

#include "api/core/reply.h"
#include "scanner/pipeline.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::api {

void TriggerScan(Handler& h, http::Request&, http::ResponseWriter& w) {
    // Checking and taking the scan slot is one step, so two quick requests
    // cannot both start a run.
    auto guard = scanner::TryBeginScan(h.scan->slot());
    if (!guard || h.tasks.IsRunning("scan")) {
        replyStatus(w, "already_running");
        return;
    }
    auto held = std::make_shared<scanner::ScanGuard>(std::move(*guard));
    h.runs.Start("scan", [self = h.shared_from_this(), held](std::stop_token) {
        scanner::RunPipeline({self->db, self->cfg, self->scan, self->thumb, self->tasks, self->runs},
                             scanner::ScanRequestPipeline(), held.get());
    });
    replyStatus(w, "scan_started");
}

}  // namespace mavlet::api
