// The personal marks of one media item (star rating, favourite and organised
// flags, thumbs-up votes with their history, colour label) and the ten
// quick-tag slots. Rating and flag changes are journalled for undo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"
#include "library/organize.h"

namespace mavlet::api {

using library::QuickTag;

ordered_json toJSON(const QuickTag& q);

// PUT /api/media/{id}/rating {rating}: 0 to 5.
void UpdateRating(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/favorite and /organized: toggles the flag, answers the new one.
void ToggleFavorite(Handler& h, http::Request& req, http::ResponseWriter& w);
void ToggleOrganized(Handler& h, http::Request& req, http::ResponseWriter& w);

// POST /api/media/{id}/thumbs-up and /thumbs-down: one vote, answers the counter.
void ThumbsUp(Handler& h, http::Request& req, http::ResponseWriter& w);
void ThumbsDown(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/thumbs-history: the votes, newest first.
void GetThumbsHistory(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT and DELETE /api/media/{id}/thumbs-history/{entryId}: the entry is found
// by its own id; deleting it takes its vote back.
void UpdateThumbsHistoryEntry(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteThumbsHistoryEntry(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET /api/quick-tags and PUT /api/quick-tags/{slot} {tag_id}: slots 1 to 10.
void GetQuickTags(Handler& h, http::Request& req, http::ResponseWriter& w);
void SetQuickTag(Handler& h, http::Request& req, http::ResponseWriter& w);

// PUT /api/media/{id}/color-label {color_label}: one of the five label names,
// or null (or "") to clear it.
void SetColorLabel(Handler& h, http::Request& req, http::ResponseWriter& w);
// True for one of the five label names (the empty text, which clears, is not one).
bool isColorLabel(std::string_view text);

}  // namespace mavlet::api
