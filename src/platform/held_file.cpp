/*
 * Holds a folder and a file in it by descriptor, and replaces that file through a temporary made
 * beside it. Open and OpenBeside both end in openIn, which checks the name and the kind of file.
 * CreateTemporary then makes the new file, the caller fills it through its descriptor, and
 * ReplaceWith renames it into place after comparing device and inode with what the names hold now.
 * Names are looked up relative to the folder's descriptor, so moving the folder does not divert
 * the work. Each object owns its descriptors, and a temporary that was never placed is removed
 * with its object.
 */
#include "platform/held_file.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::platform {
namespace {

constexpr int kTempAttempts = 5;

Error fileError(const std::string& what, const std::string& path, int err) {
    return Error(what + " " + path + ": " + errnoText(err), err);
}

// Setting the descriptor to -1 makes a second call harmless, so release() and discard() can run on
// objects that were moved from.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An inode number is unique only within one file system, hence the device is compared too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Error replaced(const std::string& path) { return Error(path + " was replaced while it was worked on", ESTALE); }

// Ok while `name` in the folder is the file `held` (not a link to it).
Status nameHolds(int folderFd, const std::string& name, const struct stat& held, const std::string& shown) {
    struct stat now {};
    // A link has an inode of its own, so it never passes for the file.
    if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, held)) {
        return replaced(shown);
    }
    return OkStatus();
}

// renameat2 without replacing; link and unlink where the file system lacks it.
Status renameNoReplaceAt(int folderFd, const std::string& from, const std::string& to, const std::string& shown) {
    if (::syscall(SYS_renameat2, folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0) {
        return OkStatus();
    }
    const int err = errno;
    // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call.
    // Other errors, such as EEXIST for a taken target, are final.
    if (err != EINVAL && err != ENOSYS) return fileError("rename", shown, err);
    // linkat fails with EEXIST when the target exists, so the fallback does not replace anything
    // either. Until the unlink below, the file carries both names.
    if (::linkat(folderFd, from.c_str(), folderFd, to.c_str(), 0) != 0) return fileError("rename", shown, errno);
    if (::unlinkat(folderFd, from.c_str(), 0) != 0) return fileError("rename (unlink source)", shown, errno);
    return OkStatus();
}

}  // namespace

Result<HeldFile> HeldFile::Open(const std::string& folder, const std::string& name, Missing missing) {
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return fileError("open", folder, errno);
    return openIn(folderFd, folder, name, missing);
}

Result<HeldFile> HeldFile::OpenBeside(const std::string& name, Missing missing) const {
    // The new object closes its own copy, so either object may go first. The copy leads to the
    // same folder even if its path has been renamed.
    const int folderCopy = ::fcntl(folderFd_, F_DUPFD_CLOEXEC, 0);
    if (folderCopy < 0) return fileError("open", folder_, errno);
    return openIn(folderCopy, folder_, name, missing);
}

Result<HeldFile> HeldFile::openIn(int folderFd, const std::string& folder, const std::string& name, Missing missing) {
    HeldFile held;
    // The descriptor is stored before the first check, so that every early return closes it
    // through the destructor of `held`.
    held.folderFd_ = folderFd;
    held.folder_ = folder;
    held.name_ = name;
    // The name must be a single path element. O_NOFOLLOW guards only the last one, so "a/b" could
    // pass through a linked folder, and ".." would leave the held folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return fileError("open", held.path(), EINVAL);
    }
    // Non-blocking, so a FIFO planted under the name cannot hold the open.
    held.fd_ = ::openat(held.folderFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (held.fd_ < 0) {
        const int err = errno;
        // Here fd_ stays -1 and info_ zeroed, which is what exists() and StillAtName() go by.
        if (err == ENOENT && missing == Missing::Allow) return held;
        return fileError("open", held.path(), err);
    }
    // The kind is read from the descriptor, not the name, so it belongs to the file that was
    // really opened.
    if (::fstat(held.fd_, &held.info_) != 0) return fileError("stat", held.path(), errno);
    // A named pipe reads as a stream (ffmpeg takes one); only devices and folders are refused.
    if (!S_ISREG(held.info_.st_mode) && !S_ISFIFO(held.info_.st_mode)) {
        return fileError("open", held.path(), S_ISDIR(held.info_.st_mode) ? EISDIR : EINVAL);
    }
    return held;
}

// The members start at their defaults of -1, so the release() inside the assignment finds nothing
// to close.
HeldFile::HeldFile(HeldFile&& other) noexcept { *this = std::move(other); }

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this == &other) return *this;
    release();
    fd_ = std::exchange(other.fd_, -1);
    folderFd_ = std::exchange(other.folderFd_, -1);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    info_ = other.info_;
    return *this;
}

HeldFile::~HeldFile() { release(); }

void HeldFile::release() {
    closeFd(fd_);
    closeFd(folderFd_);
}

std::string HeldFile::path() const { return folder_ == "/" ? "/" + name_ : folder_ + "/" + name_; }

std::string HeldFile::descriptorPath() const { return procPath(fd_); }

std::string HeldFile::folderDescriptorPath() const { return procPath(folderFd_); }

std::string HeldFile::inFolder(const std::string& name) const { return folderDescriptorPath() + "/" + name; }

Status HeldFile::StillAtName() const {
    if (exists()) return nameHolds(folderFd_, name_, info_, path());
    struct stat now {};
    // The file was absent at the open, so anything found under the name now, even a dangling link,
    // has taken it since.
    if (::fstatat(folderFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) return replaced(path());
    return OkStatus();
}

Result<HeldTemporary> HeldFile::CreateTemporary(const std::string& ext, mode_t mode) const {
    // The first attempt uses the fixed name, and each later one a fresh random name: five attempts
    // are one fixed and four random. O_EXCL refuses a name already in use, links included, so an
    // existing file is not truncated.
    std::string candidate = RewriteTempPath(name_, ext);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const int fd = ::openat(folderFd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // The temporary gets its own folder descriptor, so it can still remove its file after
            // this HeldFile is gone.
            const int folderCopy = ::fcntl(folderFd_, F_DUPFD_CLOEXEC, 0);
            if (folderCopy < 0) {
                const int err = errno;
                ::unlinkat(folderFd_, candidate.c_str(), 0);
                ::close(fd);
                return fileError("create", folder_ + "/" + candidate, err);
            }
            return HeldTemporary(folderCopy, fd, candidate);
        }
        if (errno != EEXIST) return fileError("create", folder_ + "/" + candidate, errno);
        candidate = TempNameBeside(name_, ext);
    }
    return fileError("no free temporary name beside", path(), EEXIST);
}

Status HeldFile::ReplaceWith(HeldTemporary& temp) const {
    if (Status ours = temp.StillAtName(); !ours) return ours;
    const std::string shown = folder_ + "/" + temp.name() + " -> " + name_;
    if (!exists()) {
        // The rename itself refuses a name taken since the open, so no check of the target comes
        // first.
        if (Status moved = renameNoReplaceAt(folderFd_, temp.name(), name_, shown); !moved) return moved;
    } else {
        // A plain rename replaces whatever has the name, so the target is compared with the opened
        // file directly before it.
        if (Status same = StillAtName(); !same) return same;
        if (::renameat(folderFd_, temp.name().c_str(), folderFd_, name_.c_str()) != 0) {
            return fileError("rename", shown, errno);
        }
    }
    // From here on discard() only closes descriptors; the temporary name is free and may come to
    // belong to another file.
    temp.placed_ = true;
    return OkStatus();
}

HeldTemporary::HeldTemporary(int folderFd, int fd, std::string name)
    : folderFd_(folderFd), fd_(fd), name_(std::move(name)) {}

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept { *this = std::move(other); }

HeldTemporary& HeldTemporary::operator=(HeldTemporary&& other) noexcept {
    if (this == &other) return *this;
    discard();
    folderFd_ = std::exchange(other.folderFd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    // The flag moves along with the file. The source keeps fd_ at -1, so its own discard() removes
    // nothing.
    placed_ = other.placed_;
    return *this;
}

HeldTemporary::~HeldTemporary() { discard(); }

// The removal must come before the closing, since both the identity check and the unlink work
// through the descriptors.
void HeldTemporary::discard() {
    struct stat own {};
    if (!placed_ && fd_ >= 0 && ::fstat(fd_, &own) == 0 && nameHolds(folderFd_, name_, own, name_).ok()) {
        ::unlinkat(folderFd_, name_.c_str(), 0);
    }
    closeFd(fd_);
    closeFd(folderFd_);
}

std::string HeldTemporary::descriptorPath() const { return procPath(fd_); }

Status HeldTemporary::StillAtName() const {
    struct stat own {};
    if (::fstat(fd_, &own) != 0) return fileError("stat", name_, errno);
    return nameHolds(folderFd_, name_, own, name_);
}

std::string DescriptorTarget(int fd) {
    char buf[4096];
    const ssize_t n = ::readlink(procPath(fd).c_str(), buf, sizeof buf);
    // readlink cuts a long target without an error, so a result that fills the buffer counts as
    // unknown; at most 4095 bytes are accepted.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
    // An unnamed pipe reads as text like "pipe:[4711]", which the test for a leading slash turns
    // away.
    std::string target(buf, static_cast<size_t>(n));
    // A removed file reads "<path> (deleted)": it has no path any more.
    if (target.empty() || target.front() != '/' || endsWith(target, " (deleted)")) return "";
    return target;
}

}  // namespace mavlet::platform
