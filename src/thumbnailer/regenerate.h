// Remaking derived files on request: all or the missing thumbnails, preview
// clips and trickplay sheets of the library, or those of one item. Each
// start hands the work to a background run and returns at once; the bulk
// runs report to the task-progress registry as "regen_thumbs",
// "regen_previews" and "regen_trickplay".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::thumbnailer {

// Bulk runs of one kind take turns, so that two never remake the same files
// side by side. A request equal to one still waiting for its turn joins it
// instead of queueing the same work twice.
class TakeTurns {
public:
    // False when an equal run is already waiting.
    bool enqueue(const std::string& key);
    void withdraw(const std::string& key);
    // Waits until no run of this kind is going; the turn lasts as long as
    // the returned lock. A request arriving from now on queues anew, as the
    // library may change under this run.
    std::unique_lock<std::mutex> begin(const std::string& key);

private:
    std::mutex mu_;
    std::set<std::string> waiting_;
    std::mutex running_;
};

// The turns of the three kinds. One set serves the process: the application
// builds it and hands it to whatever starts regenerations.
struct RegenerationTurns {
    TakeTurns thumbs;
    TakeTurns previews;
    TakeTurns trickplay;
};

// The items of a bulk run: the listed ones, else with onlyMissing those
// without the file, else all.
struct BulkRequest {
    std::vector<int64_t> ids;
    bool onlyMissing = false;

    // Equal requests have equal keys.
    std::string key() const;
};

// What a regeneration works with; the background runs keep the shared parts alive.
struct Regeneration {
    db::DB database;
    std::shared_ptr<Service> thumb;
    std::string previewDir;  // "<id>.mp4"
    std::shared_ptr<RegenerationTurns> turns;
    taskprogress::Registry& tasks;
    taskprogress::BackgroundRuns& runs;
};

// Bulk runs; an error when the background run cannot start (the shutdown
// has begun). A request equal to one waiting joins it. Each item keeps its
// old file until the new one is in place, and the items of an offline media
// root are skipped. The task ends "done" only when every item due was made;
// else "error", or "stopped" when the shutdown cut the run short, with a
// message saying how many were not made and why.
// The listed items' thumbnails made anew; else those without one, or, without
// onlyMissing, every live item's.
Status StartThumbnails(const Regeneration& r, const BulkRequest& request);
// The listed items' preview clips, made anew; else the missing (and,
// without onlyMissing, the stale) ones of live videos longer than 5 s.
Status StartPreviewClips(const Regeneration& r, const BulkRequest& request);
// The listed videos' trickplay made anew; else the missing sheets, or,
// without onlyMissing, every live video's longer than 10 s.
Status StartTrickplay(const Regeneration& r, const BulkRequest& request);

// One item's thumbnail, made anew in the background.
void StartSingleThumbnail(const Regeneration& r, int64_t mediaID);
// One video's trickplay, in the background.
void StartSingleTrickplay(const Regeneration& r, int64_t mediaID);

}  // namespace mavlet::thumbnailer
