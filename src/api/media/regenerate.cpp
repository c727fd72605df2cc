#include "api/media/regenerate.h"

#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "platform/files.h"
#include "platform/text.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace {

struct BulkRequest {
    std::vector<int64_t> ids;
    bool onlyMissing = false;

    std::string key() const {
        std::string k = onlyMissing ? "missing" : "all";
        for (int64_t id : ids) k += strprintf(",%lld", static_cast<long long>(id));
        return k;
    }
};

// The body is optional: whatever does not decode keeps its default, which
// selects the full mode. Only a body nested too deeply is refused (400,
// nullopt): it must not start a full run.
std::optional<BulkRequest> readBulkRequest(const http::Request& req, http::ResponseWriter& w) {
    BulkRequest r;
    auto value = parseJSON(req.body());
    if (value.tooDeep()) {
        w.error(400, kJSONTooDeep);
        return std::nullopt;
    }
    if (value && value->is_object()) {
        JSONFields fields(*value);
        fields.get("ids", r.ids).get("only_missing", r.onlyMissing);
    }
    return r;
}

// Bulk runs of one kind take turns, so that two never remake the same files
// side by side. A request equal to one still waiting for its turn joins it
// instead of queueing the same work twice.
class TakeTurns {
public:
    // False when an equal run is already waiting.
    bool enqueue(const std::string& key) {
        std::lock_guard lock(mu_);
        return waiting_.insert(key).second;
    }
    void withdraw(const std::string& key) {
        std::lock_guard lock(mu_);
        waiting_.erase(key);
    }
    // Waits until no run of this kind is going; the turn lasts as long as
    // the returned lock. A request arriving from now on queues anew, as the
    // library may change under this run.
    std::unique_lock<std::mutex> begin(const std::string& key) {
        std::unique_lock turn(running_);
        withdraw(key);
        return turn;
    }

private:
    std::mutex mu_;
    std::set<std::string> waiting_;
    std::mutex running_;
};

// Never destroyed: a run left going at shutdown may still hold its turn at exit.
TakeTurns& thumbTurns() {
    static auto* turns = new TakeTurns;
    return *turns;
}
TakeTurns& previewTurns() {
    static auto* turns = new TakeTurns;
    return *turns;
}
TakeTurns& trickplayTurns() {
    static auto* turns = new TakeTurns;
    return *turns;
}

// Runs `work` as a background run when its turn comes; a run still waiting
// for its turn at shutdown ends without work. A thrown exception marks
// `taskID` failed instead of ending the process.
Status startBulk(TakeTurns& turns, const std::string& key, const std::string& taskID, std::function<void()> work) {
    if (!turns.enqueue(key)) return OkStatus();
    const bool started =
        taskprogress::backgroundRuns().Start(taskID, [&turns, key, taskID, work = std::move(work)](std::stop_token stop) {
            auto turn = turns.begin(key);
            if (stop.stop_requested()) return;
            try {
                work();
            } catch (const std::exception& e) {
                LOGF("%s: %s", taskID.c_str(), e.what());
                taskprogress::global().Error(taskID);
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
Status clearThumb(Handler& h, int64_t id) {
    auto cleared = h.db->Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id);
    if (!cleared) return cleared.error().wrap("clear thumbnail");
    return OkStatus();
}

std::string thumbFileOf(Handler& h, int64_t id) {
    return h.cfg->ThumbDir() + strprintf("/%lld.jpg", static_cast<long long>(id));
}

// A remake that failed after its reference was cleared (a trashed item,
// which is not remade; a file that is gone) takes the old picture along, so
// that the row and the thumbs folder agree: neither names a thumbnail until
// a later run makes both. A row that names one again was remade meanwhile.
void dropUnmadeThumb(Handler& h, int64_t id) {
    auto stored = h.db->QueryText("SELECT thumb_path FROM media WHERE id = ?", id);
    if (!stored) {
        LOGF("Thumb regen: old thumbnail of %lld kept: %s", static_cast<long long>(id), stored.error().message.c_str());
        return;
    }
    if (stored->has_value()) return;
    if (Status removed = platform::RemoveFile(thumbFileOf(h, id)); !removed) {
        LOGF("Thumb regen: old thumbnail of %lld kept: %s", static_cast<long long>(id), removed.error().message.c_str());
    }
}

// Clears, remakes and, on failure, drops the old picture of one item.
Status remakeThumb(Handler& h, int64_t id) {
    if (Status st = clearThumb(h, id); !st) return st;
    Status made = h.thumb->GenerateSingle(id);
    if (!made) dropUnmadeThumb(h, id);
    return made;
}

// After a full run: live items still without a reference could not be
// remade (their files are gone); their old pictures go too.
void dropUnmadeThumbs(Handler& h) {
    std::vector<int64_t> unmade;
    Status sel = h.db->Query("SELECT id FROM media WHERE thumb_path IS NULL AND deleted_at IS NULL",
                             [&](const db::Row& r) { unmade.push_back(r.int64(0)); });
    if (!sel) {
        LOGF("Thumbnail regen: old thumbnails not checked: %s", sel.error().message.c_str());
        return;
    }
    for (int64_t id : unmade) dropUnmadeThumb(h, id);
}

void regenerateThumbnails(Handler& h, const BulkRequest& r) {
    const std::string task = "regen_thumbs";
    auto& tasks = taskprogress::global();
    tasks.Start(task, "thumbnails", "Regenerating Thumbnails", 0);
    if (!r.ids.empty()) {
        tasks.UpdateTotal(task, static_cast<int64_t>(r.ids.size()));
        for (size_t i = 0; i < r.ids.size(); ++i) {
            Status st = remakeThumb(h, r.ids[i]);
            if (!st) LOGF("Thumb regen error for %lld: %s", static_cast<long long>(r.ids[i]), st.error().message.c_str());
            tasks.Update(task, static_cast<int64_t>(i + 1));
        }
        tasks.Finish(task);
        return;
    }
    if (!r.onlyMissing) {
        auto cleared = h.db->Exec("UPDATE media SET thumb_path = NULL WHERE deleted_at IS NULL");
        if (!cleared) {
            // Nothing would be remade: report it rather than a run that did nothing.
            LOGF("Thumbnail regen error: %s", cleared.error().message.c_str());
            tasks.Error(task);
            return;
        }
    }
    // GenerateAll works batch after batch until no item is left without one.
    auto made = h.thumb->GenerateAll();
    if (!made) {
        LOGF("Thumbnail regen error: %s", made.error().message.c_str());
        tasks.Error(task);
        return;
    }
    if (r.onlyMissing) {
        LOGF("Missing thumbnails generated: %lld", static_cast<long long>(*made));
    } else {
        dropUnmadeThumbs(h);  // this run cleared their references
        LOGF("Thumbnails regenerated: %lld", static_cast<long long>(*made));
    }
    tasks.Finish(task);
}

void regeneratePreviews(Handler& h, bool onlyMissing, const std::string& previewDir) {
    const std::string task = "regen_previews";
    const std::string label = onlyMissing ? "Fehlende Preview Clips" : "Preview Clips";
    auto& tasks = taskprogress::global();
    std::vector<int64_t> due;
    Status sel = h.db->Query(
        "SELECT id FROM media WHERE media_type = 'video' AND duration_seconds > 5 AND deleted_at IS NULL",
        [&](const db::Row& row) {
            const int64_t id = row.int64(0);
            if (onlyMissing && platform::PathExists(strprintf("%s/%lld.mp4", previewDir.c_str(), static_cast<long long>(id)))) {
                return;
            }
            due.push_back(id);
        });
    if (!sel) {
        LOGF("Preview regen error: %s", sel.error().message.c_str());
        tasks.Start(task, "previews", label, 0);
        tasks.Error(task);
        return;
    }
    tasks.Start(task, "previews", label, static_cast<int64_t>(due.size()));
    int64_t made = 0;
    for (size_t i = 0; i < due.size(); ++i) {
        // A clip made or a current one kept both count; failures only do not.
        if (h.thumb->GeneratePreviewClip(due[i])) ++made;
        tasks.Update(task, static_cast<int64_t>(i + 1));
    }
    LOGF("Preview clips regenerated: %lld", static_cast<long long>(made));
    tasks.Finish(task);
}

// The index stays recorded until the thumbnailer records its successor, so a
// failed remake leaves the old sheet in use.
void regenerateTrickplay(Handler& h, const BulkRequest& r) {
    const std::string task = "regen_trickplay";
    auto& tasks = taskprogress::global();
    tasks.Start(task, "trickplay", "Regenerating Trickplay", 0);
    if (!r.ids.empty()) {
        tasks.UpdateTotal(task, static_cast<int64_t>(r.ids.size()));
        for (size_t i = 0; i < r.ids.size(); ++i) {
            if (Status st = h.thumb->GenerateSingleTrickplay(r.ids[i]); !st) {
                LOGF("Trickplay regen error for %lld: %s", static_cast<long long>(r.ids[i]), st.error().message.c_str());
            }
            tasks.Update(task, static_cast<int64_t>(i + 1));
        }
        tasks.Finish(task);
        return;
    }
    const auto mode = r.onlyMissing ? thumbnailer::TrickplayMode::OnlyMissing : thumbnailer::TrickplayMode::Full;
    auto made = h.thumb->GenerateAllTrickplay(mode);
    if (!made) {
        LOGF("Trickplay regen error: %s", made.error().message.c_str());
        tasks.Error(task);
        return;
    }
    if (r.onlyMissing) {
        LOGF("Missing trickplay generated: %lld", static_cast<long long>(*made));
    } else {
        LOGF("Trickplay regenerated: %lld", static_cast<long long>(*made));
    }
    tasks.Finish(task);
}

bool requireThumbnailer(Handler& h, http::ResponseWriter& w, const char* tag) {
    if (h.thumb) return true;
    internalError(w, tag, "no thumbnailer");
    return false;
}

}  // namespace

void RegenerateThumbnails(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!requireThumbnailer(h, w, "RegenerateThumbnails")) return;
    const auto read = readBulkRequest(req, w);
    if (!read) return;
    const BulkRequest& r = *read;
    Status st = startBulk(thumbTurns(), r.key(), "regen_thumbs",
                          [self = h.shared_from_this(), r] { regenerateThumbnails(*self, r); });
    if (!st) return internalError(w, "RegenerateThumbnails", st.error());
    replyStatus(w, "regeneration_started");
}

void RegeneratePreviewClips(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!requireThumbnailer(h, w, "RegeneratePreviewClips")) return;
    const auto read = readBulkRequest(req, w);
    if (!read) return;
    const bool onlyMissing = read->onlyMissing;
    Status st = startBulk(previewTurns(), onlyMissing ? "missing" : "all", "regen_previews",
                          [self = h.shared_from_this(), onlyMissing, dir = h.cfg->PreviewDir()] {
                              regeneratePreviews(*self, onlyMissing, dir);
                          });
    if (!st) return internalError(w, "RegeneratePreviewClips", st.error());
    replyStatus(w, "regeneration_started");
}

void RegenerateTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!requireThumbnailer(h, w, "RegenerateTrickplay")) return;
    const auto read = readBulkRequest(req, w);
    if (!read) return;
    const BulkRequest& r = *read;
    Status st = startBulk(trickplayTurns(), r.key(), "regen_trickplay",
                          [self = h.shared_from_this(), r] { regenerateTrickplay(*self, r); });
    if (!st) return internalError(w, "RegenerateTrickplay", st.error());
    replyStatus(w, "regeneration_started");
}

void RegenerateSingleThumbnail(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    if (!requireThumbnailer(h, w, "RegenerateSingleThumbnail")) return;
    if (Status st = clearThumb(h, *id); !st) return internalError(w, "RegenerateSingleThumbnail", st.error());
    taskprogress::backgroundRuns().Start("regen_thumb", [self = h.shared_from_this(), id = *id](std::stop_token) {
        if (Status st = self->thumb->GenerateSingle(id); !st) {
            dropUnmadeThumb(*self, id);
            LOGF("Single thumb regen error for %lld: %s", static_cast<long long>(id), st.error().message.c_str());
        } else {
            LOGF("Thumbnail regenerated for media %lld: true", static_cast<long long>(id));
        }
    });
    replyStatus(w, "started");
}

void RegenerateSingleTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    if (!requireThumbnailer(h, w, "RegenerateSingleTrickplay")) return;
    taskprogress::backgroundRuns().Start("regen_trickplay_single", [self = h.shared_from_this(), id = *id](std::stop_token) {
        if (Status st = self->thumb->GenerateSingleTrickplay(id); !st) {
            LOGF("Single trickplay regen error for %lld: %s", static_cast<long long>(id), st.error().message.c_str());
        } else {
            LOGF("Trickplay regenerated for media %lld", static_cast<long long>(id));
        }
    });
    replyStatus(w, "started");
}

}  // namespace mavlet::api
