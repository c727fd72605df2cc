// An exclusive advisory lock (flock) on a file, held while the object lives:
// one process at a time may hold it. The kernel drops it when its holder
// ends, however it ends, so a crash leaves nothing stale. The descriptor is
// close-on-exec, so no child keeps it and a restart in place (exec) gives it
// up for the new image to take again.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/result.h"

namespace mavlet::platform {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock of `path` (a file of mode 0600, made when missing; a
    // link there is refused) without waiting, and writes this process's id
    // into it. Held by another process: an error with the code EWOULDBLOCK.
    static Result<FileLock> Take(const std::string& path);

    // The process id the holder of `path` wrote into it. A holder that has
    // only just taken the lock is given a moment to write it; nullopt when no
    // id can be read.
    static std::optional<pid_t> HolderOf(const std::string& path);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace mavlet::platform
