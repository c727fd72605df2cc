// The route of the batch filename analysis (the runs themselves live in the
// filenames component), and the portrait renderer the runs use.
#pragma once

#include "api/ai/ai.h"
#include "filenames/analysis.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// Cuts a media-item portrait with ffmpeg around the face window.
std::optional<std::string> RenderFaceWindowPortrait(const std::string& source, const filenames::FaceWindow& window,
                                                    const std::string& target, const std::atomic<bool>* cancel);

// POST /api/ai/batch/parse-filenames {"media_ids": [...]}: starts a run and
// answers {"status":"started","job":"parse_filenames"}; a missing or
// undecodable body means every media item.
void BatchParseFilenames(Handler& core, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
