// The per-media lock: every operation that renames or rewrites a media file
// (chapter syncs, marker rewrites, renames, the conversion's swap) holds it
// for its media id, so two of them never work on one file at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace mavlet::mediafile {

// Holds the lock of one media id from construction to destruction; waits
// while another holder has it. Locks of different ids are independent.
class MediaLock {
public:
    explicit MediaLock(int64_t mediaId);
    ~MediaLock();
    MediaLock(const MediaLock&) = delete;
    MediaLock& operator=(const MediaLock&) = delete;

    struct Entry;

private:
    int64_t id_;
    Entry* entry_;
};

// Number of media ids whose lock is held or waited for (tests).
size_t LocksInUse();

}  // namespace mavlet::mediafile
