/*
 * Ties an flock to an open descriptor: Take opens, locks and then writes the process id, and
 * closing the descriptor gives the lock up. HolderOf takes no lock and only reads the id. The file
 * and its id stay behind after release, so an id alone does not prove that the lock is held.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::platform {
namespace {

int lockNow(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// The id alone on its line, as Take writes it.
std::optional<pid_t> parsePid(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // The whole line must be a positive number: "12a" stops before its end, and the empty line of
    // an empty file fails in from_chars.
    if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

// The source is set to -1, or its destructor would close the descriptor and drop the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::Take(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error("open " + path + ": " + errnoText(errno), errno);
    // From here lock owns the descriptor, so the error returns below close it.
    FileLock lock(fd);
    if (const int err = lockNow(fd); err != 0) {
        if (err == EWOULDBLOCK) return Error(path + " is locked by another process", EWOULDBLOCK);
        return Error("lock " + path + ": " + errnoText(err), err);
    }
    // Written only under the lock, so a refused process never overwrites the holder's id.
    const std::string id = std::to_string(::getpid()) + "\n";
    const bool named =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
    (void)named;  // the id only names the holder to a refused process; the lock is held either way
    return lock;
}

std::optional<pid_t> FileLock::HolderOf(const std::string& path) {
    using namespace std::chrono_literals;
    // Between its lock and its write the holder's file is still empty.
    const auto giveUp = std::chrono::steady_clock::now() + 1s;
    while (true) {
        auto text = ReadFile(path);
        if (text) {
            if (auto pid = parsePid(*text)) return pid;
        }
        if (std::chrono::steady_clock::now() >= giveUp) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace mavlet::platform
