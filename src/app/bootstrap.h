// Making the database usable at start: staged restore, legacy names, tuned
// open, integrity check with automatic restore, migrations.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::app {

// What the start left to do about the database's integrity.
struct StartupCheck {
    // The quick check was not run before the open returned: the file is the
    // one the last clean stop left. The caller runs runDeferredIntegrityCheck.
    bool deferred = false;
};

// Removes what interrupted writes left in the data directory and the
// backups folder, then opens, checks and migrates the database; an error is
// fatal to the start. A file that is damaged, or holds no schema while
// backups exist, is replaced by the newest sound backup before it is opened
// for writing; only a missing file starts a new library.
// Without `startupCheck` the quick check always runs before the open returns.
Result<db::DB> openDatabase(const config::Config& cfg, StartupCheck* startupCheck = nullptr);

// The quick check the start deferred. False (and a log line) when it found
// damage or could not run: the run must then not record a clean stop, so the
// next start checks before it opens and restores.
bool runDeferredIntegrityCheck(db::Database& database, const config::Config& cfg);

// After the database closed at the end of a run: records the file's identity,
// so the next start may open it without waiting for its check. Nothing is
// recorded while a write-ahead log holds writes.
void recordCleanClose(const config::Config& cfg);

// Puts a staged restore (restore_pending.db in the data directory) in place.
void applyPendingRestore(const std::string& dataDir);

// Makes, verifies and records one backup, then applies the retention of
// `backup_retain`; reports only through the logs.
void runAutoBackup(db::Database& database, const config::Config& cfg);

// The automatic backup of this start, made and verified in the background
// while the server answers; the thread ends when the backup is done.
std::jthread startAutoBackup(db::DB database, std::shared_ptr<const config::Config> cfg);

// Sets the damaged database (`damage` says what is wrong with it) aside as
// ".corrupt" and opens a copy of the newest sound backup in its place. Without
// such a backup the file stays untouched and the error is the one line that
// tells the user which file is damaged and what to do; an error also means
// the restored copy could not be opened.
Result<db::DB> tryAutoRestore(const config::Config& cfg, const std::string& damage);

// Copies a database file; the destination is removed again on failure.
Status copyDBFile(const std::string& src, const std::string& dst);

// The first row of PRAGMA integrity_check of a database file, opened on its own.
Result<std::string> integrityOfFile(const std::string& path);

}  // namespace mavlet::app
