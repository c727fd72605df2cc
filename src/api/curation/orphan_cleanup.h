// Orphans: live media items whose file is gone. The report counts them; the
// clean-up moves them all to the trash in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

inline constexpr size_t kOrphanSamples = 10;
inline constexpr int kOrphanPurgeDays = 30;

struct OrphanReport {
    int64_t scanned = 0;
    int64_t orphaned = 0;
    int64_t softDeleted = 0;
    std::vector<std::string> samples;  // stored paths of the first orphans, in the order found
    bool dryRun = true;
    std::string ranAt;  // UTC, RFC 3339 with "Z"
};

ordered_json ToJSON(const OrphanReport& report);

// Examines every live item; unless dryRun, trashes the orphans (nothing while
// a configured media root is missing or not a folder). An error when the
// trashing could not be stored, which then changed nothing.
Result<OrphanReport> ScanOrphans(Handler& h, bool dryRun);

// GET /api/media/orphans
void ListOrphanedMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/cleanup-orphaned
void CleanupOrphanedMedia(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
