#include "thumbnailer/regenerate.h"

#include <exception>
#include <functional>

#include "applog/applog.h"
#include "db/writer.h"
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

// Runs `work` as a background run when its turn comes; a run still waiting
// for its turn at shutdown ends without work. A thrown exception marks
// `taskID` failed instead of ending the process.
Status startBulk(const Regeneration& r, TakeTurns& turns, const std::string& key, const std::string& taskID,
                 std::function<void()> work) {
    if (!turns.enqueue(key)) return OkStatus();
    // The lambda keeps the turns alive with its copy of the shared pointer.
    const bool started = r.runs.Start(
        taskID, [owner = r.turns, &turns, &tasks = r.tasks, key, taskID, work = std::move(work)](std::stop_token stop) {
            auto turn = turns.begin(key);
            if (stop.stop_requested()) return;
            try {
                work();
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

// The reference of one item, trashed or not, goes before its remake: the
// thumbnailer keeps a thumbnail that its row still names.
Status clearThumb(db::Database& database, int64_t id) {
    auto cleared = database.Writer().Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id);
    if (!cleared) return cleared.error().wrap("clear thumbnail");
    return OkStatus();
}

std::string thumbFileOf(const Regeneration& r, int64_t id) {
    return r.thumbDir + strprintf("/%lld.jpg", static_cast<long long>(id));
}

// A remake that failed after its reference was cleared (a trashed item,
// which is not remade; a file that is gone) takes the old picture along, so
// that the row and the thumbs folder agree: neither names a thumbnail until
// a later run makes both. A row that names one again was remade meanwhile.
void dropUnmadeThumb(const Regeneration& r, int64_t id) {
    auto stored = r.database->QueryText("SELECT thumb_path FROM media WHERE id = ?", id);
    if (!stored) {
        LOGF("Thumb regen: old thumbnail of %lld kept: %s", static_cast<long long>(id), stored.error().message.c_str());
        return;
    }
    if (stored->has_value()) return;
    if (Status removed = platform::RemoveFile(thumbFileOf(r, id)); !removed) {
        LOGF("Thumb regen: old thumbnail of %lld kept: %s", static_cast<long long>(id),
             removed.error().message.c_str());
    }
}

// Clears, remakes and, on failure, drops the old picture of one item.
Status remakeThumb(const Regeneration& r, int64_t id) {
    if (Status st = clearThumb(*r.database, id); !st) return st;
    Status made = r.thumb->GenerateSingle(id);
    if (!made) dropUnmadeThumb(r, id);
    return made;
}

// After a full run: live items still without a reference could not be
// remade (their files are gone); their old pictures go too.
void dropUnmadeThumbs(const Regeneration& r) {
    std::vector<int64_t> unmade;
    Status sel = r.database->Query("SELECT id FROM media WHERE thumb_path IS NULL AND deleted_at IS NULL",
                                   [&](const db::Row& row) { unmade.push_back(row.int64(0)); });
    if (!sel) {
        LOGF("Thumbnail regen: old thumbnails not checked: %s", sel.error().message.c_str());
        return;
    }
    for (int64_t id : unmade) dropUnmadeThumb(r, id);
}

void regenerateThumbnails(const Regeneration& r, const BulkRequest& request) {
    const std::string task = "regen_thumbs";
    auto& tasks = r.tasks;
    tasks.Start(task, "thumbnails", "Regenerating Thumbnails", 0);
    if (!request.ids.empty()) {
        tasks.UpdateTotal(task, static_cast<int64_t>(request.ids.size()));
        for (size_t i = 0; i < request.ids.size(); ++i) {
            Status st = remakeThumb(r, request.ids[i]);
            if (!st) {
                LOGF("Thumb regen error for %lld: %s", static_cast<long long>(request.ids[i]),
                     st.error().message.c_str());
            }
            tasks.Update(task, static_cast<int64_t>(i + 1));
        }
        tasks.Finish(task);
        return;
    }
    if (!request.onlyMissing) {
        auto cleared = r.database->Writer().Exec("UPDATE media SET thumb_path = NULL WHERE deleted_at IS NULL");
        if (!cleared) {
            // Nothing would be remade: report it rather than a run that did nothing.
            LOGF("Thumbnail regen error: %s", cleared.error().message.c_str());
            tasks.Error(task);
            return;
        }
    }
    // GenerateAll works batch after batch until no item is left without one.
    auto made = r.thumb->GenerateAll();
    if (!made) {
        LOGF("Thumbnail regen error: %s", made.error().message.c_str());
        tasks.Error(task);
        return;
    }
    if (request.onlyMissing) {
        LOGF("Missing thumbnails generated: %lld", static_cast<long long>(*made));
    } else {
        dropUnmadeThumbs(r);  // this run cleared their references
        LOGF("Thumbnails regenerated: %lld", static_cast<long long>(*made));
    }
    tasks.Finish(task);
}

std::string previewFileOf(const Regeneration& r, int64_t id) {
    return r.previewDir + strprintf("/%lld.mp4", static_cast<long long>(id));
}

void regeneratePreviews(const Regeneration& r, const BulkRequest& request) {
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
    int64_t made = 0;
    for (size_t i = 0; i < due.size(); ++i) {
        // A listed item's clip goes first: the thumbnailer keeps a current one.
        if (!request.ids.empty()) (void)platform::RemoveFile(previewFileOf(r, due[i]));  // a missing clip is fine
        // A clip made or a current one kept both count; failures only do not.
        if (r.thumb->GeneratePreviewClip(due[i])) ++made;
        tasks.Update(task, static_cast<int64_t>(i + 1));
    }
    LOGF("Preview clips regenerated: %lld", static_cast<long long>(made));
    tasks.Finish(task);
}

// The index stays recorded until the thumbnailer records its successor, so a
// failed remake leaves the old sheet in use.
void regenerateTrickplay(const Regeneration& r, const BulkRequest& request) {
    const std::string task = "regen_trickplay";
    auto& tasks = r.tasks;
    tasks.Start(task, "trickplay", "Regenerating Trickplay", 0);
    if (!request.ids.empty()) {
        tasks.UpdateTotal(task, static_cast<int64_t>(request.ids.size()));
        for (size_t i = 0; i < request.ids.size(); ++i) {
            if (Status st = r.thumb->GenerateSingleTrickplay(request.ids[i]); !st) {
                LOGF("Trickplay regen error for %lld: %s", static_cast<long long>(request.ids[i]),
                     st.error().message.c_str());
            }
            tasks.Update(task, static_cast<int64_t>(i + 1));
        }
        tasks.Finish(task);
        return;
    }
    const auto mode = request.onlyMissing ? TrickplayMode::OnlyMissing : TrickplayMode::Full;
    auto made = r.thumb->GenerateAllTrickplay(mode);
    if (!made) {
        LOGF("Trickplay regen error: %s", made.error().message.c_str());
        tasks.Error(task);
        return;
    }
    if (request.onlyMissing) {
        LOGF("Missing trickplay generated: %lld", static_cast<long long>(*made));
    } else {
        LOGF("Trickplay regenerated: %lld", static_cast<long long>(*made));
    }
    tasks.Finish(task);
}

}  // namespace

Status StartThumbnails(const Regeneration& r, const BulkRequest& request) {
    return startBulk(r, r.turns->thumbs, request.key(), "regen_thumbs",
                     [r, request] { regenerateThumbnails(r, request); });
}

Status StartPreviewClips(const Regeneration& r, const BulkRequest& request) {
    return startBulk(r, r.turns->previews, request.key(), "regen_previews",
                     [r, request] { regeneratePreviews(r, request); });
}

Status StartTrickplay(const Regeneration& r, const BulkRequest& request) {
    return startBulk(r, r.turns->trickplay, request.key(), "regen_trickplay",
                     [r, request] { regenerateTrickplay(r, request); });
}

Status StartSingleThumbnail(const Regeneration& r, int64_t mediaID) {
    if (Status st = clearThumb(*r.database, mediaID); !st) return st;
    // Like the single trickplay below: nothing runs once the shutdown has begun.
    (void)r.runs.Start("regen_thumb", [r, mediaID](std::stop_token) {
        if (Status st = r.thumb->GenerateSingle(mediaID); !st) {
            dropUnmadeThumb(r, mediaID);
            LOGF("Single thumb regen error for %lld: %s", static_cast<long long>(mediaID), st.error().message.c_str());
        } else {
            LOGF("Thumbnail regenerated for media %lld: true", static_cast<long long>(mediaID));
        }
    });
    return OkStatus();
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
