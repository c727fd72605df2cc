#include "api/media/media_roots.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "library/media_roots.h"
#include "pathutil/pathutil.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "taskprogress/background.h"

namespace mavlet::api {
namespace fs = std::filesystem;

namespace {

// Add and remove replace the configured list as a whole; this keeps two
// changes at once from losing one of them.
std::mutex rootsMu;

ordered_json toJSON(const library::MediaRoot& root) {
    ordered_json j;
    j["id"] = root.ID;
    j["path"] = root.Path;
    j["active"] = root.Active;
    j["online"] = root.Online;
    j["recursive"] = root.Recursive;
    j["watch_mode"] = root.WatchMode;
    j["last_scan_at"] = root.LastScanAt ? ordered_json(*root.LastScanAt) : ordered_json(nullptr);
    j["media_count"] = root.MediaCount;
    j["total_size"] = root.TotalSize;
    return j;
}

// Replaces the configured roots and saves the file; on a failed save the
// old list is put back, so memory and file stay alike and a retry saves again.
Status replaceRoots(Handler& h, const std::vector<std::string>& previous, std::vector<std::string> roots) {
    h.cfg->MediaPaths.set(std::move(roots));
    if (h.cfg->ConfigPath.empty()) return OkStatus();  // no file to keep in step (embedded use)
    Status saved = config::Save(*h.cfg);
    if (!saved) h.cfg->MediaPaths.set(previous);
    return saved;
}

// A scan of the new root; when another scan holds the slot, waits for it to
// end (looking every 2 s, for up to an hour) instead of dropping the new root
// until the next scan. A stop request ends the waiting.
void scanAfterAdd(std::shared_ptr<Handler> h, std::stop_token stop) {
    using namespace std::chrono_literals;
    if (!h->scan) return;
    const auto giveUp = std::chrono::steady_clock::now() + 1h;
    std::mutex mu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        auto scanned = h->scan->ScanAll();
        if (scanned) return;
        if (!scanner::IsAlreadyRunning(scanned.error()) || std::chrono::steady_clock::now() > giveUp) {
            LOGF("Auto-scan after path add failed: %s", scanned.error().message.c_str());
            return;
        }
        std::unique_lock lock(mu);
        wake.wait_for(lock, stop, 2s, [] { return false; });
    }
}

// ---- folder picker ----

constexpr const char* kDeniedFolders[] = {"/etc", "/var", "/root", "/proc", "/sys", "/dev", "/boot"};

ordered_json rootEntries() {
    ordered_json roots = ordered_json::array();
    for (const auto& path : platform::DriveRoots()) {
        ordered_json entry;
        entry["name"] = path == "/" ? path : fs::path(path).filename().string();
        entry["path"] = path;
        entry["kind"] = "drive";
        roots.push_back(std::move(entry));
    }
    return roots;
}

std::string folderToList(const http::Request& req, const ordered_json& roots) {
    std::string folder = req.query("path");
    if (folder.empty()) folder = roots.empty() ? "/" : roots.front()["path"].get<std::string>();
    if (!pathutil::IsAbsolute(folder)) folder = "/" + folder;
    return pathutil::CleanPath(folder);
}

// A link may lead into a system folder under another name.
bool deniedThroughLinks(const std::string& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    return !ec && isDeniedFolder(real.string());
}

std::string parentOf(const std::string& folder) {
    const std::string parent = fs::path(folder).parent_path().string();
    return parent.empty() || parent == folder ? "" : parent;
}

}  // namespace

bool isDeniedFolder(const std::string& cleanedFolder) {
    const std::string lower = toLower(cleanedFolder);
    return std::any_of(std::begin(kDeniedFolders), std::end(kDeniedFolders),
                       [&](const char* denied) { return startsWith(lower, denied); });
}

void ListMediaPaths(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto roots = library::ListMediaRoots(*h.db, h.cfg->MediaPaths.get());
    if (!roots) return w.error(500, roots.error().message);
    ordered_json out = ordered_json::array();
    for (const auto& root : *roots) out.push_back(toJSON(root));
    writeJSON(w, out);
}

void AddMediaPath(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string path;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("path", path); })) return;
    // An empty root would make every relative media path resolve against the
    // working folder.
    if (path.empty()) return w.error(400, "path required");

    std::lock_guard lock(rootsMu);
    auto added = library::AddMediaRoot(h.writer, path);
    if (!added) return w.error(500, added.error().message);
    const int64_t id = added->ID;

    const auto roots = h.cfg->MediaPaths.get();
    if (std::find(roots.begin(), roots.end(), path) == roots.end()) {
        auto updated = roots;
        updated.push_back(path);
        if (Status saved = replaceRoots(h, roots, std::move(updated)); !saved) {
            // The new row goes again with the failed save.
            if (added->Added) {
                if (Status undone = library::DeleteMediaRoot(h.writer, id); !undone)
                    LOGF("AddMediaPath: row %lld of the unsaved root stays: %s", static_cast<long long>(id),
                         undone.error().message.c_str());
            }
            return internalError(w, "AddMediaPath/save", saved.error());
        }
    }
    h.runs.Start("scan_after_add", [self = h.shared_from_this()](std::stop_token stop) { scanAfterAdd(self, stop); });
    writeJSON(w, json{{"id", id}});
}

void RemoveMediaPath(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::lock_guard lock(rootsMu);
    auto stored = library::MediaRootPath(*h.db, *id);
    if (!stored) return internalError(w, "RemoveMediaPath/query", stored.error());
    if (!stored->has_value()) return w.error(404, "not found");
    const std::string path = **stored;

    // The configuration first: a failed save leaves the root in both places.
    const auto roots = h.cfg->MediaPaths.get();
    auto kept = roots;
    std::erase(kept, path);
    if (kept.size() != roots.size()) {
        if (Status saved = replaceRoots(h, roots, std::move(kept)); !saved) {
            return internalError(w, "RemoveMediaPath/save", saved.error());
        }
    }
    if (Status deleted = library::DeleteMediaRoot(h.writer, *id); !deleted) {
        return internalError(w, "RemoveMediaPath/delete", deleted.error());
    }
    replyStatus(w, "removed");
}

void BrowseDirs(Handler&, http::Request& req, http::ResponseWriter& w) {
    ordered_json roots = rootEntries();
    const std::string folder = folderToList(req, roots);
    if (isDeniedFolder(folder) || deniedThroughLinks(folder)) return w.error(403, "access denied");

    // Keys in ascending order, as for every map reply; the entries keep their
    // field order.
    ordered_json out;
    out["current"] = folder;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        out["dirs"] = ordered_json::array();
        out["error"] = ec.message();
        out["parent"] = "";
        out["roots"] = std::move(roots);
        return writeJSON(w, out);
    }

    std::vector<std::pair<std::string, std::string>> dirs;  // lower-cased name, name
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (name.empty() || name[0] == '.' || !it->is_directory(typeError)) continue;
        dirs.emplace_back(toLower(name), name);
    }
    std::sort(dirs.begin(), dirs.end());
    ordered_json entries = ordered_json::array();
    for (const auto& [lower, name] : dirs) {
        ordered_json entry;
        entry["name"] = name;
        entry["path"] = pathutil::JoinPath(folder, name);
        entries.push_back(std::move(entry));
    }
    out["dirs"] = std::move(entries);
    out["parent"] = parentOf(folder);
    out["roots"] = std::move(roots);
    writeJSON(w, out);
}

}  // namespace mavlet::api
