// Writes a video's markers into the file as chapters, in the background.
// Requests for one media item coalesce: one rewrite runs at a time and at
// most one more waits; the waiting one reads the markers when it starts, so
// the file ends with the markers of the last change. Every rewrite holds the
// media's lock. Failures leave the file as it was and are written to the
// process log with the "[syncChapters]" prefix.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/db.h"
#include "mediafile/rewrite.h"
#include "platform/held_file.h"
#include "platform/result.h"
#include "taskprogress/background.h"

namespace mavlet::chapters {

class Syncer : public std::enable_shared_from_this<Syncer> {
public:
    // openFile holds open the file of a stored media path at its real path
    // (over the media roots as configured at the time of the call), or gives
    // an error when it must be left alone. The rewrite reads that file and
    // replaces it only while its name still holds it.
    using Resolver = std::function<Result<platform::HeldFile>(const std::string& stored)>;
    // tempDir holds the chapter text handed to ffmpeg while a rewrite runs: a
    // folder whose leftover temporaries the start removes (the data directory).
    // The rewrites are runs of `runs`, which outlives the syncer; each holds
    // the media lock of `changes` and passes its gate.
    static std::shared_ptr<Syncer> New(taskprogress::BackgroundRuns& runs, db::DB database, Resolver openFile,
                                       std::string tempDir, mediafile::FileChanges changes);

    // Starts the rewrite of one media item, or queues one behind the running one.
    void Request(int64_t mediaId);
    // One rewrite, now, on this thread (again when the file moved meanwhile).
    void SyncNow(int64_t mediaId);
    // Waits until no rewrite runs or waits (tests).
    void WaitIdle();

private:
    Syncer(taskprogress::BackgroundRuns& runs, db::DB database, Resolver resolvePath, std::string tempDir,
           mediafile::FileChanges changes)
        : runs_(runs),
          db_(std::move(database)),
          resolve_(std::move(resolvePath)),
          tempDir_(std::move(tempDir)),
          changes_(std::move(changes)) {}
    void runLoop(int64_t mediaId);
    struct Stored {
        std::string path;
        double duration = 0;
    };
    // The row's path and duration; nullopt without a row, a path or a read.
    std::optional<Stored> readStored(int64_t mediaId);
    // Whether the stored path is no longer the one read.
    bool pathMoved(int64_t mediaId, const std::string& read);
    // One rewrite under the media's lock; true when the stored path moved
    // while it ran, so that it must run again.
    bool syncOnce(int64_t mediaId);

    taskprogress::BackgroundRuns& runs_;
    db::DB db_;
    Resolver resolve_;
    std::string tempDir_;
    mediafile::FileChanges changes_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::unordered_map<int64_t, bool> queued_;  // running media ids; true when another run waits
};

}  // namespace mavlet::chapters
