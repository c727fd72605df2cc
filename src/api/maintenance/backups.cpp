#include "api/maintenance/backups.h"

#include <ctime>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "backup/backup.h"

namespace mavlet::api {

void ListBackups(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto entries = backup::List(*h.db, h.cfg->BackupDir());
    if (!entries) return w.error(500, entries.error().message);
    ordered_json out = ordered_json::array();
    for (const auto& e : *entries) {
        ordered_json item;
        item["id"] = e.id;
        item["file_path"] = e.filePath;
        item["file_size"] = e.fileSize;
        item["created_at"] = e.createdAt;
        item["is_auto"] = e.isAuto;
        out.push_back(std::move(item));
    }
    writeJSON(w, out);
}

// A backup made in the minute of another (the start's automatic one, an
// earlier manual one) takes a name of its own: the earlier copy may be the
// restore point from before the day's changes.
void CreateBackup(Handler& h, http::Request&, http::ResponseWriter& w) {
    const std::string dir = h.cfg->BackupDir();
    auto turn = backup::TakeTurn();
    auto path = backup::ReserveUnused(dir, std::time(nullptr));
    if (!path) return internalError(w, "CreateBackup/create", path.error());
    if (Status st = backup::Snapshot(*h.db, *path); !st) return internalError(w, "CreateBackup/copy", st.error());
    const int64_t size = backup::FileSize(*path);
    // The file is the backup, whole and in place, and the listing shows it
    // without its row as well: a row that could not be written is logged,
    // and the reply still reports the backup that was made.
    if (Status recorded = backup::Record(*h.db, *path, size, false); !recorded)
        LOGF("CreateBackup/record: %s", recorded.error().message.c_str());
    // Retention logs what it could not remove; the backup just made stands either way.
    backup::Rotate(*h.db, dir, backup::kManualRetain, *path);
    writeJSON(w, {{"path", *path}, {"size", size}});
}

void RestoreBackup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string requested;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("backup_path", requested); })) return;
    using backup::RestoreFault;
    const auto outcome = backup::StageRestore(h.cfg->DataDir, h.cfg->BackupDir(), requested);
    switch (outcome.fault) {
        case RestoreFault::None:
            return writeJSON(w, {{"status", "restored"}, {"message", "Restart app to apply"}});
        case RestoreFault::InvalidPath:
            return w.error(400, "invalid path");
        case RestoreFault::Outside:
            return w.error(403, "backup path outside allowed directory");
        case RestoreFault::NotFound:
            return w.error(404, "backup file not found");
        case RestoreFault::Unreadable:
            return w.error(500, outcome.detail);
        case RestoreFault::CopyFailed:
            return w.error(500, "restore copy failed: " + outcome.detail);
        case RestoreFault::Unsound:
            return w.error(400, "backup failed its integrity check: " + outcome.detail);
    }
}

void VerifyBackup(Handler& h, http::Request&, http::ResponseWriter& w) {
    const auto v = backup::VerifyNewest(h.cfg->BackupDir());
    ordered_json out;
    if (!v.found) {
        out["status"] = "error";
        out["message"] = "no backups found";
        return writeJSON(w, out);
    }
    if (!v.openError.empty()) {
        out["status"] = "error";
        out["message"] = "cannot open backup: " + v.openError;
        out["file"] = v.path;
        return writeJSON(w, out);
    }
    out["status"] = v.integrity == "ok" ? "ok" : "error";
    out["file"] = v.path.substr(v.path.rfind('/') + 1);
    out["file_size"] = v.fileSize;
    out["integrity_check"] = v.integrity;
    out["media_count"] = v.mediaCount;
    out["tags_count"] = v.tagsCount;
    out["persons_count"] = v.personsCount;
    writeJSON(w, out);
}

}  // namespace mavlet::api
