/*
 * Keeps each secret in a file of its own inside one private folder. Load, Store and Delete check
 * the name first, because it becomes part of a path. Store makes or repairs the folder, writes a
 * temporary file in it and renames that over the entry, so a reader finds the old secret or the
 * new one. Load opens the entry once and checks type, owner and mode on that descriptor, so the
 * file it checked is the file it reads.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"

namespace mavlet::platform {
namespace {

// A key file is tiny; anything larger is not ours.
constexpr size_t kMaxSecretBytes = 4096;

Error sysError(const std::string& what, const std::string& path, int err) {
    return Error(strprintf("credential: %s %s: %s", what.c_str(), path.c_str(), std::strerror(err)), err);
}

Status writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data; the next round goes on after the bytes already
        // taken.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno), errno);
        }
        done += static_cast<size_t>(n);
    }
    return OkStatus();
}

// A rename changes the folder, not the file, so the folder needs its own sync for the new name to
// outlast a power loss. errno is saved because close may change it.
Status syncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysError("open", dir, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return sysError("sync", dir, err);
    return OkStatus();
}

class KeyFileStore : public CredentialStore {
public:
    KeyFileStore(std::string dir, std::function<void(const std::string&)> warn)
        : dir_(std::move(dir)), warn_(std::move(warn)) {}

    Result<std::string> Load(const std::string& name) override {
        if (!validName(name)) return Error("credential: invalid name", EINVAL);
        const std::string path = pathOf(name);
        // No link is followed, and a FIFO planted in the place does not block.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // With O_NOFOLLOW a link makes open fail with ELOOP. It is passed on as EINVAL, while a
        // missing entry keeps its ENOENT.
        if (fd < 0) return sysError("open", path, errno == ELOOP ? EINVAL : errno);
        auto secret = readOwnFile(fd, path);
        ::close(fd);
        return secret;
    }

    Status Store(const std::string& name, const std::string& secret) override {
        if (!validName(name)) return Error("credential: invalid name", EINVAL);
        if (Status st = privateFolder(); !st) return st;
        const std::string path = pathOf(name);
        // The temporary lies in the same folder because rename cannot cross file systems. Its
        // leading dot is refused by validName, so it can never be the name of an entry.
        const std::string tmp = dir_ + "/." + name + ".tmp-" + RandomHex(8);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return sysError("create", tmp, errno);
        Status st = writeAll(fd, secret);
        // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
        if (st && ::fchmod(fd, 0600) != 0) st = sysError("chmod", tmp, errno);
        // The bytes must be on disk before the rename, or a crash could leave the entry's name on
        // an incomplete file.
        if (st && ::fsync(fd) != 0) st = sysError("sync", tmp, errno);
        // The descriptor is closed whatever happened before, and the first error is the one kept.
        if (::close(fd) != 0 && st) st = sysError("close", tmp, errno);
        if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysError("rename", path, errno);
        if (!st) {
            ::unlink(tmp.c_str());
            return st;
        }
        // The new secret already stands under its name here, even when this sync returns an error.
        return syncFolder(dir_);
    }

    Status Delete(const std::string& name) override {
        if (!validName(name)) return Error("credential: invalid name", EINVAL);
        const std::string path = pathOf(name);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
        return OkStatus();
    }

private:
    // Names become file names: keep them to a safe alphabet.
    static bool validName(const std::string& name) {
        if (name.empty() || name.size() > 128) return false;
        for (char c : name) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
        }
        // A name with a leading dot could be "." or "..", or look like a temporary of Store.
        return name[0] != '.';
    }
    std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

    // Only a regular file of this user counts; group and other bits are
    // taken away (and told) before the secret is read.
    Result<std::string> readOwnFile(int fd, const std::string& path) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
        if (!S_ISREG(st.st_mode)) return Error("credential: " + path + " is not a regular file", EINVAL);
        if (st.st_uid != ::geteuid()) return Error("credential: " + path + " belongs to another user", EPERM);
        if ((st.st_mode & 077) != 0) {
            // Mode 0644 has 044 in common with 077 and becomes 0600. st still holds the old mode
            // for the warning.
            if (::fchmod(fd, st.st_mode & 0700) != 0) return sysError("chmod", path, errno);
            if (warn_) {
                warn_(strprintf("WARNING: %s was readable by others (mode %04o); it is now private", path.c_str(),
                                static_cast<unsigned>(st.st_mode & 0777)));
            }
        }
        std::string out;
        char buf[512];
        // The loop runs on at exactly 4096 bytes, so one more read tells a file of just that size
        // from a larger one; out never grows past 4096 + 512 bytes.
        while (out.size() <= kMaxSecretBytes) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                OPENSSL_cleanse(buf, sizeof buf);
                return sysError("read", path, err);
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        // The buffer still holds pieces of the secret. A plain memset could be dropped by the
        // compiler as a dead store; OPENSSL_cleanse is not.
        OPENSSL_cleanse(buf, sizeof buf);
        if (out.size() > kMaxSecretBytes) {
            OPENSSL_cleanse(out.data(), out.size());
            return Error("credential: " + path + " is too large", EFBIG);
        }
        return out;
    }

    // The folder is made 0700 and must be a real folder of this user.
    Status privateFolder() {
        if (Status st = MakeDirs(dir_, 0700); !st) return st;
        struct stat st {};
        // MakeDirs accepts a link that leads to a folder and leaves the mode of an existing folder
        // alone, so both are dealt with here; lstat looks at the link itself.
        if (::lstat(dir_.c_str(), &st) != 0) return sysError("stat", dir_, errno);
        if (!S_ISDIR(st.st_mode)) return Error("credential: " + dir_ + " is not a folder", ENOTDIR);
        if (st.st_uid != ::geteuid()) return Error("credential: " + dir_ + " belongs to another user", EPERM);
        if ((st.st_mode & 0777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) return sysError("chmod", dir_, errno);
        return OkStatus();
    }

    std::string dir_;
    std::function<void(const std::string&)> warn_;
};

}  // namespace

std::unique_ptr<CredentialStore> NewCredentialStore(CredentialStoreOptions options) {
    std::string dir = options.baseDir.empty() ? HomeDir() + "/.config/mavlet" : options.baseDir;
    return std::make_unique<KeyFileStore>(std::move(dir), std::move(options.warn));
}

}  // namespace mavlet::platform
