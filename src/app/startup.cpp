#include "app/startup.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <filesystem>
#include <set>
#include <vector>

#include "app/seed.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "db/writer.h"
#include "library/bulk.h"
#include "library/trash.h"
#include "mediafile/moves.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"
#include "privacy/privacy.h"

namespace mavlet::app {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> sortedSubfolders(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_directory(ec)) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Stored paths looked at per candidate folder; a library's own folder shows
// one of them long before, a foreign one costs at most this many checks.
constexpr int kRelocationProbeRows = 100000;

// True when at least one stored media path of the missing root exists under
// the candidate: a folder that merely has the same name (another library's
// "m") must not become the root, or its files would be imported and renamed.
bool holdsLibraryFiles(db::Database& database, const std::string& missingRoot, const std::string& candidate) {
    const std::string oldPrefix = missingRoot + "/";
    bool found = false;
    int looked = 0;
    Status st = database.Query("SELECT path FROM media", [&](const db::Row& r) {
        const std::string stored = r.text(0);
        std::string rel;
        if (!pathutil::IsAbsolute(stored)) {
            rel = stored;
        } else if (startsWith(stored, oldPrefix)) {
            rel = stored.substr(oldPrefix.size());
        } else {
            return true;
        }
        found = platform::PathExists(pathutil::JoinPath(candidate, rel));
        return !found && ++looked < kRelocationProbeRows;
    });
    if (!st) LOGF("WARNING: media path relocation check failed: %s", st.error().message.c_str());
    return found;
}

std::optional<std::string> findAlternative(db::Database& database, const fs::path& root) {
    const std::string name = root.filename().string();
    const fs::path grandparent = root.parent_path().parent_path();
    std::vector<fs::path> candidates;
    for (const auto& sibling : sortedSubfolders(grandparent)) candidates.push_back(grandparent / sibling / name);
    for (const char* folder : {"Videos", "Bilder", "Pictures", "Projekte", "Downloads"}) {
        candidates.push_back(fs::path(platform::HomeDir()) / folder / name);
    }
    for (const auto& candidate : candidates) {
        if (!platform::PathExists(candidate.string())) continue;
        if (holdsLibraryFiles(database, root.string(), candidate.string())) return candidate.string();
        applog::Infof("startup", "alternative %s holds none of the library's files, not adopted",
                      candidate.string().c_str());
    }
    return std::nullopt;
}

bool isPortableMediaFile(const std::string& name) {
    static const std::set<std::string> exts = {".jpg", ".jpeg", ".png",  ".gif",  ".webp", ".mp4", ".mkv", ".avi",
                                               ".mov", ".wmv",  ".heic", ".heif", ".tiff", ".tif", ".bmp"};
    auto dot = name.rfind('.');
    return dot != std::string::npos && exts.count(name.substr(dot)) > 0;
}

// Depth-first in name order, at most three folder levels below base.
bool containsMedia(const fs::path& dir, const std::string& dataDir, int depth) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        if (entry.path().string() == dataDir) continue;
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            if (depth < 3 && containsMedia(entry.path(), dataDir, depth + 1)) return true;
        } else if (entry.is_regular_file(ec) && isPortableMediaFile(entry.path().filename().string())) {
            return true;
        }
    }
    return false;
}

// Only "does not exist" counts; a path that cannot be examined otherwise is left alone.
bool isMissing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

bool autoDetectMediaPaths(config::Config& cfg, db::Database& database) {
    auto roots = cfg.MediaPaths.get();
    bool changed = false;
    for (size_t i = 0; i < roots.size(); ++i) {
        if (!isMissing(roots[i])) continue;
        applog::Warnf("startup", "media path %zu not found, searching alternatives", i + 1);
        if (auto alt = findAlternative(database, fs::path(pathutil::CleanPath(roots[i])))) {
            applog::Infof("startup", "media path %zu relocated to alternative", i + 1);
            roots[i] = *alt;
            changed = true;
        }
    }
    if (changed) cfg.MediaPaths.set(roots);
    return changed;
}

void autoDetectPortableMedia(config::Config& cfg, db::Database& database) {
    if (!cfg.MediaPaths.get().empty()) return;
    if (!containsMedia(cfg.AppDir, cfg.DataDir, 0)) return;
    cfg.MediaPaths.set({cfg.AppDir});
    // The root serves this run either way; one not kept is detected again at
    // the next start.
    if (Status saved = config::Save(cfg); !saved)
        LOGF("WARNING: portable media directory not saved to the configuration: %s", saved.error().message.c_str());
    if (auto listed = database.Writer().Exec("INSERT OR IGNORE INTO media_paths (path) VALUES (?)", cfg.AppDir);
        !listed)
        LOGF("WARNING: portable media directory not listed: %s", listed.error().message.c_str());
    LOGF("Auto-detected portable media directory: %s", cfg.AppDir.c_str());
}

void detectOrphans(db::Database& database, const config::Config& cfg) {
    std::vector<std::pair<int64_t, std::string>> rows;
    Status st = database.Query("SELECT id, path FROM media WHERE deleted_at IS NULL AND chiffre != '' LIMIT 1000",
                               [&](const db::Row& r) { rows.emplace_back(r.int64(0), r.text(1)); });
    if (!st) {
        LOGF("WARNING: orphan detection query failed: %s", st.error().message.c_str());
        return;
    }
    const auto roots = cfg.MediaPaths.get();
    std::vector<int64_t> gone;
    for (const auto& [id, path] : rows) {
        // An item of a root that is offline now keeps its thumbnail: the
        // next thumbnail run would otherwise take it for stale and delete it.
        if (pathutil::MediaFileGone(path, roots)) gone.push_back(id);
    }
    if (gone.empty()) return;
    // One transaction for all: a commit per row costs a disk flush each.
    // Nothing is cleared when it fails; the next start tries again.
    Status cleared = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        for (int64_t id : gone) {
            if (auto r = conn.Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id); !r) return r.error();
        }
        return OkStatus();
    });
    if (!cleared) {
        LOGF("WARNING: thumbnails of %d orphaned media entries not cleared: %s", static_cast<int>(gone.size()),
             cleared.error().message.c_str());
        return;
    }
    LOGF("Found %d orphaned media entries (file not at expected path)", static_cast<int>(gone.size()));
}

void runStartupTasksBeforeServing(db::Database& database, const config::Config& cfg) {
    // Before any scan: a file a crash left renamed but unrecorded would be
    // imported as a new item.
    mediafile::FinishInterruptedMoves(database, cfg.MediaPaths.get());
    // Before serving: no request may meet an edit or an emptying a kill cut
    // short (a trash entry whose file is gone, half of a bulk edit).
    if (const int64_t edits = library::PutBackInterruptedBulkEdits(database); edits > 0) {
        LOGF("Put back %lld bulk edits cut short by the last stop", static_cast<long long>(edits));
    }
    library::FinishInterruptedEmptying(database, cfg.MediaPaths.get(), cfg.DataDir);
    // Before serving: no request may act on an expired consent.
    if (auto revoked = privacy::RevokeExpiredConsents(database); revoked && *revoked > 0) {
        LOGF("Auto-revoke: %lld expired consents (older than 365 days)", static_cast<long long>(*revoked));
    }
    // The first page a browser shows already holds the default tags.
    seedDefaults(database);
    seedCountryFlags(database);
    // Rows other components inserted without hash since the last append; few,
    // and the audit verification may be asked for with the first request.
    audit::Backfill(database);
}

// Each of these is safe beside requests: the purge and the path conversion
// run in one transaction each, and the orphan check only clears thumbnail
// references.
void runDeferredStartupTasks(db::Database& database, const config::Config& cfg, std::stop_token stop) {
    const int64_t trashDays = cfg.Retain.Trash();
    auto purged = library::PurgeExpiredTrash(database, library::PurgeRule::TrashedDaysAgo, trashDays, stop);
    if (purged && *purged > 0) {
        LOGF("Auto-purge: %lld trash items older than %lld days permanently deleted", static_cast<long long>(*purged),
             static_cast<long long>(trashDays));
    }
    // Face-embedding retention: the schema records no face-scan time per
    // media item, so there is nothing this step could judge by yet.
    if (stop.stop_requested()) return;
    detectOrphans(database, cfg);
    migrateToRelativePaths(database, cfg);
}

void runStartupTasks(db::Database& database, const config::Config& cfg) {
    runStartupTasksBeforeServing(database, cfg);
    runDeferredStartupTasks(database, cfg);
}

}  // namespace mavlet::app
