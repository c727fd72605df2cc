/*
 * Classifies media by content scores, one item within the request or many in a background run, and
 * reports how many photos are covered. Both ways turn the scores into an overall value and
 * threshold-based tags and store them in a write transaction. The single route works on the media
 * file and adds an audit row; the batch works on thumbnails, writes no audit row and shows its
 * progress in the task registry. Both are refused while the classification setting is off.
 */
#include "api/ai/nsfw.h"

#include <exception>
#include <memory>
#include <stop_token>
#include <vector>

#include "api/ai/inference_shared.h"
#include "api/core/reply.h"
#include "db/settings.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "nsfw/nsfw.h"
#include "nsfw/records.h"
#include "platform/text.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::api {

namespace {

constexpr const char* kTaskID = "nsfw_classify";
constexpr const char* kNotLoaded = "nsfw model not loaded \xE2\x80\x94 install transformers package on ai server";

bool nsfwEnabled(Handler& h) { return settingIsTrue(*h.db, "nsfwClassificationEnabled"); }
bool expertModeEnabled(Handler& h) { return settingIsTrue(*h.db, "expertMode"); }

nsfw::Client clientFor(const Handler& h) { return cancellable(nsfw::NewClient(h.inferenceURL, h.inferenceSecret)); }

// An empty tag list becomes JSON null, not [].
json tagsJSON(const std::vector<std::string>& tags) { return tags.empty() ? json() : json(tags); }

Result<nsfw::Scores> classify(Handler& h, const LiveMedia& media) {
    const auto file = h.mediaFile(media.path, pathutil::Missing::Allow);
    if (!file) return file.error();
    // Only the type "video" takes the video path; every other type is classified as a single
    // image.
    if (media.type == "video") return nsfw::ClassifyVideo(clientFor(h), *file);
    return clientFor(h).ClassifyImage(*file);
}

// ---- the batch ----

// One item of the batch: its thumbnail, whatever the media type, trashed or not.
Status classifyThumbnail(Handler& h, const nsfw::Client& client, int64_t id) {
    auto thumb = nsfw::ThumbnailOf(*h.db, id);
    if (!thumb) return thumb.error();
    // An item without a thumbnail is passed over: no error, and nothing is stored for it.
    if (!*thumb || (*thumb)->empty()) return OkStatus();
    auto scores = client.ClassifyImage(h.cfg->DataDir + "/thumbs/" + **thumb);
    if (!scores) return scores.error();
    const double overall = nsfw::Overall(*scores);
    const auto tags = nsfw::ScoresToTags(*scores, nsfw::ThresholdsFrom(h.cfg->AI));
    return h.writer.WriteTx([&](db::Connection& c) { return nsfw::StoreClassification(c, id, overall, tags); });
}

// A stop request (the shutdown) ends the batch after the current item.
void runBatch(const std::shared_ptr<Handler>& h, std::vector<int64_t> ids, std::stop_token stop) {
    // An empty list stands for every unclassified item. The look-up comes before the task is
    // registered because the task needs the total; if the query fails or finds nothing, the run
    // ends without showing a task.
    if (ids.empty()) {
        auto found = nsfw::UnclassifiedIDs(*h->db);
        if (!found) return;
        ids = std::move(*found);
    }
    if (ids.empty()) return;
    const std::string taskID = kTaskID;
    auto& tasks = h->tasks;
    tasks.Start(taskID, "ai_tagging", strprintf("NSFW-Klassifikation (%zu)", ids.size()),
                static_cast<int64_t>(ids.size()));
    const auto client = clientFor(*h);
    for (size_t i = 0; i < ids.size(); ++i) {
        // Tested between items, so whatever is stored stays and the task is closed as an error.
        // The token does not interrupt a request in flight; the shutdown flag inside the client
        // does that.
        if (stop.stop_requested()) {
            tasks.Error(taskID);
            LOGF("NSFW batch stopped");
            return;
        }
        // Counted from 1 and before the work: with 3 items, the task shows 1 while the first is
        // still being classified.
        tasks.Update(taskID, static_cast<int64_t>(i + 1));
        // One failing item is logged and the loop goes on, so it does not cost the others their
        // classification.
        if (Status st = classifyThumbnail(*h, client, ids[i]); !st) {
            LOGF("NSFW classify error for media %lld: %s", static_cast<long long>(ids[i]), st.error().message.c_str());
        }
    }
    tasks.Finish(taskID);
    LOGF("NSFW batch: %zu media classified", ids.size());
}

}  // namespace

void ClassifyMediaNSFW(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!nsfwEnabled(h)) return w.error(403, "nsfw classification disabled in settings");
    auto id = pathID(req, w);
    if (!id) return;
    auto media = readLiveMedia(*h.db, *id);
    if (!media) return internalError(w, "ClassifyMediaNSFW/query", media.error());
    if (!*media) return w.error(404, "media not found");
    const bool video = (*media)->type == "video";
    // This check needs the media type and so has to follow the look-up; other types do without
    // expert mode.
    if (video && !expertModeEnabled(h)) return w.error(403, "video classification requires expert mode");

    auto scores = classify(h, **media);
    if (!scores) {
        if (nsfw::IsNotAvailable(scores.error())) return w.error(503, kNotLoaded);
        return internalError(w, video ? "ClassifyMediaNSFW/video" : "ClassifyMediaNSFW/ai", scores.error());
    }
    const double overall = nsfw::Overall(*scores);
    const auto tags = nsfw::ScoresToTags(*scores, nsfw::ThresholdsFrom(h.cfg->AI));
    const json details = {{"family", scores->model_family},
                          {"model", scores->model_name},
                          {"overall", overall},
                          {"tags", tagsJSON(tags)}};
    // Reported only once score, suggestions and audit row are stored together.
    Status stored = h.writer.WriteTx([&](db::Connection& c) -> Status {
        // A failed first write returns at once, so no audit row is attempted for a classification
        // that was not stored.
        if (Status st = nsfw::StoreClassification(c, *id, overall, tags); !st) return st;
        return audit::InsertUnchained(c, "nsfw_classified", "media", *id, details.dump());
    });
    if (!stored) return internalError(w, "ClassifyMediaNSFW/store", stored.error());

    ordered_json reply;
    reply["status"] = "classified";
    reply["scores"] = nsfw::ToJSON(*scores);
    reply["tags"] = tags.empty() ? ordered_json() : ordered_json(tags);
    reply["overall"] = overall;
    writeJSON(w, reply);
}

void BatchClassifyNSFW(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!nsfwEnabled(h)) return w.error(403, "nsfw classification disabled");
    // A missing or unreadable body counts as no ids.
    std::vector<int64_t> ids;
    auto body = parseJSON(req.body());
    if (body.tooDeep()) return w.error(400, kJSONTooDeep);
    if (body && body->is_object()) {
        JSONFields fields(*body);
        fields.get("ids", ids);
        // An ids field of the wrong type is treated like a missing one, which makes the run cover
        // all unclassified items.
        if (!fields.ok()) ids.clear();
    }
    // The run goes on after this request has returned, so it shares ownership of the handler and
    // takes the ids by move. The lambda is mutable so that it can move them on into the batch.
    h.runs.Start(kTaskID, [self = h.shared_from_this(), ids = std::move(ids)](std::stop_token stop) mutable {
        // Exceptions end here and mark the task as failed; otherwise nothing in this code would
        // close a task that had already been started.
        try {
            runBatch(self, std::move(ids), stop);
        } catch (const std::exception& e) {
            self->tasks.Error(kTaskID);
            LOGF("NSFW batch stopped: %s", e.what());
        } catch (...) {
            self->tasks.Error(kTaskID);
            LOGF("NSFW batch stopped");
        }
    });
    writeJSON(w, {{"status", "started"}});
}

void NSFWStatus(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto counts = nsfw::CountClassifiedPhotos(*h.db);
    if (!counts) return internalError(w, "NSFWStatus", counts.error());
    const int64_t classified = counts->Classified, total = counts->Total;
    // The remaining photos are derived, not queried: 120 in total with 45 classified leave 75.
    writeJSON(w, ordered_json{{"enabled", nsfwEnabled(h)},
                              {"classified", classified},
                              {"total", total},
                              {"remaining", total - classified},
                              {"note", strprintf("%lld of %lld photos classified", static_cast<long long>(classified),
                                                 static_cast<long long>(total))}});
}

}  // namespace mavlet::api
