// Review of the AI's proposals: tag suggestions (listed with their tag and
// media details, counted by status, accepted or rejected one by one or all at
// once) and scene-marker suggestions of one video. Accepting a tag links it
// to the media item; accepting a marker suggestion creates a time marker.
#pragma once

#include <string>

#include "api/ai/ai.h"

namespace mavlet::api {

// The marker label when the user gives none: "Scene @ %.0fs" with the time
// rounded to whole seconds, a tie to the even number (94.5 s gives 94).
std::string DefaultSceneLabel(double timestampSeconds);

// GET /api/ai/suggestions/tags?status=: by confidence, highest first.
void ListAITagSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/suggestions/tags/stats: {"pending","accepted","rejected"}.
void GetAITagSuggestionStats(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/suggestions/tags/{id}/accept: the link and the status in one
// transaction.
void AcceptAITagSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/suggestions/tags/{id}/reject.
void RejectAITagSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/suggestions/tags/accept-all: every pending one in one transaction.
void AcceptAllAITagSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/suggestions/tags/reject-all.
void RejectAllAITagSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/suggestions/markers/{mediaId}: every status, in time order.
void ListMarkerSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/suggestions/markers/{id}/accept {"label"}: the marker and the
// status in one transaction; an accepted suggestion makes no second marker.
void AcceptMarkerSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/suggestions/markers/{id}/reject.
void RejectMarkerSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
