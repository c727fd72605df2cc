#include "backup/backup.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applog/applog.h"
#include "db/backup_files.h"
#include "db/writer.h"
#include "platform/crash_point.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/utc_text.h"

namespace mavlet::backup {
namespace {

Status syncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open " + path + ": " + errnoText(errno), errno);
    Status st = ::fsync(fd) == 0 ? OkStatus() : Status(Error("sync " + path + ": " + errnoText(errno), errno));
    ::close(fd);
    return st;
}

// Clean-up after a failed snapshot, whose failure is reported.
void removeSnapshot(const std::string& path) {
    (void)platform::RemoveFile(path);
    (void)platform::RemoveFile(path + "-journal");
}

struct RowOfFile {
    int64_t id = 0;
    std::optional<int64_t> size;
    std::optional<std::string> createdAt;
    bool isAuto = false;
};

}  // namespace

Result<std::unique_ptr<db::Connection>> OpenReadOnly(const std::string& path) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close_v2(handle);
        return Error(msg, rc);
    }
    sqlite3_busy_timeout(handle, 5000);
    return std::make_unique<db::Connection>(handle);
}

namespace {

std::tm localTm(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

// "2026-05-01_14-30", the minute of a backup's name.
std::string minuteOf(const std::tm& tm) {
    char minute[64];
    std::strftime(minute, sizeof minute, "%Y-%m-%d_%H-%M", &tm);
    return minute;
}

std::string nameOf(const db::BackupStamp& stamp) {
    std::string name = "mavlet_" + stamp.minute;
    if (stamp.second >= 0) name += strprintf("-%02lld", static_cast<long long>(stamp.second));
    if (stamp.counter > 1) name += strprintf("_%lld", static_cast<long long>(stamp.counter));
    return name + ".db";
}

}  // namespace

std::string FileName(std::time_t when) { return FileName(when, 0); }

std::string FileName(std::time_t when, int attempt) {
    const std::tm tm = localTm(when);
    db::BackupStamp stamp{minuteOf(tm)};
    if (attempt > 0) stamp.second = tm.tm_sec;
    if (attempt > 1) stamp.counter = attempt;
    return nameOf(stamp);
}

namespace {

// An empty file of mode 0600 that only this call created.
Status createPrivateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) return Error("backup file already exists: " + path, err);
        return Error("create " + path + ": " + errnoText(err), err);
    }
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    const int err = errno;
    ::close(fd);
    if (!modeSet) {
        (void)platform::RemoveFile(path);  // clean-up; the chmod failure is returned
        return Error("chmod " + path + ": " + errnoText(err), err);
    }
    return OkStatus();
}

}  // namespace

Result<std::string> Reserve(const std::string& backupDir, std::time_t when) {
    if (Status st = platform::MakeDirs(backupDir, 0700); !st) return st.error();
    const std::string path = backupDir + "/" + FileName(when);
    if (Status st = createPrivateFile(path); !st) return st.error();
    return path;
}

namespace {

// The name for a backup of `when` that sorts after every backup of its
// minute in the folder (entries of any kind under a backup's name count): a
// name that retention freed is never taken again, where it would sort before
// the newer backups of its minute.
std::string nextName(const std::string& backupDir, std::time_t when) {
    const std::tm tm = localTm(when);
    const std::string minute = minuteOf(tm);
    std::optional<db::BackupStamp> latest;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(backupDir, ec)) {
        auto stamp = db::BackupStampOf(entry.path().filename().string());
        if (stamp && stamp->minute == minute && (!latest || *stamp > *latest)) latest = std::move(stamp);
    }
    db::BackupStamp next{minute};
    if (latest && latest->second < tm.tm_sec) {
        next.second = tm.tm_sec;
    } else if (latest) {
        next.second = latest->second;
        next.counter = latest->counter + 1;
    }
    return nameOf(next);
}

}  // namespace

Result<std::string> ReserveUnused(const std::string& backupDir, std::time_t when) {
    if (Status st = platform::MakeDirs(backupDir, 0700); !st) return st.error();
    // A name is taken between the look and the creation only by a writer
    // beside this process; the next look sees it.
    constexpr int kAttempts = 100;
    Status taken;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string path = backupDir + "/" + nextName(backupDir, when);
        taken = createPrivateFile(path);
        if (taken) return path;
        if (taken.error().code != EEXIST) return taken.error();
    }
    return taken.error();
}

namespace {

// Written under a temporary name and renamed over the target once flushed: a
// kill half-way leaves no partial copy under a backup's name. On failure the
// temporary is removed, the target left as it is.
Status snapshotOver(db::Database& database, const std::string& target) {
    const std::string temp = platform::TempNameBeside(target);
    Status st = createPrivateFile(temp);
    if (st) {
        st = db::VacuumInto(database, temp);
        if (st) st = syncFile(temp);
    }
    if (st) {
        platform::CrashPoint("backup:written");
        st = platform::RenameReplace(temp, target);
    }
    if (!st) removeSnapshot(temp);
    return st;
}

}  // namespace

Status Snapshot(db::Database& database, const std::string& reservedPath) {
    if (FileSize(reservedPath) != 0) {
        removeSnapshot(reservedPath);
        return Error("reserved backup file is no longer empty: " + reservedPath, EEXIST);
    }
    Status st = snapshotOver(database, reservedPath);
    if (!st) removeSnapshot(reservedPath);
    return st;
}

std::unique_lock<std::mutex> TakeTurn() {
    // Never destroyed: a backup left going at exit may still hold it.
    static auto* turn = new std::mutex;
    return std::unique_lock(*turn);
}

int64_t RemoveLeftovers(const std::string& backupDir, std::chrono::system_clock::time_point before) {
    int64_t removed = platform::RemoveOwnTemporaries(backupDir, before);
    for (const auto& path : db::BackupsNewestFirst(backupDir)) {
        // The backups write only names with a stamp; a file of another name was put there by hand.
        if (!db::BackupStampOf(platform::FileName(path))) continue;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (std::chrono::system_clock::from_time_t(info.st_mtime) >= before) continue;
        // A reservation whose snapshot never ran, or a copy that an earlier
        // version wrote in place and a kill cut (its journal still beside it).
        if (info.st_size == 0 || platform::PathExists(path + "-journal")) {
            removeSnapshot(path);
            ++removed;
        }
    }
    return removed;
}

Result<std::string> IntegrityOf(const std::string& path) {
    auto conn = OpenReadOnly(path);
    if (!conn) return conn.error();
    auto text = (*conn)->QueryText("PRAGMA integrity_check");
    if (!text) return text.error();
    return text->value_or("");
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

Result<int64_t> SchemaObjects(db::Connection& conn) {
    auto n = conn.QueryInt("SELECT COUNT(*) FROM sqlite_master");
    if (!n) return n.error();
    return n->value_or(0);
}

Result<int64_t> MediaCount(const std::string& path) {
    auto conn = OpenReadOnly(path);
    if (!conn) return conn.error();
    auto n = (*conn)->QueryInt("SELECT COUNT(*) FROM media");
    if (!n) return n.error();
    return n->value_or(0);
}

// An empty file opens as a sound database without a single table, and a copy
// of it would replace the whole library with nothing.
Status CheckRestorable(const std::string& path) {
    if (FileSize(path) == 0) return Error("empty file");
    auto integrity = IntegrityOf(path);
    if (!integrity) return integrity.error();
    if (*integrity != "ok") return Error(*integrity);
    auto conn = OpenReadOnly(path);
    if (!conn) return conn.error();
    auto objects = SchemaObjects(**conn);
    if (!objects) return objects.error();
    if (*objects == 0) return Error("no schema");
    return OkStatus();
}

Status Record(db::Database& database, const std::string& path, int64_t size, bool isAuto) {
    auto r = database.Writer().Exec("INSERT INTO backups (file_path, file_size, is_auto) VALUES (?, ?, ?)", path, size,
                                    isAuto ? 1 : 0);
    return r ? OkStatus() : Status(r.error());
}

namespace {

// A file that cannot be read as a database holds nothing to keep.
bool holdsMedia(const std::string& path) {
    auto n = MediaCount(path);
    return n && *n > 0;
}

}  // namespace

int Rotate(db::Database& database, const std::string& backupDir, int64_t retain, const std::string& made) {
    if (retain < 1) retain = 10;
    // A copy put there by hand under a name of its own is the user's to remove.
    std::vector<std::string> files;
    for (auto& path : db::BackupsNewestFirst(backupDir)) {
        if (db::BackupStampOf(platform::FileName(path))) files.push_back(std::move(path));
    }
    int64_t slots = retain;
    for (const auto& path : files) {
        if (path == made) --slots;
    }
    // A copy of a library that lost its media (a database that came back
    // empty) must not push out the backups that still hold them.
    const bool madeHoldsMedia = holdsMedia(made);
    int deleted = 0, keptForMedia = 0;
    for (const auto& path : files) {
        if (path == made) continue;
        if (slots > 0) {
            --slots;
            continue;
        }
        if (!madeHoldsMedia && holdsMedia(path)) {
            ++keptForMedia;
            continue;
        }
        if (Status st = platform::RemoveFile(path); !st) continue;
        if (auto row = database.Writer().Exec("DELETE FROM backups WHERE file_path = ?", path); !row)
            LOGF("Backup rotation: row of %s not removed: %s", path.c_str(), row.error().message.c_str());
        ++deleted;
    }
    if (keptForMedia > 0) {
        applog::Warnf("backup",
                      "backup rotation keeps %d older backup(s) beyond the retention: they hold media and the new "
                      "backup %s holds none",
                      keptForMedia, made.c_str());
    }
    return deleted;
}

void RunAutoBackup(db::Database& database, const std::string& backupDir, int64_t retain, std::time_t now) {
    auto turn = TakeTurn();
    // A start in the minute of another backup (a manual one just before)
    // takes a name of its own, as a manual backup does.
    auto reserved = ReserveUnused(backupDir, now);
    if (!reserved) {
        LOGF("Auto-backup failed: %s", reserved.error().message.c_str());
        return;
    }
    const std::string path = *reserved;
    if (Status st = Snapshot(database, path); !st) {
        LOGF("Auto-backup failed: %s", st.error().message.c_str());
        return;
    }
    {
        auto conn = OpenReadOnly(path);
        if (!conn) {
            LOGF("Auto-backup validation failed (open): %s", conn.error().message.c_str());
            removeSnapshot(path);
            return;
        }
        auto text = (*conn)->QueryText("PRAGMA integrity_check");
        const std::string first = text ? text->value_or("") : "";
        if (!text || first != "ok") {
            conn->reset();
            applog::Warnf("backup", "auto-backup corrupt (integrity_check=%s), deleting", quoteText(first).c_str());
            removeSnapshot(path);
            return;
        }
    }
    if (Status st = Record(database, path, FileSize(path), true); !st) {
        LOGF("Auto-backup record failed: %s", st.error().message.c_str());
    }
    applog::Infof("backup", "auto-backup created and verified");
    Rotate(database, backupDir, retain, path);
}

Result<std::vector<Entry>> List(db::Database& database, const std::string& backupDir) {
    // The newest row of a path wins (a name can come back after its file went).
    std::map<std::string, RowOfFile> rows;
    Status st = database.Query(
        "SELECT id, file_path, file_size, created_at, is_auto FROM backups ORDER BY id", [&](const db::Row& r) {
            rows[r.text(1)] = RowOfFile{r.int64(0), r.optInt64(2), r.optText(3), r.optInt64(4).value_or(0) == 1};
        });
    if (!st) return st.error();

    std::vector<Entry> out;
    for (const auto& path : db::BackupsNewestFirst(backupDir)) {
        // Not followed: the listing shows no size of a link's target.
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        Entry e;
        e.filePath = path;
        e.fileSize = static_cast<int64_t>(info.st_size);
        e.createdAt = platform::UTCText(info.st_mtime);
        if (auto row = rows.find(path); row != rows.end()) {
            e.id = row->second.id;
            if (row->second.size) e.fileSize = *row->second.size;
            if (row->second.createdAt) e.createdAt = *row->second.createdAt;
            e.isAuto = row->second.isAuto;
        }
        out.push_back(std::move(e));
    }
    return out;
}

Verification VerifyNewest(const std::string& backupDir) {
    Verification v;
    const auto files = db::BackupsNewestFirst(backupDir);
    if (files.empty()) return v;
    v.found = true;
    v.path = files.front();
    // Read by lstat: a link put there since the listing is not followed for its size.
    struct stat info;
    if (::lstat(v.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        v.openError = "not a regular file";
        return v;
    }
    auto conn = OpenReadOnly(v.path);
    if (!conn) {
        v.openError = conn.error().message;
        return v;
    }
    auto count = [&](const char* sql) {
        auto n = (*conn)->QueryInt(sql);
        return n ? n->value_or(0) : 0;
    };
    auto text = (*conn)->QueryText("PRAGMA integrity_check");
    v.integrity = text ? text->value_or("") : "";
    v.mediaCount = count("SELECT COUNT(*) FROM media");
    v.tagsCount = count("SELECT COUNT(*) FROM tags");
    v.personsCount = count("SELECT COUNT(*) FROM persons");
    v.fileSize = static_cast<int64_t>(info.st_size);
    return v;
}

}  // namespace mavlet::backup
