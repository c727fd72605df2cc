/*
 * Starts a media scan in the background and repairs the stored paths of files that have moved.
 * TriggerScan takes the scan guard, hands it to a detached thread and replies at once. The thread
 * scans, migrates paths, generates thumbnails and detects stacks, in that order. A failed scan or
 * thumbnail run ends the chain, whereas trouble in the other two steps is only logged.
 */
#include "api/scan_request.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "api/reply.h"
#include "applog/applog.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "scanner/stacks.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace fs = std::filesystem;

namespace {

struct IndexedFile {
    std::string path;
    uint64_t size;
};

// Every non-folder entry under the roots by lower-cased file name.
std::map<std::string, std::vector<IndexedFile>> indexRoots(const std::vector<std::string>& roots) {
    // One name can occur in several folders, so each key holds a list; size tells the files apart
    // later.
    std::map<std::string, std::vector<IndexedFile>> index;
    for (const auto& root : roots) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        // An error in the walk ends this root only; files indexed so far stay, and the next root
        // is still walked. An error on a single entry skips just that entry.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code entryError;
            if (it->is_directory(entryError) || entryError) continue;
            const uint64_t size = it->file_size(entryError);
            if (entryError) continue;
            index[toLower(it->path().filename().string())].push_back({it->path().string(), size});
        }
    }
    return index;
}

// Only ENOENT counts as missing. A file that cannot be examined for another reason, such as a
// denied permission, keeps its stored path.
bool isMissing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Both parameters are held by value: the handler stays alive for the whole run, and the guard
// lives until the last step returns, not just until ScanAll is done.
void runScanTask(std::shared_ptr<Handler> h, scanner::ScanGuard guard) {
    auto& tasks = taskprogress::global();
    tasks.Start("scan", "scan", "Media Scan", 0);
    auto scanned = h->scan->ScanAll(guard);
    if (!scanned) {
        LOGF("Manual scan error: %s", scanned.error().message.c_str());
        tasks.Error("scan");
        return;
    }
    LOGF("Manual scan complete: %lld new files", static_cast<long long>(*scanned));
    tasks.Finish("scan");

    // Errors in the migration are logged inside it and lower the count, so they do not stop the
    // thumbnails.
    if (int64_t moved = autoMigratePaths(*h); moved > 0) {
        LOGF("Auto-migrated %lld file path(s)", static_cast<long long>(moved));
    }

    tasks.Start("scan_thumbs", "thumbnails", "Generating Thumbnails", 0);
    auto thumbs = h->thumb->GenerateAll();
    if (!thumbs) {
        LOGF("Thumbnail error: %s", thumbs.error().message.c_str());
        tasks.Error("scan_thumbs");
        return;
    }
    LOGF("Thumbnails generated: %lld", static_cast<long long>(*thumbs));
    tasks.Finish("scan_thumbs");

    // This step has no task entry of its own; its outcome appears only in the log.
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
    // If the guard was obtained but a "scan" task is still running, the guard is destroyed on
    // return and no thread starts.
    if (!guard || taskprogress::global().IsRunning("scan")) {
        replyStatus(w, "already_running");
        return;
    }
    // shared_from_this needs the handler to be owned by a shared_ptr; the thread's own share lets
    // it outlive this request.
    std::thread(runScanTask, h.shared_from_this(), std::move(*guard)).detach();
    replyStatus(w, "scan_started");
}

int64_t autoMigratePaths(Handler& h) {
    struct Row {
        int64_t id;
        std::string path;
        int64_t size;
    };
    // The same roots serve to resolve stored paths, to search and to make the new path relative
    // again, so a settings change midway cannot mix two sets.
    const auto roots = h.cfg->MediaPaths.get();
    std::vector<Row> missing;
    Status st = h.db->Query("SELECT id, path, file_size FROM media WHERE deleted_at IS NULL", [&](const db::Row& r) {
        // A null size becomes -1, which the comparison below refuses, so a row without a known
        // size is never moved. Rows are only collected here; updates follow once the query is
        // over.
        Row row{r.int64(0), r.text(1), r.optInt64(2).value_or(-1)};
        if (isMissing(pathutil::ToAbsolute(row.path, roots))) missing.push_back(std::move(row));
    });
    if (!st) {
        LOGF("autoMigratePaths: query error: %s", st.error().message.c_str());
        return 0;
    }
    // The roots are walked only when at least one file is missing, as the index covers every file
    // under them.
    if (missing.empty()) return 0;
    LOGF("autoMigratePaths: %zu file(s) missing, searching for new locations...", missing.size());

    const auto index = indexRoots(roots);
    int64_t changed = 0;
    for (const auto& row : missing) {
        auto found = index.find(toLower(fs::path(row.path).filename().string()));
        std::vector<const IndexedFile*> candidates;
        if (found != index.end()) {
            for (const auto& f : found->second) {
                // The sign is tested before the cast, which would turn -1 into a huge size. For a
                // row of 1000 bytes, namesakes of 1000 and 2000 bytes leave one candidate.
                if (row.size >= 0 && f.size == static_cast<uint64_t>(row.size)) candidates.push_back(&f);
            }
        }
        // Name and size cannot tell these files apart, and a wrong pick would tie the record to
        // another file, so the row stays as it is.
        if (candidates.size() > 1) {
            LOGF("autoMigratePaths: media %lld \xE2\x80\x94 %zu candidates with same name+size, skipping",
                 static_cast<long long>(row.id), candidates.size());
            continue;
        }
        if (candidates.empty()) continue;
        const std::string rel = pathutil::ToRelative(candidates.front()->path, roots);
        // The stored path already names the file found, so there is nothing to write or count.
        if (rel == row.path) continue;
        auto updated = h.db->Exec(
            "UPDATE media SET path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?", rel, row.id);
        if (!updated) {
            LOGF("autoMigratePaths: update error for id %lld: %s", static_cast<long long>(row.id),
                 updated.error().message.c_str());
            continue;
        }
        LOGF("autoMigratePaths: media %lld path updated", static_cast<long long>(row.id));
        ++changed;
    }
    return changed;
}

}  // namespace mavlet::api
