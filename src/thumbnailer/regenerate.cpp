#include "thumbnailer/regenerate.h"

#include <exception>
#include <functional>

#include "applog/applog.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::thumbnailer {

bool TakeTurns::enqueue(const std::string& key) {
    std::lock_guard lock(mu_);
    return waiting_.insert(key).second;
}

void TakeTurns::withdraw(const std::string& key) {
    std::lock_guard lock(mu_);
    waiting_.erase(key);
}

std::unique_lock<std::mutex> TakeTurns::begin(const std::string& key) {
    std::unique_lock turn(running_);
    withdraw(key);
    return turn;
}

std::string BulkRequest::key() const {
    std::string k = onlyMissing ? "missing" : "all";
    for (int64_t id : ids) k += strprintf(",%lld", static_cast<long long>(id));
    return k;
}

namespace {

using Work = std::function<void(std::stop_token)>;

// Runs `work` as a background run when its turn comes; a run still waiting
// for its turn at shutdown ends without work. A thrown exception marks
// `taskID` failed instead of ending the process.
Status startBulk(const Regeneration& r, TakeTurns& turns, const std::string& key, const std::string& taskID,
                 Work work) {
    if (!turns.enqueue(key)) return OkStatus();
    // The lambda keeps the turns alive with its copy of the shared pointer.
    const bool started = r.runs.Start(
        taskID, [owner = r.turns, &turns, &tasks = r.tasks, key, taskID, work = std::move(work)](std::stop_token stop) {
            auto turn = turns.begin(key);
            if (stop.stop_requested()) return;
            try {
                work(stop);
            } catch (const std::exception& e) {
                LOGF("%s: %s", taskID.c_str(), e.what());
                tasks.Error(taskID);
            }
        });
    if (!started) {
        turns.withdraw(key);
        return Error("start background task: the server is stopping or has no thread to spare");
    }
    return OkStatus();
}

// A run is done only when it made every item due. Otherwise the task says
// how many were not made and why: stopped when the stop cut the run short,
// else failed.
void endTask(taskprogress::Registry& tasks, const std::string& task, const Tally& tally) {
    if (tally.complete()) {
        tasks.Finish(task);
    } else if (tally.of(Unmade::Stopped) > 0) {
        tasks.Stop(task, tally.Message());
    } else {
        tasks.Error(task, tally.Message());
    }
}

// True, with a log line saying what was left undone, when the stop cut the
// run short.
bool logStopped(const char* run, const Tally& tally) {
    if (tally.of(Unmade::Stopped) == 0) return false;
    LOGF("%s stopped by the shutdown: %s", run, tally.Message().c_str());
    return true;
}

// The run's last log line, "<done>: <count made>" and what was not made; a
// run the stop cut short says that instead.
void logEnd(const char* done, const char* run, const Tally& tally) {
    if (logStopped(run, tally)) return;
    if (tally.complete()) {
        LOGF("%s: %lld", done, static_cast<long long>(tally.made));
    } else {
        LOGF("%s: %lld (%s)", done, static_cast<long long>(tally.made), tally.Message().c_str());
    }
}

// Each listed item in turn until the stop, its failure logged as "<what>
// regen error for <id>: <error>" (no `what`: not logged); the items not
// reached count as such.
Tally eachItem(const Regeneration& r, const std::string& task, const std::vector<int64_t>& ids,
               const std::stop_token& stop, const std::function<Status(int64_t)>& make, const char* what) {
    Tally tally;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (stop.stop_requested()) {
            tally.notMade(Unmade::Stopped, static_cast<int64_t>(ids.size() - i));
            break;
        }
        Status made = make(ids[i]);
        if (!made && what) {
            LOGF("%s regen error for %lld: %s", what, static_cast<long long>(ids[i]), made.error().message.c_str());
        }
        tally.add(made);
        r.tasks.Update(task, static_cast<int64_t>(i + 1));
    }
    return tally;
}

// Nothing is cleared first: each item keeps its thumbnail and reference
// until the new one is in place, so one that cannot be made keeps its own.
void regenerateThumbnails(const Regeneration& r, const BulkRequest& request, const std::stop_token& stop) {
    const std::string task = "regen_thumbs";
    auto& tasks = r.tasks;
    tasks.Start(task, "thumbnails", "Regenerating Thumbnails", 0);
    if (!request.ids.empty()) {
        tasks.UpdateTotal(task, static_cast<int64_t>(request.ids.size()));
        const Tally tally = eachItem(
            r, task, request.ids, stop, [&](int64_t id) { return r.thumb->RemakeSingle(id); }, "Thumb");
        (void)logStopped("Thumbnail regeneration", tally);  // a finished list has no line of its own
        endTask(tasks, task, tally);
        return;
    }
    // GenerateAll works batch after batch until no item due is left.
    auto made = r.thumb->GenerateAll(request.onlyMissing ? ThumbnailMode::OnlyMissing : ThumbnailMode::Full);
    if (!made) {
        LOGF("Thumbnail regen error: %s", made.error().message.c_str());
        tasks.Error(task);
        return;
    }
    logEnd(request.onlyMissing ? "Missing thumbnails generated" : "Thumbnails regenerated", "Thumbnail regeneration",
           *made);
    endTask(tasks, task, *made);
}

std::string previewFileOf(const Regeneration& r, int64_t id) {
    return r.previewDir + strprintf("/%lld.mp4", static_cast<long long>(id));
}

void regeneratePreviews(const Regeneration& r, const BulkRequest& request, const std::stop_token& stop) {
    const std::string task = "regen_previews";
    const bool onlyMissing = request.ids.empty() && request.onlyMissing;
    const std::string label = onlyMissing ? "Fehlende Preview Clips" : "Preview Clips";
    auto& tasks = r.tasks;
    std::vector<int64_t> due = request.ids;
    Status sel = OkStatus();
    if (due.empty()) {
        sel = r.database->Query(
            "SELECT id FROM media WHERE media_type = 'video' AND duration_seconds > 5 AND deleted_at IS NULL",
            [&](const db::Row& row) {
                const int64_t id = row.int64(0);
                if (onlyMissing && platform::PathExists(previewFileOf(r, id))) return;
                due.push_back(id);
            });
    }
    if (!sel) {
        LOGF("Preview regen error: %s", sel.error().message.c_str());
        tasks.Start(task, "previews", label, 0);
        tasks.Error(task);
        return;
    }
    tasks.Start(task, "previews", label, static_cast<int64_t>(due.size()));
    // A listed item's clip is cut anew; otherwise a current clip is kept,
    // which counts as made. Either way an old clip stays until its successor
    // is in place.
    const bool listed = !request.ids.empty();
    const Tally tally = eachItem(
        r, task, due, stop,
        [&](int64_t id) -> Status {
            auto clip = listed ? r.thumb->RemakePreviewClip(id) : r.thumb->GeneratePreviewClip(id);
            if (!clip) return clip.error();
            return OkStatus();
        },
        nullptr);
    logEnd("Preview clips regenerated", "Preview clip regeneration", tally);
    endTask(tasks, task, tally);
}

// The index stays recorded until the thumbnailer records its successor, so a
// failed remake leaves the old sheet in use.
void regenerateTrickplay(const Regeneration& r, const BulkRequest& request, const std::stop_token& stop) {
    const std::string task = "regen_trickplay";
    auto& tasks = r.tasks;
    tasks.Start(task, "trickplay", "Regenerating Trickplay", 0);
    if (!request.ids.empty()) {
        tasks.UpdateTotal(task, static_cast<int64_t>(request.ids.size()));
        const Tally tally = eachItem(
            r, task, request.ids, stop, [&](int64_t id) { return r.thumb->GenerateSingleTrickplay(id); }, "Trickplay");
        (void)logStopped("Trickplay regeneration", tally);  // a finished list has no line of its own
        endTask(tasks, task, tally);
        return;
    }
    const auto mode = request.onlyMissing ? TrickplayMode::OnlyMissing : TrickplayMode::Full;
    auto made = r.thumb->GenerateAllTrickplay(mode);
    if (!made) {
        LOGF("Trickplay regen error: %s", made.error().message.c_str());
        tasks.Error(task);
        return;
    }
    logEnd(request.onlyMissing ? "Missing trickplay generated" : "Trickplay regenerated", "Trickplay regeneration",
           *made);
    endTask(tasks, task, *made);
}

}  // namespace

Status StartThumbnails(const Regeneration& r, const BulkRequest& request) {
    return startBulk(r, r.turns->thumbs, request.key(), "regen_thumbs",
                     [r, request](std::stop_token stop) { regenerateThumbnails(r, request, stop); });
}

Status StartPreviewClips(const Regeneration& r, const BulkRequest& request) {
    return startBulk(r, r.turns->previews, request.key(), "regen_previews",
                     [r, request](std::stop_token stop) { regeneratePreviews(r, request, stop); });
}

Status StartTrickplay(const Regeneration& r, const BulkRequest& request) {
    return startBulk(r, r.turns->trickplay, request.key(), "regen_trickplay",
                     [r, request](std::stop_token stop) { regenerateTrickplay(r, request, stop); });
}

void StartSingleThumbnail(const Regeneration& r, int64_t mediaID) {
    // Like the single trickplay below: nothing runs once the shutdown has begun.
    (void)r.runs.Start("regen_thumb", [r, mediaID](std::stop_token) {
        if (Status st = r.thumb->RemakeSingle(mediaID); !st) {
            LOGF("Single thumb regen error for %lld: %s", static_cast<long long>(mediaID), st.error().message.c_str());
        } else {
            LOGF("Thumbnail regenerated for media %lld: true", static_cast<long long>(mediaID));
        }
    });
}

void StartSingleTrickplay(const Regeneration& r, int64_t mediaID) {
    // A false start means the shutdown has begun; the request is dropped.
    (void)r.runs.Start("regen_trickplay_single", [r, mediaID](std::stop_token) {
        if (Status st = r.thumb->GenerateSingleTrickplay(mediaID); !st) {
            LOGF("Single trickplay regen error for %lld: %s", static_cast<long long>(mediaID),
                 st.error().message.c_str());
        } else {
            LOGF("Trickplay regenerated for media %lld", static_cast<long long>(mediaID));
        }
    });
}

}  // namespace mavlet::thumbnailer
