/*
 * Walks a directory tree on the calling thread and passes each regular file to a visitor.
 * WalkFiles resolves the root, then Walker alternates between walkDir, which lists one folder, and
 * visit, which examines one entry and either descends or calls onFile. A failed read goes to
 * onError and the walk continues, while an error from onFile travels back up through every level
 * and ends it.
 */
#include "scanner/walk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>

#include "pathutil/pathutil.h"
#include "platform/text.h"

namespace mavlet::scanner {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + errnoText(err), err);
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return sysError("open", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end of the folder and on failure, so errno is cleared
    // before each call to tell the two apart. A failure partway discards the names already read.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return sysError("read", dir, err);
    std::sort(names.begin(), names.end());
    return names;
}

class Walker {
public:
    Walker(const ExcludedDirs& excluded, const FileVisitor& onFile, const WalkErrorVisitor& onError)
        : excluded_(excluded), onFile_(onFile), onError_(onError) {}

    Status walkDir(const std::string& dir) {
        // The listing is taken whole before any visit, so a file renamed by
        // the visitor is not met again in this walk.
        auto names = listNames(dir);
        if (!names) {
            onError_(names.error());
            return OkStatus();
        }
        for (const std::string& name : *names) {
            if (Status st = visit(dir, name); !st) return st;
        }
        return OkStatus();
    }

private:
    Status visit(const std::string& dir, const std::string& name) {
        WalkEntry e;
        e.dir = dir;
        e.name = name;
        e.path = pathutil::JoinPath(dir, name);
        // lstat describes a link itself; with stat it would pass as its target, and a link to a
        // parent folder would make the walk loop.
        if (::lstat(e.path.c_str(), &e.st) != 0) {
            onError_(sysError("lstat", e.path, errno));
            return OkStatus();
        }
        if (S_ISLNK(e.st.st_mode)) return OkStatus();
        if (S_ISDIR(e.st.st_mode)) {
            if (excluded_.excludes(e.path, e.st)) return OkStatus();
            return walkDir(e.path);
        }
        // Devices, pipes and sockets are no media files (and reading a pipe
        // would block the scan).
        if (!S_ISREG(e.st.st_mode)) return OkStatus();
        return onFile_(e);
    }

    const ExcludedDirs& excluded_;
    const FileVisitor& onFile_;
    const WalkErrorVisitor& onError_;
};

}  // namespace

void ExcludedDirs::add(const std::string& path) {
    if (path.empty()) return;
    paths_.push_back(pathutil::CleanPath(path));
    struct stat st;
    // stat follows links, so the identity is that of the target. A folder that does not exist yet
    // is kept by path alone.
    if (::stat(path.c_str(), &st) == 0) ids_.insert({st.st_dev, st.st_ino});
}

bool ExcludedDirs::excludes(const std::string& path, const struct stat& st) const {
    if (ids_.count({st.st_dev, st.st_ino})) return true;
    const std::string clean = pathutil::CleanPath(path);
    return std::find(paths_.begin(), paths_.end(), clean) != paths_.end();
}

bool ExcludedDirs::coversRoot(const std::string& root) const {
    const std::string clean = pathutil::CleanPath(root);
    for (const std::string& p : paths_) {
        // The added slash keeps /srv/data from covering /srv/data2. "/" already ends in one, and
        // "//" would match no clean path.
        if (clean == p || startsWith(clean, p == "/" ? p : p + "/")) return true;
    }
    struct stat st;
    return ::stat(root.c_str(), &st) == 0 && ids_.count({st.st_dev, st.st_ino}) > 0;
}

Status WalkFiles(const std::string& root, const ExcludedDirs& excluded, const FileVisitor& onFile,
                 const WalkErrorVisitor& onError) {
    const std::string base = pathutil::CleanPath(root);
    struct stat st;
    // stat, unlike the lstat used for entries, follows a link, so a linked root is walked.
    if (::stat(base.c_str(), &st) != 0) {
        onError(sysError("stat", base, errno));
        return OkStatus();
    }
    Walker walker(excluded, onFile, onError);
    if (S_ISDIR(st.st_mode)) return walker.walkDir(base);
    if (!S_ISREG(st.st_mode)) return OkStatus();
    WalkEntry e;
    e.path = base;
    const auto slash = base.find_last_of('/');
    // /a.jpg gives dir "/", /m/a.jpg gives "/m", and a bare a.jpg gives ".".
    e.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
    e.name = slash == std::string::npos ? base : base.substr(slash + 1);
    e.st = st;
    return onFile(e);
}

}  // namespace mavlet::scanner
