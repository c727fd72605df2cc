#include "api/curation/orphan_cleanup.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "applog/applog.h"
#include "audit/audit.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "platform/utc_text.h"

namespace mavlet::api {
namespace {

struct OrphanRow {
    int64_t id = 0;
    std::string path;  // as stored
};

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

// One orphan to the trash: its soft delete and its trash row, in a savepoint
// of its own, so an item is trashed whole or stays live. False when it stays.
Result<bool> trashOne(db::Connection& c, const OrphanRow& o, const std::string& deletedAt, const std::string& purgeAt) {
    if (Status begun = c.ExecScript("SAVEPOINT orphan"); !begun) return begun.error();
    std::optional<std::string> failed;
    if (auto up = c.Exec("UPDATE media SET deleted_at = ? WHERE id = ?", deletedAt, o.id); !up) {
        failed = strprintf("soft-delete %lld: %s", static_cast<long long>(o.id), up.error().message.c_str());
    } else if (auto trash = c.Exec(
                   "INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)", o.id,
                   o.path, purgeAt);
               !trash) {
        failed = strprintf("trash insert %lld: %s", static_cast<long long>(o.id), trash.error().message.c_str());
    }
    if (failed) {
        LOGF("scanOrphans: %s", failed->c_str());
        if (Status undone = c.ExecScript("ROLLBACK TO orphan"); !undone) return undone.error();
    }
    if (Status released = c.ExecScript("RELEASE orphan"); !released) return released.error();
    return !failed;
}

// Trashes the orphans in one write transaction with the clean-up's audit
// row; an item that cannot be trashed is logged and stays live. The number
// trashed, or the failure that left every item as it was.
Result<int64_t> trashOrphans(Handler& h, const std::vector<OrphanRow>& orphans, int64_t scanned) {
    const std::time_t now = std::time(nullptr);
    const std::string deletedAt = platform::UTCText(now);
    const std::string purgeAt = platform::UTCText(now + kOrphanPurgeDays * 24 * 3600);
    int64_t moved = 0;
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        moved = 0;
        for (const auto& o : orphans) {
            auto trashed = trashOne(c, o, deletedAt, purgeAt);
            if (!trashed) return trashed.error();
            if (*trashed) ++moved;
        }
        return audit::InsertUnchained(c, "orphan_cleanup", "media", std::nullopt,
                                      strprintf("soft-deleted=%lld scanned=%lld", static_cast<long long>(moved),
                                                static_cast<long long>(scanned)));
    });
    if (!st) return st.error();
    return moved;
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
    std::vector<OrphanRow> orphans;
    Status st = h.db->Query("SELECT id, path FROM media WHERE deleted_at IS NULL", [&](const db::Row& r) {
        if (r.isNull(0) || r.isNull(1)) return;  // unreadable row
        ++report.scanned;
        OrphanRow row{r.int64(0), r.text(1)};
        if (!fileIsGone(pathutil::ToAbsolute(row.path, roots))) return;
        ++report.orphaned;
        if (report.samples.size() < kOrphanSamples) report.samples.push_back(row.path);
        orphans.push_back(std::move(row));
    });
    if (!st) return OrphanReport{.dryRun = dryRun, .ranAt = report.ranAt};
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
