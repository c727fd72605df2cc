#include "pathutil/pathutil.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/mime.h"
#include "platform/parallel.h"
#include "platform/text.h"

namespace mavlet::pathutil {

std::string CleanPath(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    for (const auto& part : splitString(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = (absolute ? "/" : "") + joinStrings(parts, "/");
    return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return CleanPath(b);
    if (b.empty()) return CleanPath(a);
    return CleanPath(a + "/" + b);
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string ToRelative(const std::string& absPath, const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        const std::string clean = CleanPath(root);
        const std::string prefix = clean + "/";
        if (startsWith(absPath, prefix)) {
            std::string rel = CleanPath(absPath.substr(prefix.size()));
            // A path that climbs out of the root again is not under it.
            if (rel != "." && rel != ".." && !startsWith(rel, "../")) return rel;
        } else if (absPath == clean) {
            auto slash = clean.find_last_of('/');
            return slash == std::string::npos ? clean : clean.substr(slash + 1);
        }
    }
    return absPath;
}

std::string ToAbsolute(const std::string& stored, const std::vector<std::string>& roots) {
    if (IsAbsolute(stored)) return CleanPath(stored);
    // Cleaned as if it began at the root, so ".." elements cannot climb above it.
    const std::string inside = CleanPath("/" + stored).substr(1);
    if (roots.empty()) return inside.empty() ? "." : inside;
    for (const auto& root : roots) {
        std::string joined = JoinPath(root, inside);
        if (platform::PathExists(joined)) return joined;
    }
    return JoinPath(roots.front(), inside);
}

namespace {

// A relative path may belong to any root; an absolute one to the roots that
// contain it.
bool anyRootOfPathOffline(const std::string& stored, const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        const std::string clean = CleanPath(root);
        if (IsAbsolute(stored) && !startsWith(stored, clean == "/" ? clean : clean + "/")) continue;
        if (!platform::IsDirectory(clean)) return true;
    }
    return false;
}

}  // namespace

bool MediaFileGone(const std::string& stored, const std::vector<std::string>& roots) {
    struct stat st;
    if (::lstat(ToAbsolute(stored, roots).c_str(), &st) == 0 || errno != ENOENT) return false;
    return !anyRootOfPathOffline(stored, roots);
}

bool MediaRootOffline(const std::string& stored, const std::vector<std::string>& roots) {
    struct stat st;
    if (::lstat(ToAbsolute(stored, roots).c_str(), &st) == 0) return false;
    return anyRootOfPathOffline(stored, roots);
}

namespace {

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The real path of a name that does not exist yet: its nearest existing
// folder resolved, the missing elements kept (a writer creates them). An
// element that exists but does not resolve (a dangling link) gives none.
std::optional<std::string> realPathOfMissing(const std::string& path) {
    std::string folder = CleanPath(path), missing;
    while (folder != "/" && folder != ".") {
        const size_t slash = folder.find_last_of('/');
        const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
        missing = missing.empty() ? name : name + "/" + missing;
        folder = slash == std::string::npos ? "." : folder.substr(0, slash == 0 ? 1 : slash);
        if (auto real = realPath(folder)) return JoinPath(*real, missing);
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    }
    return std::nullopt;
}

bool underAnyRoot(const std::string& realFile, const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        // A root that is not there (an unplugged drive) holds only names
        // that do not exist yet.
        auto realRoot = realPath(root);
        if (!realRoot) realRoot = realPathOfMissing(root);
        if (!realRoot) continue;
        if (realFile == *realRoot || startsWith(realFile, *realRoot == "/" ? "/" : *realRoot + "/")) return true;
    }
    return false;
}

// Zeros over the whole file, in the page cache until flushed.
Status writeZeros(int fd, off_t size) {
    static const char zeros[32768] = {};
    off_t remaining = size;
    while (remaining > 0) {
        size_t chunk = remaining < static_cast<off_t>(sizeof zeros) ? static_cast<size_t>(remaining) : sizeof zeros;
        ssize_t n = ::write(fd, zeros, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            return Error("secure delete write: " + errnoText(err), err);
        }
        remaining -= n;
    }
    return OkStatus();
}

// An open file checked fit to be overwritten, with what fstat said of it.
struct Overwritable {
    int fd = -1;
    struct stat st;
};

// Only a plain file with this one name is overwritten: a link is not
// followed, a folder or device is never written to, and a file with
// further hard links would lose content still reachable by another name.
Result<Overwritable> openOverwritable(const std::string& path) {
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0) return Error("secure delete open: " + errnoText(errno), errno);
    if (!S_ISREG(before.st_mode)) return Error("secure delete open: not a regular file: " + path, EINVAL);
    Overwritable file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return Error("secure delete open: " + errnoText(errno), errno);
    auto refuse = [&](Error err) {
        ::close(file.fd);
        return err;
    };
    if (::fstat(file.fd, &file.st) != 0) return refuse(Error("secure delete stat: " + errnoText(errno), errno));
    // The name may have been replaced between the look and the open.
    const struct stat& st = file.st;
    if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        return refuse(Error("secure delete open: not a regular file: " + path, EINVAL));
    }
    if (st.st_nlink > 1) return refuse(Error("secure delete open: file has further hard links: " + path, EMLINK));
    return file;
}

Status removeName(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + errnoText(errno), errno);
    return OkStatus();
}

}  // namespace

Result<std::string> RealPathUnderRoots(const std::string& path, const std::vector<std::string>& roots,
                                       Missing missing) {
    std::optional<std::string> real = realPath(path);
    if (!real) {
        const int err = errno;
        struct stat st;
        // A dangling link exists as a name: it is never written through.
        const bool absent = err == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
        if (absent && missing == Missing::Allow) real = realPathOfMissing(path);
        if (!real) return Error("resolve " + path + ": " + errnoText(err), err);
    }
    if (!underAnyRoot(*real, roots)) return Error("outside the media roots: " + path, EACCES);
    return *real;
}

Result<std::string> ResolveMediaFile(const std::string& stored, const std::vector<std::string>& roots,
                                     Missing missing) {
    return RealPathUnderRoots(ToAbsolute(stored, roots), roots, missing);
}

Result<platform::HeldFile> OpenUnderRoots(const std::string& path, const std::vector<std::string>& roots,
                                          Missing missing) {
    auto real = RealPathUnderRoots(path, roots, missing);
    if (!real) return real.error();
    auto held = platform::HeldFile::Open(platform::FolderOf(*real), platform::FileName(*real), missing);
    if (!held) return held.error();
    // The names may have changed between the look and the open: what counts
    // is where the descriptors lead.
    const bool folderKept = platform::DescriptorTarget(held->folderFd()) == held->folder();
    if (!folderKept || (held->exists() && platform::DescriptorTarget(held->fd()) != *real)) {
        return Error(path + " changed while it was opened", ESTALE);
    }
    return held;
}

Result<platform::HeldFile> OpenMediaFile(const std::string& stored, const std::vector<std::string>& roots,
                                         Missing missing) {
    return OpenUnderRoots(ToAbsolute(stored, roots), roots, missing);
}

Status SecureDelete(const std::string& path) {
    auto file = openOverwritable(path);
    if (!file) return file.error();
    Status written = writeZeros(file->fd, file->st.st_size);
    if (written && ::fsync(file->fd) != 0) written = Error("secure delete write: " + errnoText(errno), errno);
    ::close(file->fd);
    if (!written) return written;
    return removeName(path);
}

// The zeros of every file reach the disk before any name goes, as with
// SecureDelete, but by one flush of each file system for the whole set: a
// flush per file costs far more than the overwrite of a small one. The
// overwrites and the removals each run on several threads, as each waits
// for the disk.
std::vector<Status> SecureDeleteAll(const std::vector<std::string>& paths) {
    std::vector<Status> out(paths.size(), OkStatus());
    std::vector<dev_t> deviceOf(paths.size(), 0);
    std::mutex mu;
    std::map<dev_t, int> flushBy;  // one descriptor kept open per file system
    const int workers = platform::BatchWorkers(0);
    platform::ParallelFor(paths.size(), workers, [&](size_t i) {
        auto file = openOverwritable(paths[i]);
        if (!file) {
            out[i] = file.error();
            return;
        }
        out[i] = writeZeros(file->fd, file->st.st_size);
        deviceOf[i] = file->st.st_dev;
        {
            std::lock_guard lock(mu);
            if (out[i] && flushBy.emplace(file->st.st_dev, file->fd).second) return;
        }
        ::close(file->fd);
    });
    std::map<dev_t, Status> flushed;
    for (const auto& [device, fd] : flushBy) {
        flushed.emplace(
            device, ::syncfs(fd) == 0 ? OkStatus() : Status(Error("secure delete write: " + errnoText(errno), errno)));
        ::close(fd);
    }
    platform::ParallelFor(paths.size(), workers, [&](size_t i) {
        if (!out[i]) return;
        if (const Status& flush = flushed.at(deviceOf[i]); !flush) {
            out[i] = flush;
            return;
        }
        out[i] = removeName(paths[i]);
    });
    return out;
}

std::string ExtensionOf(const std::string& path) {
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos) return "";
    if (path.find_first_of("/\\", dot) != std::string::npos) return "";
    return toLower(path.substr(dot));
}

std::string MimeTypeForExtension(const std::string& ext) {
    std::string type = platform::ContentTypeForExtension(ext);
    return type.empty() ? "application/octet-stream" : type;
}

std::pair<std::string, bool> ValidateMediaFormat(const std::string& path) {
    static const std::set<std::string> supportedExts = {
        ".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".heif", ".tiff", ".tif", ".bmp",  ".mp4",
        ".mkv", ".avi",  ".mov", ".wmv", ".webm", ".flv",  ".m4v",  ".3gp",  ".mp3", ".flac", ".wav",
        ".aac", ".ogg",  ".jp2", ".j2k", ".jpf",  ".jpx",  ".svg",  ".raw",  ".cr2", ".nef",  ".arw"};
    const std::string ext = ExtensionOf(path);
    return {MimeTypeForExtension(ext), supportedExts.count(ext) > 0};
}

}  // namespace mavlet::pathutil
