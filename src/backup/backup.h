// Copies of the live database in the backups folder: snapshots under a name
// reserved first (the minute's name, or one that sorts after every backup
// of that minute), retention by the date in the name, the listing, the check
// of the newest copy and the staging of a restore for the next start. No
// backup ever replaces another file.
//
//   auto turn = backup::TakeTurn();                              // one backup at a time
//   auto path = backup::ReserveUnused(dir, std::time(nullptr));  // a name of its own
//   if (path) st = backup::Snapshot(*database, *path);          // removes its own file on failure
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::backup {

// Files kept by the retention after a manual backup, whatever the configuration says.
constexpr int64_t kManualRetain = 10;

// "mavlet_<local year-month-day>_<hours-minutes>.db" for the given moment.
std::string FileName(std::time_t when);

// The name forms of a backup of `when`: 0 the minute's name, 1 with the
// seconds ("mavlet_2026-12-17_19-46-07.db"), n > 1 with a counter after them
// ("mavlet_2026-12-17_19-46-07_2.db").
std::string FileName(std::time_t when, int attempt);

// Creates the backups folder (0700) when missing and reserves the backup name
// of `when` as an empty file of mode 0600, never touching an existing one
// (the error then carries EEXIST). Returns the full path.
Result<std::string> Reserve(const std::string& backupDir, std::time_t when);

// As Reserve, with a name of `when` that sorts after every backup of its
// minute in the folder: the minute's name when the minute has none yet, else
// the seconds, else the next counter of the latest one. A backup made in the
// minute (or second) of another gets a name of its own, and a name that
// retention freed is never taken again, where it would sort as the oldest.
Result<std::string> ReserveUnused(const std::string& backupDir, std::time_t when);

// Writes a consistent, compacted snapshot of the live database under a
// temporary name, flushes it and renames it over the file that Reserve made.
// On failure both are removed, so no partial copy ever counts as a backup.
Status Snapshot(db::Database& database, const std::string& reservedPath);

// The backups of this process take turns (the automatic one of the start and
// the manual ones), so one is written and recorded before the next chooses
// its name. The turn lasts as long as the returned lock.
std::unique_lock<std::mutex> TakeTurn();

// Removes what interrupted backups left in the folder: temporaries of the
// snapshot, reservations that stayed empty and partial copies with their
// journal, all written before `before` (the process start), under the names
// backups are written with. Returns the backups removed.
int64_t RemoveLeftovers(const std::string& backupDir, std::chrono::system_clock::time_point before);

// A database file opened on its own, read-only (not through the pool).
Result<std::unique_ptr<db::Connection>> OpenReadOnly(const std::string& path);

// The first row of PRAGMA integrity_check of a database file opened on its
// own, read-only. An error when the file cannot be opened or read as one.
Result<std::string> IntegrityOf(const std::string& path);

// Size in bytes, 0 when it cannot be read.
int64_t FileSize(const std::string& path);

// The tables, indexes, views and triggers of a database.
Result<int64_t> SchemaObjects(db::Connection& conn);

// The media rows of a database file opened on its own, read-only.
Result<int64_t> MediaCount(const std::string& path);

// Whether a database file can stand in for the library: not empty, sound by
// the integrity check and holding a schema. The error says why not.
Status CheckRestorable(const std::string& path);

// Records a made backup in the backups table.
Status Record(db::Database& database, const std::string& path, int64_t size, bool isAuto);

// Keeps the newest `retain` backup files (both name patterns together, by the
// date in the name) and deletes the others with their rows. A file whose name
// carries no date (a copy put there by hand) is neither counted nor deleted. The file `made` is
// never deleted and counts as one of those kept, even when files dated later
// lie beside it. A `retain` below 1 counts as 10. While `made` holds no media,
// no file that holds media is deleted (a log line says how many stay). Returns
// the files deleted; failures to delete are skipped.
int Rotate(db::Database& database, const std::string& backupDir, int64_t retain, const std::string& made);

// The automatic backup of the start: reserve, snapshot, verify, record, keep
// `retain` files. Reports only through the logs.
void RunAutoBackup(db::Database& database, const std::string& backupDir, int64_t retain, std::time_t now);

// One backup as the listing shows it.
struct Entry {
    int64_t id = 0;  // 0 for a file this database has no row of
    std::string filePath;
    int64_t fileSize = 0;
    std::string createdAt;  // the row's time, or the file's modification time (UTC)
    bool isAuto = false;
};

// Every backup file in the folder, newest first by the date in its name
// (files whose name carries none after the others), joined to its row by the
// exact path. Files without a row (newer backups after
// a restore, copies of a former version) are listed too; rows whose file is
// gone are not.
Result<std::vector<Entry>> List(db::Database& database, const std::string& backupDir);

// The check of the newest backup file.
struct Verification {
    bool found = false;     // false: no backup file at all
    std::string path;       // full path of the file checked
    std::string openError;  // set when it could not be opened as a database
    std::string integrity;  // first row of the integrity check, "" when unread
    int64_t fileSize = 0;
    int64_t mediaCount = 0, tagsCount = 0, personsCount = 0;
};
// The newest by the date in the name; a file whose name carries none only
// when no other exists.
Verification VerifyNewest(const std::string& backupDir);

// Why a restore could not be staged.
enum class RestoreFault { None, InvalidPath, Outside, NotFound, Unreadable, CopyFailed, Unsound };
struct RestoreOutcome {
    RestoreFault fault = RestoreFault::None;
    std::string detail;  // the cause's text
};

// Stages the backup at `requested` (relative paths from the working
// directory) as restore_pending.db in the data directory for the next start.
// Both the path and the backups folder are resolved (links included) before
// the path must lie inside the folder. The copy is flushed and must pass the
// integrity check before it replaces an earlier staged restore in one rename;
// the live database is never touched.
RestoreOutcome StageRestore(const std::string& dataDir, const std::string& backupDir, const std::string& requested);

}  // namespace mavlet::backup
