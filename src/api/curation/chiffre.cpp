#include "api/curation/chiffre.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "api/core/csv.h"
#include "api/core/reply.h"
#include "api/curation/attachment.h"
#include "applog/applog.h"
#include "curation/chiffre.h"
#include "curation/media_rows.h"
#include "filenames/filenames.h"
#include "mediafile/lock.h"
#include "mediafile/moves.h"
#include "mediafile/rewrite.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"
#include "scanner/chiffre.h"

namespace mavlet::api {
namespace {

constexpr const char* kUnknownName = "original name unknown";
constexpr int kFirstSuffix = 2, kLastSuffix = 99;

using curation::ChiffreItem;

// The row of a media item, live or trashed; nullopt when there is none.
Result<std::optional<ChiffreItem>> loadItem(Handler& h, int64_t id) { return curation::LoadChiffreItem(*h.db, id); }

std::string storedPath(const Handler& h, const std::string& absolute) {
    return pathutil::ToRelative(absolute, h.cfg->MediaPaths.get());
}

using Registry = curation::RegistryChange;

// Moves the file and its sidecars and stores the new path (and, for the
// single-item routes, the change time) with the registry change; when that
// cannot be stored, everything goes back. The error names the failed step.
// Every rename here takes the sidecars along, the batch and whole-library
// ones too: subtitles left under the old name would no longer be found
// beside the file.
std::optional<mediafile::MoveFailure> moveAndStore(Handler& h, int64_t id, const ChiffreItem& item,
                                                   const std::string& from, const std::string& to, bool touch,
                                                   Registry registry) {
    const mediafile::PlannedMove move{.mediaId = id,
                                      .oldStored = item.Path,
                                      .newStored = storedPath(h, to),
                                      .touch = touch,
                                      .alsoStore = [&](db::Connection& conn) {
                                          return curation::UpdateChiffreRegistry(conn, registry, item.Chiffre, id);
                                      }};
    return mediafile::MoveMediaFile(*h.db, move, from, to);
}

// The name the file is to take back: the stored original name, else the one
// its marker comment holds; "" when neither gives a plain file name.
std::string nameToRestore(const ChiffreItem& item, const std::string& absolute, const std::string& ext) {
    const std::string name =
        item.OriginalName.empty() ? scanner::ReadOriginalNameMarker(absolute, ext) : item.OriginalName;
    return IsPlainFileName(name) ? name : "";
}

// name + ext in the folder, else the first free "name_N" + ext (N from 2 to
// 99); the plain name when all are taken, so that its rename fails. A
// candidate that is the file's own path is taken as it is: the file already
// carries that name and is not moved on to the next number.
std::string restoreTarget(const std::string& folder, const std::string& name, const std::string& ext,
                          const std::string& current) {
    const std::string plain = folder + name + ext;
    if (plain == current || !platform::PathExists(plain)) return plain;
    for (int n = kFirstSuffix; n <= kLastSuffix; ++n) {
        const std::string candidate = folder + strprintf("%s_%d%s", name.c_str(), n, ext.c_str());
        if (candidate == current || !platform::PathExists(candidate)) return candidate;
    }
    return plain;
}

// One item's way back to its original name, shared by the single route and
// the batch.
struct Dechiffred {
    enum class Outcome { Done, NotFound, UnknownName, SidecarStuck, RenameFailed, StoreFailed, QueryFailed };
    Outcome outcome = Outcome::Done;
    std::string stored;  // the stored path after the step (Done)
    Error error;
};

Dechiffred::Outcome outcomeOf(const mediafile::MoveFailure& failed) {
    using O = Dechiffred::Outcome;
    if (failed.sidecarStuck) return O::SidecarStuck;
    return failed.atStore ? O::StoreFailed : O::RenameFailed;
}

Dechiffred dechiffreItem(Handler& h, int64_t id, bool touch) {
    using O = Dechiffred::Outcome;
    mediafile::MediaLock lock(*h.shared.fileChanges.locks, id);
    auto loaded = loadItem(h, id);
    if (!loaded) return {O::QueryFailed, "", loaded.error()};
    if (!*loaded) return {O::NotFound, "", Error("not found")};
    const ChiffreItem& item = **loaded;

    const std::string current = h.resolvePath(item.Path);
    const std::string ext = filenames::extensionOf(current);
    const std::string name = nameToRestore(item, current, ext);
    if (name.empty()) return {O::UnknownName, "", Error(kUnknownName)};

    const std::string target = restoreTarget(filenames::folderOf(current), name, ext, current);
    if (target == current) return {O::Done, item.Path, Error{}};
    if (auto failed = moveAndStore(h, id, item, current, target, touch, Registry::Release)) {
        return {outcomeOf(*failed), "", failed->error};
    }
    return {O::Done, storedPath(h, target), Error{}};
}

// Writes the original-name marker into the file (the extension as the file
// has it) and stores its new size. Without a stored original name nothing is
// written: an empty marker would wipe the name the file itself still holds.
void writeMarker(Handler& h, int64_t id, const std::string& path, const std::string& originalName,
                 const std::string& ext) {
    if (originalName.empty()) return;
    if (Status st = scanner::WriteOriginalNameMarker(*h.shared.fileChanges.rewrites, path, originalName, ext); !st) {
        LOGF("Could not write metadata for %lld: %s", static_cast<long long>(id), st.error().message.c_str());
        return;
    }
    // Logged like a failed marker write: the rename stands either way.
    if (Status recorded = mediafile::RecordFileChange(*h.db, id, path); !recorded)
        LOGF("Could not record the rewritten file of %lld: %s", static_cast<long long>(id),
             recorded.error().message.c_str());
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && !filenames::hasControlCharacter(name);
}

void ChiffreMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto id = pathID(req, w);
    if (!id) return;
    mediafile::MediaLock lock(*h.shared.fileChanges.locks, *id);
    auto loaded = loadItem(h, *id);
    if (!loaded) return internalError(w, "ChiffreMedia", loaded.error());
    if (!*loaded) return w.error(404, "not found");
    const ChiffreItem& item = **loaded;

    const std::string current = h.resolvePath(item.Path);
    const std::string ext = filenames::extensionOf(current);
    const std::string target = filenames::folderOf(current) + item.Chiffre + ext;
    if (current == target) return writeJSON(w, ordered_json{{"status", "already_chiffred"}, {"path", item.Path}});

    if (auto failed = moveAndStore(h, *id, item, current, target, true, Registry::Assign)) {
        // The file keeps its name; the user can clear the sidecar's way.
        if (failed->sidecarStuck) return w.error(409, failed->error.message);
        return internalError(w, failed->atStore ? "ChiffreMedia/update" : "ChiffreMedia/rename", failed->error);
    }
    // The path is stored before the (possibly long) rewrite, so the library
    // never points at the old name while the file already has the new one.
    writeMarker(h, *id, target, item.OriginalName, ext);
    writeJSON(w, ordered_json{{"status", "chiffred"}, {"path", storedPath(h, target)}});
}

void DechiffreMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    using O = Dechiffred::Outcome;
    const auto id = pathID(req, w);
    if (!id) return;
    const Dechiffred result = dechiffreItem(h, *id, true);
    switch (result.outcome) {
        case O::Done:
            return writeJSON(w, ordered_json{{"status", "dechiffred"}, {"path", result.stored}});
        case O::NotFound:
            return w.error(404, "not found");
        case O::UnknownName:
            return w.error(400, kUnknownName);
        case O::SidecarStuck:
            return w.error(409, result.error.message);
        case O::RenameFailed:
            return internalError(w, "DechiffreMedia/rename", result.error);
        case O::StoreFailed:
            return internalError(w, "DechiffreMedia/update", result.error);
        case O::QueryFailed:
            return internalError(w, "DechiffreMedia", result.error);
    }
}

void BatchDechiffre(Handler& h, http::Request& req, http::ResponseWriter& w) {
    using O = Dechiffred::Outcome;
    std::vector<int64_t> ids;
    bool all = false;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("media_ids", ids).get("all", all); })) return;
    if (all) {
        // A failed list adds nothing, so the reply lists only the items named.
        if (auto live = curation::LiveMediaIDs(*h.db)) ids.insert(ids.end(), live->begin(), live->end());
    }

    ordered_json results = ordered_json::array();
    for (const int64_t id : ids) {
        const Dechiffred result = dechiffreItem(h, id, false);
        ordered_json entry;
        entry["id"] = id;
        switch (result.outcome) {
            case O::Done:
                entry["status"] = "dechiffred";
                entry["path"] = result.stored;
                break;
            case O::StoreFailed:
                entry["error"] = "update failed: " + result.error.message;
                break;
            default:
                entry["error"] = result.error.message;
                break;
        }
        results.push_back(std::move(entry));
    }
    writeJSON(w, results);
}

void ChiffreAll(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto ids = curation::LiveMediaIDs(*h.db);
    if (!ids) return internalError(w, "ChiffreAll", ids.error());

    int64_t renamed = 0, skipped = 0;
    for (const int64_t id : *ids) {
        // The row is read again under the lock: another rename may have
        // moved the file since the list was made.
        mediafile::MediaLock lock(*h.shared.fileChanges.locks, id);
        auto loaded = loadItem(h, id);
        if (!loaded || !*loaded) continue;
        const ChiffreItem& item = **loaded;
        const std::string current = h.resolvePath(item.Path);
        const std::string target = filenames::folderOf(current) + item.Chiffre + filenames::extensionOf(current);
        if (current == target) {
            ++skipped;
            continue;
        }
        // Counted in neither number; the log says why.
        if (auto failed = moveAndStore(h, id, item, current, target, false, Registry::Assign)) {
            LOGF("ChiffreAll: media %lld not renamed: %s", static_cast<long long>(id), failed->error.message.c_str());
            continue;
        }
        ++renamed;
    }
    writeJSON(w, ordered_json{{"renamed", renamed}, {"skipped", skipped}});
}

void GetChiffreMapping(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto records = curation::ChiffreMapping(*h.db);
    if (!records) return w.error(500, records.error().message);
    for (auto& r : *records) r.Path = h.resolvePath(r.Path);

    if (req.query("format") == "csv") {
        std::string csv = "chiffre,original_name,path\n";
        for (const auto& r : *records) {
            csv += csvEscape(r.Chiffre) + "," + csvEscape(r.OriginalName) + "," + csvEscape(r.Path) + "\n";
        }
        setAttachment(w, "chiffre_mapping.csv");
        return w.writeText(200, "text/csv", csv);
    }
    ordered_json out = ordered_json::array();
    for (const auto& r : *records) {
        out.push_back(ordered_json{{"chiffre", r.Chiffre}, {"original_name", r.OriginalName}, {"path", r.Path}});
    }
    writeJSON(w, out);
}

}  // namespace mavlet::api
