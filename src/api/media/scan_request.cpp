#include "api/media/scan_request.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "scanner/stacks.h"
#include "scanner/walk.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace fs = std::filesystem;

namespace {

struct IndexedFile {
    std::string path;
    uint64_t size;
};

// Every regular file under the roots by lower-cased file name. The system's
// own folders (data directory, bin/) are left out as in the scan, so no row
// is ever pointed at a thumbnail or an archived original.
std::map<std::string, std::vector<IndexedFile>> indexRoots(const config::Config& cfg,
                                                           const std::vector<std::string>& roots) {
    scanner::ExcludedDirs own;
    own.add(cfg.DataDir);
    if (!cfg.AppDir.empty()) own.add(cfg.AppDir + "/bin");
    std::map<std::string, std::vector<IndexedFile>> index;
    for (const auto& root : roots) {
        if (own.coversRoot(root)) continue;
        (void)scanner::WalkFiles(
            root, own,
            [&](const scanner::WalkEntry& e) {
                index[toLower(e.name)].push_back({e.path, static_cast<uint64_t>(e.st.st_size)});
                return OkStatus();
            },
            [](const Error&) {});  // unreadable entries are passed by
    }
    return index;
}

bool isMissing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void runScanTask(std::shared_ptr<Handler> h, scanner::ScanGuard guard) {
    auto& tasks = taskprogress::global();
    tasks.Start("scan", "scan", "Media Scan", 0);
    // Moved files first: the import would take a moved file that kept its
    // name (one in a read-only folder) for a new item.
    if (int64_t moved = autoMigratePaths(*h); moved > 0) {
        LOGF("Auto-migrated %lld file path(s)", static_cast<long long>(moved));
    }
    auto scanned = h->scan->ScanWithFollowUp(guard);
    if (!scanned) {
        LOGF("Manual scan error: %s", scanned.error().message.c_str());
        tasks.Error("scan");
        return;
    }
    LOGF("Manual scan complete: %lld new files", static_cast<long long>(*scanned));
    tasks.Finish("scan");

    tasks.Start("scan_thumbs", "thumbnails", "Generating Thumbnails", 0);
    auto thumbs = h->thumb->GenerateAll();
    if (!thumbs) {
        LOGF("Thumbnail error: %s", thumbs.error().message.c_str());
        tasks.Error("scan_thumbs");
        return;
    }
    LOGF("Thumbnails generated: %lld", static_cast<long long>(*thumbs));
    tasks.Finish("scan_thumbs");

    auto stacks = scanner::DetectStacks(*h->db);
    if (!stacks) {
        LOGF("Stack detection error: %s", stacks.error().message.c_str());
    } else if (*stacks > 0) {
        LOGF("Stacks detected: %lld", static_cast<long long>(*stacks));
    }
}

}  // namespace

void TriggerScan(Handler& h, http::Request&, http::ResponseWriter& w) {
    // Checking and taking the scan slot is one step, so two quick requests
    // cannot both start a run.
    auto guard = scanner::TryBeginScan();
    if (!guard || taskprogress::global().IsRunning("scan")) {
        replyStatus(w, "already_running");
        return;
    }
    std::thread(runScanTask, h.shared_from_this(), std::move(*guard)).detach();
    replyStatus(w, "scan_started");
}

int64_t autoMigratePaths(Handler& h) {
    struct Row {
        int64_t id;
        std::string path;
        int64_t size;
    };
    const auto roots = h.cfg->MediaPaths.get();
    std::vector<Row> missing;
    // The files that rows name already, trashed rows included: no second row
    // is ever pointed at one of them.
    std::set<std::string> owned;
    Status st = h.db->Query("SELECT id, path, file_size, deleted_at IS NULL FROM media", [&](const db::Row& r) {
        Row row{r.int64(0), r.text(1), r.optInt64(2).value_or(-1)};
        const std::string resolved = pathutil::CleanPath(pathutil::ToAbsolute(row.path, roots));
        if (r.int64(3) == 1 && isMissing(resolved)) {
            missing.push_back(std::move(row));
        } else {
            owned.insert(resolved);
        }
    });
    if (!st) {
        LOGF("autoMigratePaths: query error: %s", st.error().message.c_str());
        return 0;
    }
    if (missing.empty()) return 0;
    LOGF("autoMigratePaths: %zu file(s) missing, searching for new locations...", missing.size());

    const auto index = indexRoots(*h.cfg, roots);
    int64_t changed = 0;
    for (const auto& row : missing) {
        auto found = index.find(toLower(fs::path(row.path).filename().string()));
        std::vector<const IndexedFile*> candidates;
        if (found != index.end()) {
            for (const auto& f : found->second) {
                if (row.size >= 0 && f.size == static_cast<uint64_t>(row.size)) candidates.push_back(&f);
            }
        }
        if (candidates.size() > 1) {
            LOGF("autoMigratePaths: media %lld \xE2\x80\x94 %zu candidates with same name+size, skipping",
                 static_cast<long long>(row.id), candidates.size());
            continue;
        }
        if (candidates.empty()) continue;
        const std::string& target = candidates.front()->path;
        const std::string rel = pathutil::ToRelative(target, roots);
        if (rel == row.path) continue;
        if (owned.count(target)) {
            LOGF("autoMigratePaths: media %lld \xE2\x80\x94 its candidate belongs to another item, skipping",
                 static_cast<long long>(row.id));
            continue;
        }
        auto updated = h.db->Exec(
            "UPDATE media SET path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?", rel, row.id);
        if (!updated) {
            LOGF("autoMigratePaths: update error for id %lld: %s", static_cast<long long>(row.id),
                 updated.error().message.c_str());
            continue;
        }
        LOGF("autoMigratePaths: media %lld path updated", static_cast<long long>(row.id));
        owned.insert(target);
        ++changed;
    }
    return changed;
}

}  // namespace mavlet::api
