#include "api/curation/orphan_cleanup.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "applog/applog.h"
#include "curation/orphans.h"
#include "pathutil/pathutil.h"
#include "platform/utc_text.h"

namespace mavlet::api {
namespace {

// Only "no such file" makes an orphan: a denied lookup, a path through a
// file (ENOTDIR) or a link loop says nothing about the item being gone.
bool fileIsGone(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The first configured root that is missing or not a folder, "" when all are
// there. An unplugged drive would otherwise send all of its items to the trash.
std::string unreachableRoot(const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return root;
    }
    return "";
}

// Trashes the orphans with the clean-up's audit row; an item that cannot be
// trashed is logged and stays live.
Result<int64_t> trashOrphans(Handler& h, const std::vector<curation::StoredMedia>& orphans, int64_t scanned) {
    const std::time_t now = std::time(nullptr);
    return curation::TrashOrphans(h.writer, orphans, scanned, platform::UTCText(now),
                                  platform::UTCText(now + kOrphanPurgeDays * 24 * 3600));
}

}  // namespace

ordered_json ToJSON(const OrphanReport& r) {
    ordered_json j;
    j["scanned"] = r.scanned;
    j["orphaned"] = r.orphaned;
    j["soft_deleted"] = r.softDeleted;
    if (!r.samples.empty()) j["samples"] = r.samples;
    j["dry_run"] = r.dryRun;
    j["ran_at"] = r.ranAt;
    return j;
}

Result<OrphanReport> ScanOrphans(Handler& h, bool dryRun) {
    OrphanReport report;
    report.dryRun = dryRun;
    report.ranAt = platform::UTCText(std::time(nullptr));
    const auto roots = h.cfg->MediaPaths.get();
    auto live = curation::LiveMediaPaths(*h.db);
    if (!live) return OrphanReport{.dryRun = dryRun, .ranAt = report.ranAt};
    std::vector<curation::StoredMedia> orphans;
    for (auto& row : *live) {
        ++report.scanned;
        if (!fileIsGone(pathutil::ToAbsolute(row.Path, roots))) continue;
        ++report.orphaned;
        if (report.samples.size() < kOrphanSamples) report.samples.push_back(row.Path);
        orphans.push_back(std::move(row));
    }
    if (dryRun || orphans.empty()) return report;
    if (const std::string root = unreachableRoot(roots); !root.empty()) {
        LOGF("scanOrphans: media root %s not reachable, nothing moved to the trash", root.c_str());
        return report;
    }
    auto moved = trashOrphans(h, orphans, report.scanned);
    if (!moved) return moved.error();
    report.softDeleted = *moved;
    return report;
}

void ListOrphanedMedia(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto report = ScanOrphans(h, true);
    if (!report) return internalError(w, "ListOrphanedMedia", report.error());
    writeJSON(w, ToJSON(*report));
}

void CleanupOrphanedMedia(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto report = ScanOrphans(h, false);
    if (!report) return internalError(w, "CleanupOrphanedMedia", report.error());
    writeJSON(w, ToJSON(*report));
}

}  // namespace mavlet::api
