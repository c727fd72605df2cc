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

// The number trashed; nullopt when the transaction could not begin or commit.
std::optional<int64_t> trashOrphans(Handler& h, const std::vector<OrphanRow>& orphans) {
    const std::time_t now = std::time(nullptr);
    const std::string deletedAt = platform::UTCText(now);
    const std::string purgeAt = platform::UTCText(now + kOrphanPurgeDays * 24 * 3600);
    auto lease = h.db->Acquire();
    if (!lease) {
        LOGF("scanOrphans: begin tx: %s", lease.error().message.c_str());
        return std::nullopt;
    }
    db::Connection& c = **lease;
    if (Status begun = c.ExecScript("BEGIN IMMEDIATE"); !begun) {
        LOGF("scanOrphans: begin tx: %s", begun.error().message.c_str());
        return std::nullopt;
    }
    int64_t moved = 0;
    for (const auto& o : orphans) {
        if (auto up = c.Exec("UPDATE media SET deleted_at = ? WHERE id = ?", deletedAt, o.id); !up) {
            LOGF("scanOrphans: soft-delete %lld: %s", static_cast<long long>(o.id), up.error().message.c_str());
            continue;
        }
        auto trash = c.Exec("INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)",
                            o.id, o.path, purgeAt);
        if (!trash) {
            LOGF("scanOrphans: trash insert %lld: %s", static_cast<long long>(o.id), trash.error().message.c_str());
            continue;
        }
        ++moved;
    }
    if (Status committed = c.ExecScript("COMMIT"); !committed) {
        LOGF("scanOrphans: commit: %s", committed.error().message.c_str());
        (void)c.ExecScript("ROLLBACK");
        return std::nullopt;
    }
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

OrphanReport ScanOrphans(Handler& h, bool dryRun) {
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
    const auto moved = trashOrphans(h, orphans);
    if (moved) {
        report.softDeleted = *moved;
        (void)audit::InsertUnchained(
            *h.db, "orphan_cleanup", "media", std::nullopt,
            strprintf("soft-deleted=%lld scanned=%lld", static_cast<long long>(report.softDeleted),
                      static_cast<long long>(report.scanned)));
    }
    return report;
}

void ListOrphanedMedia(Handler& h, http::Request&, http::ResponseWriter& w) { writeJSON(w, ToJSON(ScanOrphans(h, true))); }

void CleanupOrphanedMedia(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, ToJSON(ScanOrphans(h, false)));
}

}  // namespace mavlet::api
