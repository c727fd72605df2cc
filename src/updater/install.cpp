// Installation, rollback and the post-update check.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "applog/applog.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "taskprogress/background.h"
#include "updater/elf_check.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace mavlet::updater {
namespace {

using namespace std::chrono_literals;

// Each path derives from the executable's path. With the folder /opt/m and the executable
// /opt/m/mavlet, newExe is /opt/m/mavlet.new and oldExe /opt/m/mavlet.old, side by side so that a
// plain rename can swap them. Members are initialised in declaration order, so folder must stay
// declared before backupDir, and backupDir before the three backup files.
struct InstallPaths {
    std::string exe, folder, backupDir, backupExe, backupDB, backupConfig, newExe, oldExe, marker;

    explicit InstallPaths(const std::string& exePath)
        : exe(exePath),
          folder(platform::FolderOf(exePath)),
          backupDir(folder + "/update_backup"),
          backupExe(backupDir + "/mavlet.backup"),
          backupDB(backupDir + "/mavlet.db.backup"),
          backupConfig(backupDir + "/config.json.backup"),
          newExe(folder + "/mavlet.new"),
          oldExe(exePath + ".old"),
          marker(folder + "/.update_pending") {}
};

std::string trimSpace(const std::string& s) {
    // Once one other character is found, find_last_not_of finds one too, so the length cannot
    // underflow. Text of white space alone gives "".
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A file that cannot be examined counts as 0 bytes, so the minimum size test in install catches a
// missing download as well.
int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Copies into a temporary file beside the target, flushed, then renamed over
// it. The removals below clean up after the failure that is returned.
Status copyReplacing(const std::string& from, const std::string& to, mode_t mode) {
    // The target is never opened for writing: it is swapped by name. That lets CheckPostUpdate
    // replace the very executable it is running from, which Linux refuses to open for writing.
    const std::string tmp = platform::TempNameBeside(to);
    if (Status st = platform::CopyFile(from, tmp); !st) {
        (void)platform::RemoveFile(tmp);
        return st;
    }
    // The mode is set before the rename, so the target never shows up under its final name with
    // other permissions.
    if (::chmod(tmp.c_str(), mode) != 0) {
        // Saved first, because the removal may overwrite errno.
        const int err = errno;
        (void)platform::RemoveFile(tmp);
        return Error("chmod " + tmp + ": " + errnoText(err), err);
    }
    if (Status st = platform::RenameReplace(tmp, to); !st) {
        (void)platform::RemoveFile(tmp);
        return st;
    }
    return OkStatus();
}

// During an installation the new executable never ran and the database is
// open, so only the executable comes back.
void rollbackExecutable(const InstallPaths& p, const Progress& report) {
    report("Rolling back to previous version...");
    // The executable moved aside by install is the cheapest way back, a single rename. When it is
    // absent or cannot be renamed, the copy in update_backup takes over, and gets 0755 because
    // backups are kept as 0600.
    if (platform::PathExists(p.oldExe) && platform::RenameReplace(p.oldExe, p.exe).ok()) {
        report("Rollback complete. Previous version restored.");
        return;
    }
    if (Status st = copyReplacing(p.backupExe, p.exe, 0755); !st) {
        report(strprintf("CRITICAL: Rollback failed: %s — manual restore needed from update_backup/",
                         st.error().message.c_str()));
        return;
    }
    report("Rollback complete. Previous version restored.");
}

// Stages the pre-update database for the next open, which puts it in place.
Status stageDatabase(const std::string& backupDB, const std::string& dataDir) {
    const std::string staged = dataDir + "/restore_pending.db";
    return copyReplacing(backupDB, staged, 0600);
}

Status checkHash(const std::string& path, const std::string& expected) {
    auto actual = platform::SHA256File(path);
    if (!actual) return actual.error().wrap("hash verification failed");
    // Both sides are lowered, so hex digits in either case compare equal.
    if (toLower(*actual) != toLower(expected)) {
        return Error(strprintf("binary hash mismatch — expected %s, got %s (aborting to protect integrity)",
                               expected.c_str(), actual->c_str()));
    }
    return OkStatus();
}

}  // namespace

Status Updater::download(const std::string& url, const std::string& target) {
    // O_TRUNC discards what an earlier attempt left, and O_NOFOLLOW makes the open fail when the
    // target name is a symbolic link. The mode counts only for a new file and is cut by the umask,
    // so install sets 0755 again before the swap.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return Error("create " + target + ": " + errnoText(errno), errno);
    uint64_t written = 0;
    bool writeFailed = false, tooLarge = false;
    platform::HttpRequest req;
    req.url = url;
    req.useProxy = true;
    int status = 0;
    req.onHead = [&](const platform::HttpReply& head) {
        status = head.status;
        return true;
    };
    req.bodySink = [&](std::string_view chunk) {
        if (status != 200) return false;  // nothing of an error page reaches the file
        // Tested before writing, so the file never grows past the limit; a body of exactly
        // kMaxDownloadBytes still passes.
        if (written + chunk.size() > kMaxDownloadBytes) {
            tooLarge = true;
            return false;
        }
        // write may take only part of a chunk. The loop goes on from the offset reached and
        // repeats a call that a signal interrupted.
        for (size_t off = 0; off < chunk.size();) {
            const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                return false;
            }
            off += static_cast<size_t>(n);
        }
        written += chunk.size();
        return true;
    };
    auto reply = opts_.send(platform::purpose::UpdateDownload, req);
    // A flush that fails counts as a failed write, since some errors only show up at this point.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The sink's own reasons come before the reply's error, as they name the actual cause of an
    // aborted transfer. A status still at 0 means no head was seen, so that case falls through to
    // the reply's error.
    if (tooLarge) return Error(strprintf("larger than %llu bytes", static_cast<unsigned long long>(kMaxDownloadBytes)));
    if (writeFailed || !synced) return Error("write " + target + " failed");
    if (status != 0 && status != 200) return Error(strprintf("HTTP %d", status));
    if (!reply) return reply.error();
    return OkStatus();
}

Status Updater::ApplyUpdate(const UpdateInfo& info, const std::string& dataDir, const Progress& progress) {
    {
        // The lock covers only the flag, not the installation. A second caller is therefore turned
        // away at once instead of waiting for the download to end.
        std::lock_guard lock(installMu_);
        if (installing_) return Error("an update is already being installed");
        installing_ = true;
    }
    Status st = install(info, dataDir, progress);
    if (!st) {
        std::lock_guard lock(installMu_);
        installing_ = false;  // on success it stays set until the restart
    }
    return st;
}

Status Updater::install(const UpdateInfo& info, const std::string& dataDir, const Progress& report) {
    // These conditions are tested before anything is written. Check can report an update whose
    // manifest was not verified, but only one marked Signed gets past this point.
    if (info.DownloadURL.empty()) return Error("no download URL for this platform");
    if (!info.Signed) return Error("update is not cryptographically signed — refusing to install");
    if (info.SHA256.empty()) return Error("signed update has no binary hash — refusing to install");
    if (opts_.installation.exePath.empty()) return Error("cannot determine executable path: unknown");
    const InstallPaths p(opts_.installation.exePath);
    if (Status st = platform::MakeDirs(p.backupDir, 0700); !st) return st.error().wrap("create update_backup");
    ::chmod(p.backupDir.c_str(), 0700);

    report("Downloading update...");
    // Clean-up after the failure that install returns; a leftover download is
    // replaced by the next one.
    auto discardNew = [&] { (void)platform::RemoveFile(p.newExe); };
    if (Status st = download(info.DownloadURL, p.newExe); !st) {
        discardNew();
        return st.error().wrap("download failed");
    }
    // Tested before hashing, so a missing or tiny file is reported with its size and not as a hash
    // mismatch.
    if (const int64_t size = fileSize(p.newExe); size < static_cast<int64_t>(kMinDownloadBytes)) {
        discardNew();
        return Error(strprintf("downloaded file too small or missing (%lld bytes)", static_cast<long long>(size)));
    }
    // SHA256 is one of the fields under the manifest's signature, so this comparison ties the
    // downloaded bytes to that signature.
    if (Status st = checkHash(p.newExe, info.SHA256); !st) {
        discardNew();
        return st;
    }
    report("Binary hash verified");
    // Must run while p.exe is still in place, because the installed executable serves as the
    // reference.
    if (Status st = CheckSameELF(p.newExe, p.exe); !st) {
        discardNew();
        return st;
    }

    report("Creating backup...");
    // This backup is compulsory, unlike the two after it: rollbackExecutable and CheckPostUpdate
    // both fall back on it. It has to exist before the first rename.
    if (Status st = copyReplacing(p.exe, p.backupExe, 0600); !st) {
        discardNew();
        return st.error().wrap("backup binary failed");
    }
    // The snapshot is written under a temporary name and takes the backup's place only when
    // complete. A failure is logged and the update goes on.
    if (platform::PathExists(dataDir + "/mavlet.db") && opts_.snapshotDatabase) {
        const std::string tmp = platform::TempNameBeside(p.backupDB);
        Status st = opts_.snapshotDatabase(tmp);
        if (st) st = platform::RenameReplace(tmp, p.backupDB);
        if (!st) {
            (void)platform::RemoveFile(tmp);  // clean-up of the failed snapshot, logged below
            LOGF("Warning: DB backup failed: %s", st.error().message.c_str());
        } else {
            ::chmod(p.backupDB.c_str(), 0600);
        }
    }
    if (platform::PathExists(p.folder + "/config.json")) {
        // Like the database copy, a backup the update can do without.
        if (Status st = copyReplacing(p.folder + "/config.json", p.backupConfig, 0600); !st)
            LOGF("Warning: config backup failed: %s", st.error().message.c_str());
    }

    report("Installing update...");
    // A leftover from an earlier update; the rename below replaces it anyway.
    (void)platform::RemoveFile(p.oldExe);
    // Linux lets a running executable be renamed; the process keeps using the same file. Until the
    // next rename succeeds nothing exists under p.exe, so each failure from here on goes through
    // the rollback.
    if (::rename(p.exe.c_str(), p.oldExe.c_str()) != 0) {
        // Built before the rollback, whose own system calls could change errno.
        const Error err("rename " + p.exe + ": " + errnoText(errno), errno);
        rollbackExecutable(p, report);
        discardNew();
        return err.wrap("cannot rename old binary");
    }
    // The rename is tried only after chmod succeeded, so a file without execute permission is not
    // put in place.
    if (::chmod(p.newExe.c_str(), 0755) != 0 || ::rename(p.newExe.c_str(), p.exe.c_str()) != 0) {
        const Error err("install " + p.exe + ": " + errnoText(errno), errno);
        rollbackExecutable(p, report);
        discardNew();
        return err.wrap("install failed");
    }
    // Without the marker the new version runs unchecked, without a rollback.
    if (Status st = platform::WriteFileAtomic(p.marker, info.Latest, 0644); !st)
        LOGF("Warning: update marker not written, no check after the restart: %s", st.error().message.c_str());

    report("Update installed. Restarting...");
    // Only schedules the restart, so install can return success to its caller first. The marker
    // has to be written before this, since the new process looks for it when it starts.
    scheduleRestart(p.exe);
    return OkStatus();
}

// A background run: a shutdown during the delay ends it without the exec
// (the installed version starts at the next launch) and joins it.
void Updater::scheduleRestart(const std::string& exePath) {
    // Serves both a stop during the delay and a run that could not be started. The marker is left
    // alone, so the next start still checks the installed version.
    auto skipped = [this] {
        LOGF("Update: installed; the shutdown came before the restart, the next start runs it");
        std::lock_guard lock(installMu_);
        installing_ = false;
    };
    // The run can outlast its caller, so self holds a shared reference that keeps this object
    // alive for the uses of this and opts_. skipped is captured as a copy and stays usable below.
    auto restart = [this, self = shared_from_this(), exePath, skipped](std::stop_token stop) {
        if (taskprogress::WaitStopped(stop, opts_.restartDelay)) {
            skipped();
            return;
        }
        const Restarter& r = opts_.installation.restart;
        if (r.beforeExec) r.beforeExec();
        // By convention argv[0] is the program itself; the restart arguments follow it.
        std::vector<std::string> argv{exePath};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        // A successful exec replaces the process and does not return, so what follows is the
        // failure path and err holds an errno value.
        const int err = r.exec ? r.exec(exePath, argv) : ExecInPlace(exePath, argv);
        // Still here: the new executable could not start, so the previous one goes back.
        const InstallPaths p(exePath);
        if (Status st = platform::RenameReplace(p.oldExe, p.exe); !st) {
            LOGF("Update: cannot put the previous executable back: %s", st.error().message.c_str());
        }
        // A marker left behind would make the next start roll back to the
        // pre-update database: worth a line.
        if (Status st = platform::RemoveFile(p.marker); !st)
            LOGF("Update: marker %s not removed: %s", p.marker.c_str(), st.error().message.c_str());
        LOGF("Update: restart failed (%s); the previous version stays in place", errnoText(err).c_str());
        // The process lives on with the earlier version, so another installation may be tried.
        std::lock_guard lock(installMu_);
        installing_ = false;
    };
    if (!runs_.Start("update_restart", std::move(restart))) skipped();
}

// Meant for program start. The marker holds the version that install put in place; if the running
// one is older, the executable comes back from the backup, the database is staged and the process
// is replaced. Returning means nothing was pending, the version was accepted or the rollback could
// not finish its restart.
void CheckPostUpdate(const std::string& dataDir, const Installation& installation) {
    if (installation.exePath.empty()) return;
    const InstallPaths p(installation.exePath);
    auto marker = platform::ReadFile(p.marker);
    // No readable marker means an ordinary start with nothing to check.
    if (!marker) return;
    const std::string expected = trimSpace(*marker);
    // A marker that stays is checked again at the next start, with the same outcome.
    (void)platform::RemoveFile(p.marker);
    const std::string& running = installation.version;
    // With "1.5.0" in the marker, a running 1.5.0 or 1.6.0 is accepted, while 1.4.9 leads to the
    // rollback. Identical text is accepted without asking compareVersions.
    if (running == expected || compareVersions(running, expected) >= 0) {
        LOGF("Update to v%s successful (pre-update backup kept in update_backup/)", expected.c_str());
        return;
    }
    LOGF("WARNING: Expected v%s but running v%s — triggering rollback", expected.c_str(), running.c_str());
    auto log = [](const std::string& m) { LOGF("ROLLBACK: %s", m.c_str()); };
    log("Rolling back to previous version...");
    // A copy, not a rename, so the backup is still there afterwards. On failure the function
    // returns before the database is touched, so the old data is not staged for an executable that
    // was not restored.
    if (Status st = copyReplacing(p.backupExe, p.exe, 0755); !st) {
        log(strprintf("CRITICAL: Rollback failed: %s — manual restore needed from update_backup/",
                      st.error().message.c_str()));
        return;
    }
    if (platform::PathExists(p.backupDB)) {
        if (Status st = stageDatabase(p.backupDB, dataDir); !st) {
            LOGF("ROLLBACK: the pre-update database could not be staged: %s", st.error().message.c_str());
        }
    }
    log("Rollback complete. Previous version restored.");
    // The restored executable takes over now and applies the staged database as it opens it.
    const Restarter& r = installation.restart;
    // The marker was removed above, so the restored executable, itself older than the expected
    // version, does not start another rollback.
    std::vector<std::string> argv{p.exe};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const int err = r.exec ? r.exec(p.exe, argv) : ExecInPlace(p.exe, argv);
    LOGF("ROLLBACK: restart into the restored executable failed (%s); it runs from the next start",
         errnoText(err).c_str());
}

}  // namespace mavlet::updater
