/*
 * Turns HTTP requests into background runs of the thumbnailer and answers without waiting for
 * their results. A bulk handler checks that a thumbnailer exists, reads the optional body, then
 * passes both the request and the handler's shared parts to the matching start function; a start
 * that fails is answered as an internal error. The single-item handlers take the id from the path
 * instead and read no body. Helpers that refuse a request have already written the reply, so their
 * callers must return at once.
 */
#include "api/media/regenerate.h"

#include <string>

#include "api/core/reply.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/regenerate.h"

namespace mavlet::api {
namespace {

// The body is optional: whatever does not decode keeps its default, which
// selects the full mode. Only a body nested too deeply is refused (400,
// nullopt): it must not start a full run.
std::optional<thumbnailer::BulkRequest> readBulkRequest(const http::Request& req, http::ResponseWriter& w) {
    thumbnailer::BulkRequest r;
    auto value = parseJSON(req.body());
    if (value.tooDeep()) {
        w.error(400, kJSONTooDeep);
        return std::nullopt;
    }
    // A bare array such as [4,9] is valid JSON but not an object, so it selects no items and
    // leaves the full mode in place; {"ids":[4,9]} is the form that limits the run.
    if (value && value->is_object()) {
        JSONFields fields(*value);
        fields.get("ids", r.ids).get("only_missing", r.onlyMissing);
    }
    return r;
}

// Gathered anew for each request, so the preview folder is the one configured at that moment.
thumbnailer::Regeneration regeneration(Handler& h) {
    return {.database = h.db,
            .thumb = h.thumb,
            .previewDir = h.cfg->PreviewDir(),
            .turns = h.shared.regenerationTurns,
            .tasks = h.tasks,
            .runs = h.runs};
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
    // The status covers the start only; what happens later in the run cannot reach this reply.
    Status st = thumbnailer::StartThumbnails(regeneration(h), *read);
    if (!st) return internalError(w, "RegenerateThumbnails", st.error());
    replyStatus(w, "regeneration_started");
}

void RegeneratePreviewClips(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!requireThumbnailer(h, w, "RegeneratePreviewClips")) return;
    const auto read = readBulkRequest(req, w);
    if (!read) return;
    Status st = thumbnailer::StartPreviewClips(regeneration(h), *read);
    if (!st) return internalError(w, "RegeneratePreviewClips", st.error());
    replyStatus(w, "regeneration_started");
}

void RegenerateTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!requireThumbnailer(h, w, "RegenerateTrickplay")) return;
    const auto read = readBulkRequest(req, w);
    if (!read) return;
    Status st = thumbnailer::StartTrickplay(regeneration(h), *read);
    if (!st) return internalError(w, "RegenerateTrickplay", st.error());
    replyStatus(w, "regeneration_started");
}

void RegenerateSingleThumbnail(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    if (!requireThumbnailer(h, w, "RegenerateSingleThumbnail")) return;
    // No result is checked here, so "started" does not confirm that the id names an item.
    thumbnailer::StartSingleThumbnail(regeneration(h), *id);
    replyStatus(w, "started");
}

void RegenerateSingleTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    if (!requireThumbnailer(h, w, "RegenerateSingleTrickplay")) return;
    thumbnailer::StartSingleTrickplay(regeneration(h), *id);
    replyStatus(w, "started");
}

}  // namespace mavlet::api
