// The per-media lock: every operation that renames or rewrites a media file
// (chapter syncs, marker rewrites, renames, the conversion's swap) holds it
// for its media id, so two of them never work on one file at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace mavlet::mediafile {

// The locks of all media ids. One table serves the whole process: every
// part that changes media files holds the same one (the application builds
// it once and hands it over).
class MediaLocks {
public:
    MediaLocks() = default;
    MediaLocks(const MediaLocks&) = delete;
    MediaLocks& operator=(const MediaLocks&) = delete;

    // Number of media ids whose lock is held or waited for (tests).
    size_t InUse() const;
    // Number of holders and waiters of one id's lock (tests).
    int Users(int64_t mediaId) const;

private:
    friend class MediaLock;
    struct Entry {
        bool held = false;
        int users = 0;  // holder and waiters; the entry goes when none is left
        std::condition_variable released;
    };
    mutable std::mutex mu_;
    std::unordered_map<int64_t, Entry> entries_;
};

// Holds the lock of one media id from construction to destruction; waits
// while another holder has it. Locks of different ids are independent.
class MediaLock {
public:
    MediaLock(MediaLocks& locks, int64_t mediaId);
    ~MediaLock();
    MediaLock(const MediaLock&) = delete;
    MediaLock& operator=(const MediaLock&) = delete;

private:
    MediaLocks& locks_;
    int64_t id_;
    MediaLocks::Entry* entry_;
};

}  // namespace mavlet::mediafile
