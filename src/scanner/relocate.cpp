/*
 * Points media rows whose file is gone at the place the file was moved to. One pass over the table
 * splits the rows into missing ones and paths already owned, and if none is missing the costly
 * walk of the roots is skipped. Otherwise the walk builds an index by lower-cased name, the
 * missing rows are matched there by size, and just a single unowned match is written to the row. A
 * failed query changes nothing; a failed update skips that row.
 */
#include "scanner/relocate.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "applog/applog.h"
#include "db/writer.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"

namespace mavlet::scanner {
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
    const ExcludedDirs own = OwnFolders(cfg);
    std::map<std::string, std::vector<IndexedFile>> index;
    for (const auto& root : roots) {
        if (own.coversRoot(root)) continue;
        // The walk fails only with a visitor's error, and these visitors give none.
        (void)WalkFiles(
            root, own,
            [&](const WalkEntry& e) {
                index[toLower(e.name)].push_back({e.path, static_cast<uint64_t>(e.st.st_size)});
                return OkStatus();
            },
            [](const Error&) {});  // unreadable entries are passed by
    }
    return index;
}

// ENOENT alone counts as gone. Another failure, such as a denied permission, leaves the row where
// it is, because the file may still be there.
bool isMissing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

int64_t RelocateMovedFiles(db::Database& db, const config::Config& cfg) {
    struct Row {
        int64_t id;
        std::string path;
        int64_t size;
    };
    const auto roots = cfg.MediaPaths.get();
    std::vector<Row> missing;
    // The files that rows name already, trashed rows included: no second row
    // is ever pointed at one of them.
    std::set<std::string> owned;
    Status st = db.Query("SELECT id, path, file_size, deleted_at IS NULL FROM media", [&](const db::Row& r) {
        // A row without a stored size gets -1, which the size test further down refuses, so it is
        // not relocated by name alone.
        Row row{r.int64(0), r.text(1), r.optInt64(2).value_or(-1)};
        // Brought to the cleaned absolute form so that the owned set can be compared with the
        // paths the walk finds.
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

    const auto index = indexRoots(cfg, roots);
    int64_t changed = 0;
    for (const auto& row : missing) {
        auto found = index.find(toLower(fs::path(row.path).filename().string()));
        std::vector<const IndexedFile*> candidates;
        if (found != index.end()) {
            for (const auto& f : found->second) {
                // The sign test must come first: -1 cast to uint64_t would become a huge size
                // rather than mean unknown.
                if (row.size >= 0 && f.size == static_cast<uint64_t>(row.size)) candidates.push_back(&f);
            }
        }
        // With two equal matches nothing tells which is the moved file, so the row keeps its old
        // path.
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
        auto updated = db.Writer().Exec(
            "UPDATE media SET path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?", rel, row.id);
        if (!updated) {
            LOGF("autoMigratePaths: update error for id %lld: %s", static_cast<long long>(row.id),
                 updated.error().message.c_str());
            continue;
        }
        LOGF("autoMigratePaths: media %lld path updated", static_cast<long long>(row.id));
        // Claims the file for this row: of two missing rows with the same name and size, the first
        // takes the single match and the second is turned away by the owned test.
        owned.insert(target);
        ++changed;
    }
    return changed;
}

}  // namespace mavlet::scanner
