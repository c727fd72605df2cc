/*
 * Starts the conversion of a video to MP4 and handles the archived original afterwards: showing,
 * deleting or restoring it. The archive's path is kept as a setting under a key built from the
 * media id, and the three archive handlers look it up there first. A restore holds the media lock
 * while it swaps the file, then updates the media row and drops the setting in one transaction.
 * The conversion is handed the same lock table that the restore uses.
 */
#include "api/media/convert.h"

#include "api/core/reply.h"
#include "applog/applog.h"
#include "conversion/conversion.h"
#include "db/settings.h"
#include "library/media_store.h"
#include "mediafile/conversion_files.h"
#include "mediafile/lock.h"
#include "platform/files.h"
#include "platform/held_file.h"
#include "platform/text.h"
#include "scanner/probe.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::api {

namespace {

constexpr const char* kConvertingMessage = "Konvertierung laeuft bereits";
constexpr const char* kCompatibleMessage = "Datei ist bereits im MP4/H.264-Format";

using platform::FileName;

// Empty when no archive is recorded, which the callers take as having none. A path that is
// returned does not prove that the file still exists.
std::string archivePath(Handler& h, int64_t id) { return db::settingOr(*h.db, conversion::ArchiveKey(id)); }

// An id that does not parse becomes 0 instead of an error reply, and the archive lookup goes on
// with 0.
int64_t looseID(const http::Request& req) { return parseID(req.pathParam("id")).value_or(0); }

conversion::Deps conversionDeps(Handler& h) {
    return {.database = h.db,
            .cfg = h.cfg,
            .conversions = h.shared.conversions,
            .locks = h.shared.fileChanges.locks,
            .tasks = h.tasks,
            .runs = h.runs};
}

}  // namespace

void ConvertToMP4(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    const conversion::Started started = conversion::StartMP4Conversion(conversionDeps(h), *id);
    switch (started.outcome) {
        case conversion::Outcome::Converting:
            // Same status as a fresh start below, but with a message in place of archive, mode and
            // output.
            return writeJSON(w, json{{"message", kConvertingMessage}, {"status", "converting"}});
        case conversion::Outcome::ReadFailed:
            return internalError(w, "ConvertToMP4/query", started.error);
        case conversion::Outcome::NotFound:
            return w.error(404, "not found");
        case conversion::Outcome::AlreadyCompatible:
            return writeJSON(w, json{{"message", kCompatibleMessage}, {"status", "already_compatible"}});
        case conversion::Outcome::Busy:
            return w.error(429, "too many requests, please wait");
        case conversion::Outcome::Stopping:
            return w.error(503, "server is stopping");
        // The one outcome that goes on to the reply after the switch.
        case conversion::Outcome::Started:
            break;
    }
    writeJSON(w, json{{"archive", started.archive},
                      {"mode", started.mode},
                      {"output", started.output},
                      {"status", "converting"}});
}

void GetOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string archive = archivePath(h, looseID(req));
    // A recorded archive whose size cannot be read counts as absent.
    const std::optional<int64_t> size = archive.empty() ? std::nullopt : platform::FileSize(archive);
    if (!size) return writeJSON(w, json{{"exists", false}});
    writeJSON(w, json{{"exists", true}, {"filename", FileName(archive)}, {"path", archive}, {"size", *size}});
}

void DeleteOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const int64_t id = looseID(req);
    const std::string archive = archivePath(h, id);
    if (archive.empty()) return w.error(404, "no archive found");
    // The file goes first: if that fails, the setting stays and the archive can still be found,
    // whereas the other order could leave a file that no setting names.
    if (Status removed = platform::RemoveFile(archive); !removed) {
        return w.error(500, "delete failed: " + removed.error().message);
    }
    if (Status deleted = db::deleteSettings(*h.db, {conversion::ArchiveKey(id)}); !deleted) {
        return internalError(w, "DeleteOriginalArchive", deleted.error());
    }
    LOGF("Original archive deleted for media %lld", static_cast<long long>(id));
    replyStatus(w, "ok");
}

void RestoreOriginal(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const int64_t id = looseID(req);
    const std::string archive = archivePath(h, id);
    if (archive.empty()) return w.error(404, "no archive found");
    if (!platform::PathExists(archive)) return w.error(404, "archive file missing");
    auto current = library::GetStoredFile(*h.db, id);
    if (!current || !*current || !(*current)->Path || (*current)->Path->empty()) return w.error(404, "not found");

    // Held until the handler returns, so the file swap and the database update are covered by one
    // lock.
    mediafile::MediaLock mediaLock(*h.shared.fileChanges.locks, id);
    const std::string stored = *(*current)->Path;
    // The restored file goes where the converted one is, under the media
    // roots only, and replaces only the file that was checked there.
    auto converted = h.openMediaFile(stored, pathutil::Missing::Allow);
    if (!converted) return w.error(404, "not found");
    auto restored = mediafile::RestoreArchived(archive, *converted);
    if (!restored) {
        // True means that the reply has already been written.
        if (replyFileChanged(w, restored.error())) return;
        return w.error(500, "restore failed: " + restored.error().message);
    }
    const int64_t size = static_cast<int64_t>(restored->info().st_size);
    // Probes through the open descriptor, so the values describe the file just restored even if
    // its path were replaced meanwhile. A failed probe does not undo the restore; the row then
    // gets the values of a default ProbeResult.
    auto probe = scanner::ProbeOpenFile(restored->fd());
    const scanner::ProbeResult probed = probe ? *probe : scanner::ProbeResult{};
    const std::optional<std::string> hash = conversion::NewBaseline(*h.db, id, restored->descriptorPath());
    Status recorded = h.writer.WriteTx([&](db::Connection& c) -> Status {
        const library::ReplacedFile file{conversion::StoredPathFor(stored, restored->name()),
                                         probed.CodecVideo,
                                         probed.CodecAudio,
                                         probed.Container,
                                         size,
                                         hash};
        if (Status updated = library::RecordReplacedFile(c, id, file); !updated) return updated;
        // Reached only when the row was updated; forgetting the archive in the same transaction
        // keeps the row and the setting in step.
        return db::deleteSetting(c, conversion::ArchiveKey(id));
    });
    if (!recorded) return internalError(w, "RestoreOriginal/update", recorded.error());
    LOGF("Original restored for media %lld", static_cast<long long>(id));
    replyStatus(w, "ok");
}

}  // namespace mavlet::api
