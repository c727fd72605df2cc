#include "app/bootstrap.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>

#include "applog/applog.h"
#include "backup/backup.h"
#include "db/backup_files.h"
#include "db/legacy_names.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::app {
namespace fs = std::filesystem;

namespace {

const char* const kDBSuffixes[] = {"", "-wal", "-shm"};

// Moves a database with its -wal/-shm companions to another base name as one set.
Status moveDatabaseSet(const std::string& from, const std::string& to) {
    for (const char* suffix : kDBSuffixes) {
        const std::string src = from + suffix;
        if (!platform::PathExists(src)) continue;
        if (Status st = platform::RenameReplace(src, to + suffix); !st) return st;
    }
    return OkStatus();
}

// The database set moved aside goes back to its name; when it cannot, the
// user must know where it is.
void putBack(const std::string& aside, const std::string& live) {
    if (Status st = moveDatabaseSet(aside, live); !st)
        LOGF("CRITICAL: the database stays at %s, move it back to %s by hand: %s", aside.c_str(), live.c_str(),
             st.error().message.c_str());
}

// Clears the way for a set moved here; a file that stays is replaced by that move.
void removeDatabaseSet(const std::string& base) {
    for (const char* suffix : kDBSuffixes) (void)platform::RemoveFile(base + suffix);
}

// A file so damaged that SQLite cannot even read its header counts as a failed
// integrity check, so the automatic restore gets its chance.
bool isDamagedFileError(const Error& err) {
    const int primary = err.code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The quick check reads every page once. Mapped, those reads cost no system
// call and no copy into the page cache of the connection; the map is set back
// to the tuned size afterwards, so no connection keeps the larger one.
Result<std::optional<std::string>> quickCheck(db::Database& database, const config::DBTuning& tuning) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    const int64_t fileSize = backup::FileSize(database.path());
    // The map sizes are tuning only: the check reads the same pages either way.
    if (fileSize > tuning.Mmap() * 1048576) {
        (void)(*lease)->ExecScript(strprintf("PRAGMA mmap_size=%lld", static_cast<long long>(fileSize)));
    }
    auto first = (*lease)->QueryText("PRAGMA quick_check");
    (void)(*lease)->ExecScript(strprintf("PRAGMA mmap_size=%lld", static_cast<long long>(tuning.Mmap() * 1048576)));
    return first;
}

// What a read-only look at the database file found, before anything of this
// start writes to it.
struct FileLook {
    enum class Kind {
        Missing,   // no file: a new library
        Sound,     // holds a schema and passed the quick check (or its check was deferred)
        NoSchema,  // empty, or a database without a single table
        Damaged,   // not readable as a database, or the quick check failed
    };
    Kind kind = Kind::Sound;
    std::string detail;  // what SQLite said about the damage
};

FileLook damaged(std::string detail) {
    LOGF("WARNING: Database integrity check failed: %s", detail.c_str());
    return {FileLook::Kind::Damaged, std::move(detail)};
}

// The quick check on the read-only look. A check that cannot run counts the
// file as sound, unless SQLite could not read it as a database at all.
FileLook quickCheckLook(db::Connection& conn, const std::string& path, const config::DBTuning& tuning) {
    // See quickCheck: the map only spares the reads their copies.
    const int64_t mapBytes = std::max<int64_t>(backup::FileSize(path), tuning.Mmap() * 1048576);
    (void)conn.ExecScript(
        strprintf("PRAGMA mmap_size=%lld", static_cast<long long>(mapBytes)));  // slower without, not wrong
    auto check = conn.QueryText("PRAGMA quick_check");
    if (!check) {
        if (isDamagedFileError(check.error())) return damaged(check.error().message);
        LOGF("WARNING: integrity check query failed: %s", check.error().message.c_str());
        return {};
    }
    if (std::string first = check->value_or(""); !first.empty() && first != "ok") return damaged(first);
    return {};
}

// Opened read-only, the file is read and never written, so a damaged one
// stays as it was whatever follows.
FileLook lookAtDatabase(const config::Config& cfg, bool runQuickCheck) {
    const std::string path = cfg.DBPath();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {FileLook::Kind::Missing, ""};
    auto conn = backup::OpenReadOnly(path);
    if (!conn) {
        if (isDamagedFileError(conn.error())) return damaged(conn.error().message);
        // The tuned open below reports what keeps it from the file.
        LOGF("WARNING: integrity check query failed: %s", conn.error().message.c_str());
        return {};
    }
    auto objects = backup::SchemaObjects(**conn);
    if (!objects) {
        if (isDamagedFileError(objects.error())) return damaged(objects.error().message);
        LOGF("WARNING: integrity check query failed: %s", objects.error().message.c_str());
        return {};
    }
    if (*objects == 0) return {FileLook::Kind::NoSchema, st.st_size == 0 ? "empty file" : "no schema"};
    return runQuickCheck ? quickCheckLook(**conn, path, cfg.DB) : FileLook{};
}

// The identity of the database file as the last clean stop left it. A file
// changed since (restored, copied over, written by another program, or left
// by a crash with a write-ahead log) no longer matches.
std::optional<std::string> fileIdentity(const std::string& dbPath) {
    struct stat st {};
    if (::stat(dbPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    struct stat wal {};
    if (::stat((dbPath + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return std::nullopt;
    return strprintf("%lld %lld.%09ld %llu %llu\n", static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev));
}

std::string cleanCloseStampPath(const config::Config& cfg) { return cfg.DBPath() + ".closed-cleanly"; }

// Taken (and removed, so that a crash of this run counts as unclean) before
// the database opens: true when the file is still the one the last clean stop
// left behind.
bool takeCleanCloseStamp(const config::Config& cfg) {
    const std::string stamp = cleanCloseStampPath(cfg);
    if (!platform::PathExists(stamp)) return false;
    auto recorded = platform::ReadFile(stamp);
    // A stamp that stays matches no more once this run writes the file.
    (void)platform::RemoveFile(stamp);
    const auto current = fileIdentity(cfg.DBPath());
    return recorded && current && *recorded == *current;
}

}  // namespace

bool runDeferredIntegrityCheck(db::Database& database, const config::Config& cfg) {
    auto check = quickCheck(database, cfg.DB);
    if (!check) {
        LOGF("WARNING: integrity check query failed: %s", check.error().message.c_str());
        return false;
    }
    if (std::string first = check->value_or(""); !first.empty() && first != "ok") {
        LOGF("WARNING: Database integrity check failed: %s; the automatic restore runs at the next start",
             first.c_str());
        return false;
    }
    return true;
}

void recordCleanClose(const config::Config& cfg) {
    const auto identity = fileIdentity(cfg.DBPath());
    if (!identity) return;
    if (Status st = platform::WriteFileAtomic(cleanCloseStampPath(cfg), *identity, 0600); !st) {
        LOGF("WARNING: could not record the clean stop: %s", st.error().message.c_str());
    }
}

Result<std::string> integrityOfFile(const std::string& path) { return backup::IntegrityOf(path); }

Status copyDBFile(const std::string& src, const std::string& dst) { return platform::CopyFile(src, dst); }

void applyPendingRestore(const std::string& dataDir) {
    const std::string staged = dataDir + "/restore_pending.db";
    if (!platform::PathExists(staged)) return;
    const std::string live = dataDir + "/mavlet.db";

    auto check = integrityOfFile(staged);
    if (!check || *check != "ok") {
        LOGF("WARNING: staged restore %s failed its integrity check (%s); keeping the current database", staged.c_str(),
             check ? check->c_str() : check.error().message.c_str());
        return;
    }
    // The replaced database stays beside as a set, so the restore can be undone by hand.
    const std::string aside = live + ".before-restore";
    removeDatabaseSet(aside);
    if (Status st = moveDatabaseSet(live, aside); !st) {
        LOGF("WARNING: staged restore not applied, could not move the current database aside: %s",
             st.error().message.c_str());
        putBack(aside, live);
        return;
    }
    if (Status st = platform::RenameReplace(staged, live); !st) {
        LOGF("WARNING: staged restore not applied: %s", st.error().message.c_str());
        putBack(aside, live);
        return;
    }
    LOGF("Staged database restore applied");
}

void runAutoBackup(db::Database& database, const config::Config& cfg) {
    backup::RunAutoBackup(database, cfg.BackupDir(), cfg.Concurrent.BackupMax(), std::time(nullptr));
}

std::jthread startAutoBackup(db::DB database, std::shared_ptr<const config::Config> cfg) {
    return std::jthread([database = std::move(database), cfg = std::move(cfg)] { runAutoBackup(*database, *cfg); });
}

namespace {

// The one line that stops a start on a damaged database nothing can replace.
Error unrecoverable(const config::Config& cfg, const std::string& detail, size_t backups) {
    std::string cause = detail;
    std::replace(cause.begin(), cause.end(), '\n', ' ');
    if (cause.size() > 200) cause = cause.substr(0, 200) + "...";
    const std::string none =
        backups == 0 ? "no backup exists"
                     : strprintf("none of the %zu backups in %s passes its check", backups, cfg.BackupDir().c_str());
    return Error(
        strprintf("database error: %s is damaged (%s) and %s to restore it from; the file was left as it "
                  "is: move it aside (for example to %s.corrupt) and start again to begin with an empty "
                  "library",
                  cfg.DBPath().c_str(), cause.c_str(), none.c_str(), cfg.DBPath().c_str()));
}

}  // namespace

Result<db::DB> tryAutoRestore(const config::Config& cfg, const std::string& damage) {
    const auto backups = db::BackupsNewestFirst(cfg.BackupDir());
    std::string chosen;
    for (const auto& path : backups) {
        if (Status st = backup::CheckRestorable(path); !st) {
            LOGF("WARNING: backup %s failed its integrity check (%s), trying an older one", path.c_str(),
                 st.error().message.c_str());
            continue;
        }
        chosen = path;
        break;
    }
    if (chosen.empty()) return unrecoverable(cfg, damage, backups.size());
    applog::Infof("backup", "attempting auto-restore from latest backup");

    // A stale write-ahead log would be replayed onto the restored copy, so the
    // damaged file goes aside together with its companions.
    const std::string live = cfg.DBPath();
    removeDatabaseSet(live + ".corrupt");
    if (Status st = moveDatabaseSet(live, live + ".corrupt"); !st) {
        LOGF("WARNING: could not rename corrupt DB: %s", st.error().message.c_str());
        removeDatabaseSet(live);
    }
    if (Status st = copyDBFile(chosen, live); !st) {
        return st.error().wrap("backup restore copy failed");
    }
    auto reopened = db::OpenTuned(cfg.DataDir, config::DBTuning{});
    if (!reopened) return reopened.error().wrap("Database restore failed");
    LOGF("Database restored from backup successfully");
    return reopened;
}

namespace {

Result<db::DB> migrated(db::DB handle) {
    if (Status st = db::Migrate(*handle); !st) {
        handle->Close();
        return st.error().wrap("migration error");
    }
    LOGF("Database ready");
    return handle;
}

}  // namespace

namespace {

// The temporaries and partial backups an interrupted run left in the data
// directory and the backups folder.
void removeLeftoverTemporaries(const config::Config& cfg) {
    // Nothing of this run writes yet: every temporary there is a leftover.
    const auto now = std::chrono::system_clock::now();
    const int64_t removed =
        platform::RemoveOwnTemporaries(cfg.DataDir, now) + backup::RemoveLeftovers(cfg.BackupDir(), now);
    if (removed > 0) LOGF("Removed %lld leftover file(s) of interrupted writes", static_cast<long long>(removed));
}

}  // namespace

namespace {

// Whether the look found a file the newest backup must replace. A file
// without a schema is a new library only while no backup says otherwise.
bool needsRestore(const FileLook& look, const config::Config& cfg) {
    if (look.kind == FileLook::Kind::Damaged) return true;
    if (look.kind != FileLook::Kind::NoSchema || db::BackupsNewestFirst(cfg.BackupDir()).empty()) return false;
    LOGF("WARNING: Database %s holds no schema while backups exist: it is treated as damaged", cfg.DBPath().c_str());
    return true;
}

}  // namespace

Result<db::DB> openDatabase(const config::Config& cfg, StartupCheck* startupCheck) {
    removeLeftoverTemporaries(cfg);
    if (Status st = cfg.MigrateLegacyDB(); !st) {
        LOGF("WARNING: legacy DB migration failed: %s", st.error().message.c_str());
    }
    db::RenameLegacyFiles(cfg.DataDir);
    applyPendingRestore(cfg.DataDir);

    // A file untouched since a clean stop had its last writes checkpointed by
    // this program; its quick check then runs beside requests (the caller's
    // job), and damage it finds is restored at the next start. Otherwise the
    // quick check finds the page-level damage the automatic restore is for in
    // a fraction of the full check's time (which compares every index with
    // its table: seconds at a million rows, before the server answers).
    // Backups and the health report keep the full check.
    const bool deferCheck = takeCleanCloseStamp(cfg) && startupCheck;
    const FileLook look = lookAtDatabase(cfg, !deferCheck);
    if (needsRestore(look, cfg)) {
        auto restored = tryAutoRestore(cfg, look.detail);
        if (!restored) return restored.error();
        return migrated(*restored);
    }

    auto database = db::OpenTuned(cfg.DataDir, cfg.DB);
    if (!database) return database.error().wrap("database error");
    if (deferCheck) {
        startupCheck->deferred = true;
        LOGF("Database closed cleanly at the last stop; its quick check runs in the background");
    }
    return migrated(*database);
}

}  // namespace mavlet::app
