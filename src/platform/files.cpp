/*
 * Wraps the POSIX file calls, handing failures back as a Status or Result that carries errno.
 * WriteFileAtomic fills a temporary beside the target and renames it into place. TemporaryOrigin
 * recognises the names that TempNameBeside and RewriteTempPath build, and RemoveOwnTemporaries
 * relies on it to clear leftovers, so the two builders and the recogniser must change together.
 * Some of the checks follow symbolic links (stat) and others look at the link itself (lstat); that
 * difference decides which one a caller needs.
 */
#include "platform/files.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/random.h"
#include "platform/text.h"

namespace mavlet::platform {
namespace {

Error sysError(const std::string& what, const std::string& path, int err) {
    return Error(what + " " + path + ": " + errnoText(err), err);
}

Status writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A short write is no error: the pointer and the size move on and the rest is tried again.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("write: " + errnoText(errno), errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return OkStatus();
}

}  // namespace

// The kernel tests for the target and renames in one step, so no other process can create it in
// between. The fallback needs two steps: for a moment the file has both names, and it keeps both
// when the unlink fails.
Status RenameNoReplace(const std::string& from, const std::string& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return OkStatus();
    }
    int err = errno;
    // EINVAL and ENOSYS can mean that the flag or the call is not supported. Other errors, such as
    // EEXIST for a taken target, are final.
    if (err != EINVAL && err != ENOSYS) return sysError("rename", from + " -> " + to, err);
    // File systems without renameat2 support: link refuses an existing target too.
    if (::link(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " -> " + to, errno);
    if (::unlink(from.c_str()) != 0) return sysError("rename (unlink source)", from, errno);
    return OkStatus();
}

Status RenameReplace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " -> " + to, errno);
    return OkStatus();
}

// The same arguments give the same name each time: "a.mp4" with ".mp4" becomes "a.mp4.tmp.mp4".
std::string RewriteTempPath(const std::string& path, const std::string& ext) { return path + ".tmp" + ext; }

// The random part keeps writers of the same path from sharing a temporary.
std::string TempNameBeside(const std::string& path, const std::string& ext) {
    return path + ".tmp-" + RandomHex(6) + ext;
}

namespace {

bool isWordChars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The extension of a file name with its dot, lower-cased ("" without one).
std::string lowerExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot at the very start marks a hidden name, not an extension: ".profile" gives "".
    if (dot == std::string_view::npos || dot == 0) return "";
    return toLower(std::string(name.substr(dot)));
}

}  // namespace

// Gives the file name a temporary was made for, or "" for a name of another shape. The form with a
// unique part is tried first: "a.db.tmp-1f2e3d.db" gives "a.db".
std::string TemporaryOrigin(const std::string& filename) {
    const std::string_view name = filename;
    // "<file>.tmp-<unique>" with an optional extension after the unique part.
    if (const auto at = name.rfind(".tmp-"); at != std::string_view::npos && at > 0) {
        std::string_view rest = name.substr(at + 5);
        if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
            // Only one plain extension may follow the unique part: "1f2e.tar.gz" leaves "tar.gz",
            // whose dot fails the test.
            if (!isWordChars(rest.substr(dot + 1))) return "";
            rest = rest.substr(0, dot);
        }
        if (isWordChars(rest)) return std::string(name.substr(0, at));
    }
    // "<file>.tmp<ext>" where <ext> repeats <file>'s own extension, so a
    // user's "holiday.tmp.mp4" is no temporary of ours.
    std::string ext = lowerExtension(name);
    // A file without extension gets "<file>.tmp".
    if (ext == ".tmp") ext.clear();
    // For "clip.mp4.tmp.mp4" the marker is ".tmp.mp4" and the origin "clip.mp4", whose extension
    // matches. "holiday.tmp.mp4" leaves "holiday", which has none, and is refused.
    const std::string marker = ".tmp" + ext;
    // The size test also refuses a name that is nothing but the marker, as its origin would be
    // empty.
    if (name.size() <= marker.size() || toLower(std::string(name.substr(name.size() - marker.size()))) != marker) {
        return "";
    }
    const std::string_view origin = name.substr(0, name.size() - marker.size());
    if (lowerExtension(origin) != ext) return "";
    return std::string(origin);
}

bool IsOwnTemporary(const std::string& filename) { return !TemporaryOrigin(filename).empty(); }

namespace {

// The database file a SQLite companion ("-journal", "-wal", "-shm") belongs
// to; the name itself for any other file.
std::string withoutDatabaseCompanion(const std::string& name) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        if (endsWith(name, suffix)) return name.substr(0, name.size() - std::string_view(suffix).size());
    }
    return name;
}

}  // namespace

// Looks at the folder itself, not at its subfolders, and returns how many files were removed. A
// folder that cannot be opened yields 0.
int64_t RemoveOwnTemporaries(const std::string& dir, std::chrono::system_clock::time_point before) {
    std::error_code ec;
    int64_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // SQLite puts its suffix after the whole name. "a.db.tmp-1f2e-wal" is recognised only once
        // "-wal" is off, because isWordChars refuses the hyphen.
        if (!IsOwnTemporary(withoutDatabaseCompanion(name))) continue;
        struct stat st {};
        // lstat keeps links out: a link with a matching name is skipped, whatever it leads to.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        // A file written at or after the given time stays, since its writer may still be at work.
        if (written >= before) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

// The target keeps its old content until the rename, so a failure before that leaves it untouched.
// The order matters: all bytes written, mode set, file synced, then renamed. O_EXCL makes sure the
// temporary is a new file.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
    const std::string tmp = TempNameBeside(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return sysError("create", tmp, errno);
    Status st = writeAll(fd, data.data(), data.size());
    // open applies the umask to the mode; fchmod sets it in full.
    if (st.ok() && ::fchmod(fd, mode) != 0) st = sysError("chmod", tmp, errno);
    if (st.ok() && ::fsync(fd) != 0) st = sysError("sync", tmp, errno);
    if (::close(fd) != 0 && st.ok()) st = sysError("close", tmp, errno);
    if (st.ok()) st = RenameReplace(tmp, path);
    if (!st.ok()) ::unlink(tmp.c_str());
    return st;
}

namespace {

// Takes over the descriptor and closes it on success and on error, so a caller must not close it
// again.
Result<std::string> readOpenFile(int fd, const std::string& path) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    return readOpenFile(fd, path);
}

Result<std::string> ReadPlainFile(const std::string& path, uint64_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. A link, and below anything
    // else that is not a regular file, is reported as ENOENT, as if nothing were there.
    if (fd < 0) return sysError("open", path, errno == ELOOP ? ENOENT : errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return sysError("stat", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return sysError("open", path, ENOENT);
    }
    // A file of exactly maxBytes passes. The size is tested once, before the read begins.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return sysError("read", path, EFBIG);
    }
    return readOpenFile(fd, path);
}

// False for a link, even one to a regular file; IsRegularFile follows it.
bool IsPlainFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<int64_t> FileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// "a.txt" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A link whose target is gone still counts as existing, because its name is taken.
bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return Error("mkdir: empty path", ENOENT);
    std::string current;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts at index 1, so a leading slash is no level of its own. "/a/b" gives
        // "/a", then npos, with which substr returns the whole path and the loop ends.
        pos = path.find('/', pos + 1);
        current = path.substr(0, pos);
        if (current.empty() || IsDirectory(current)) continue;
        // Another process may make the folder after the test above, so EEXIST is accepted; the
        // next check then tells a folder from a file of that name.
        if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", current, errno);
        if (!IsDirectory(current)) return sysError("mkdir", current, ENOTDIR);
    }
    return OkStatus();
}

Status RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return OkStatus();
}

// The two paths must not name the same file, since opening the target empties it before the first
// read. Bytes go straight into the target, and a copy that fails removes it, so an earlier file
// there is lost.
Status CopyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error("open source: " + errnoText(errno), errno);
    int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return Error("create destination: " + errnoText(err), err);
    }
    Status st;
    char buf[1 << 16];
    while (st.ok()) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) st = Error("copy: " + errnoText(errno), errno);
        // Both the end of the source (0) and a read error leave the loop here; in the second case
        // st already holds the error.
        if (n <= 0) break;
        st = writeAll(out, buf, static_cast<size_t>(n));
        if (!st.ok()) st = st.error().wrap("copy");
    }
    if (st.ok() && ::fsync(out) != 0) st = Error("copy: sync: " + errnoText(errno), errno);
    if (::close(out) != 0 && st.ok()) st = Error("close: " + errnoText(errno), errno);
    ::close(in);
    if (!st.ok()) ::unlink(to.c_str());
    return st;
}

Result<std::string> ExecutablePath() {
    std::error_code ec;
    // Linux keeps this link to the running program, so the path does not depend on argv or the
    // working folder.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("executable path: " + ec.message(), ec.value());
    return p.string();
}

Result<std::string> ExecutableDir() {
    auto exe = ExecutablePath();
    if (!exe) return exe.error();
    return std::filesystem::path(*exe).parent_path().string();
}

Result<uint64_t> FreeDiskBytes(const std::string& path) {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return sysError("statvfs", path, errno);
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize.
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::string HomeDir() {
    // An empty HOME counts as unset; the user database is asked next, and "/" is the last resort.
    if (const char* home = ::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace mavlet::platform
