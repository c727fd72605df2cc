/*
 * Renders a portrait around a face window and starts the filename run. The route only gathers the
 * run's inputs (ids, styles, detector access), hands them over and replies without waiting for a
 * result.
 */
#include "api/ai/filename_analysis.h"

#include <utility>

#include "api/core/reply.h"
#include "api/library/person_images.h"

namespace mavlet::api {

std::optional<std::string> RenderFaceWindowPortrait(const std::string& source, const filenames::FaceWindow& window,
                                                    const std::string& target, const std::atomic<bool>* cancel) {
    const std::string filter = MediaPortraitFilter({window.cx, window.cy, window.zoom});
    auto failure = RenderPortrait({"-y", "-i", source, "-vf", filter, "-q:v", "2"}, target, {.cancel = cancel});
    // A returned text means failure; nullopt is the success case.
    if (failure) return failure->cause;
    return std::nullopt;
}

void BatchParseFilenames(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    filenames::FilenameRunRequest request;
    auto body = parseJSON(req.body());
    if (body.tooDeep()) return w.error(400, kJSONTooDeep);
    if (body && body->is_object()) {
        JSONFields fields(*body);
        fields.get("media_ids", request.mediaIDs);
        // An undecodable list is dropped whole, so the run starts as if no ids had been sent.
        if (!fields.ok()) request.mediaIDs.clear();
    }
    request.styles = filenames::readFilenameStyles(*h.db);
    // Without the shared handler the request keeps its default detector.
    if (h.core) request.detector = {h.core->inferenceURL, h.core->inferenceSecret};
    h.filenameRuns->Start(std::move(request));
    ordered_json reply;
    reply["status"] = "started";
    reply["job"] = filenames::kFilenameTaskID;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
