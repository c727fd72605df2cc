// Staging a chosen backup as restore_pending.db, which the next start puts in
// place of the database before opening it.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/backup.h"
#include "platform/crash_point.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::backup {
namespace fs = std::filesystem;

namespace {

// Closes a descriptor when the scope ends.
struct FD {
    // A negative value means there is nothing to close, as after a failed open or once
    // copyToNewFile has taken the descriptor out.
    int fd = -1;
    ~FD() {
        if (fd >= 0) ::close(fd);
    }
};

// errno comes in as an argument, so it is read before the string building here can change it.
Status sysError(const char* what, const std::string& path, int err) {
    return Error(std::string(what) + " " + path + ": " + errnoText(err), err);
}

Status copyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("read", fromPath, errno);
        if (n == 0) return OkStatus();
        // write may accept fewer bytes than asked: if it takes 40000 of 65536, the next round
        // sends the remaining 25536 from offset 40000.
        for (ssize_t off = 0; off < n;) {
            ssize_t m = ::write(to, buf + off, static_cast<size_t>(n - off));
            if (m < 0 && errno == EINTR) continue;
            if (m < 0) return sysError("write", toPath, errno);
            off += m;
        }
    }
}

// Copies the open source into a new file (0600) and flushes it.
Status copyToNewFile(int from, const std::string& fromPath, const std::string& toPath) {
    // O_EXCL turns a name that already exists into an error, so the copy never writes into another
    // file.
    FD to{::open(toPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (to.fd < 0) return sysError("create", toPath, errno);
    if (Status st = copyAll(from, fromPath, to.fd, toPath); !st) return st;
    // The data must be on disk before StageRestore renames the file, or a power loss could leave
    // the final name on incomplete content.
    if (::fsync(to.fd) != 0) return sysError("sync", toPath, errno);
    // The guard gives up the descriptor first, so that it is closed once and an error from close
    // can still be reported.
    const int fd = to.fd;
    to.fd = -1;
    if (::close(fd) != 0) return sysError("close", toPath, errno);
    return OkStatus();
}

// A rename changes the directory, not the file, so it survives a power loss only after the
// directory itself is flushed.
Status syncFolder(const std::string& dir) {
    FD d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return sysError("open", dir, errno);
    if (::fsync(d.fd) != 0) return sysError("sync", dir, errno);
    return OkStatus();
}

bool isInside(const fs::path& path, const fs::path& folder) {
    const std::string p = path.string(), f = folder.string();
    // The "/" test keeps out siblings sharing the prefix: "/data/backups2/x" begins with
    // "/data/backups", but its character 13 is "2". The folder itself counts as inside.
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

RestoreOutcome checkCopy(const std::string& copy) {
    if (Status st = CheckRestorable(copy); !st) return {RestoreFault::Unsound, st.error().message};
    return {};
}

}  // namespace

RestoreOutcome StageRestore(const std::string& dataDir, const std::string& backupDir, const std::string& requested) {
    // An embedded NUL would cut the path short in the C calls below, which would then act on
    // another name.
    if (requested.empty() || requested.find('\0') != std::string::npos) return {RestoreFault::InvalidPath, ""};
    std::error_code ec;
    const fs::path absolute = fs::absolute(requested, ec);
    if (ec) return {RestoreFault::InvalidPath, ec.message()};
    // Links and ".." steps are resolved on both sides before the comparison.
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return {RestoreFault::InvalidPath, ec.message()};
    const fs::path folder = fs::weakly_canonical(fs::absolute(backupDir), ec);
    if (ec || !isInside(resolved, folder)) return {RestoreFault::Outside, ""};

    const std::string source = resolved.string();
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {RestoreFault::NotFound, ""};
        return {RestoreFault::Unreadable, sysError("stat", source, errno).error().message};
    }
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, since the file type is
    // tested only afterwards.
    FD from{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (from.fd < 0) return {RestoreFault::Unreadable, sysError("open", source, errno).error().message};
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return {RestoreFault::CopyFailed, "not a regular file: " + source};
    }

    const std::string staged = dataDir + "/restore_pending.db";
    // The temporary lies beside the final name, so the rename stays within one file system.
    const std::string temp = platform::TempNameBeside(staged);
    // The removals below clean up after the failure that is returned; a
    // temporary that stays is removed with the others at the next start.
    if (Status st = copyToNewFile(from.fd, source, temp); !st) {
        (void)platform::RemoveFile(temp);
        return {RestoreFault::CopyFailed, st.error().message};
    }
    platform::CrashPoint("restore:copied");
    // The copy is checked rather than the source, so later changes to the source cannot affect
    // what gets staged.
    if (RestoreOutcome checked = checkCopy(temp); checked.fault != RestoreFault::None) {
        (void)platform::RemoveFile(temp);
        return checked;
    }
    if (Status st = platform::RenameReplace(temp, staged); !st) {
        (void)platform::RemoveFile(temp);
        return {RestoreFault::CopyFailed, st.error().message};
    }
    // A caller told of a failure must not find a restore carried out at the next start, so the
    // staged file goes again. A previously staged one is already gone, replaced by the rename.
    if (Status st = syncFolder(dataDir); !st) {
        (void)platform::RemoveFile(staged);
        return {RestoreFault::CopyFailed, st.error().message};
    }
    return {};
}

}  // namespace mavlet::backup
