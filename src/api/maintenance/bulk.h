// Bulk edits: one change (a tag, a rating, a flag, a colour label, a studio,
// notes, the trash) for a list of media items in one request, and the editable
// details of many items for a multi-selection panel. A request's edit is
// whole when it is answered, and absent when it is not: a long one goes in
// batches and is put back when a stop or a failure cuts it short. Bulk edits
// leave no journal rows, so Undo does not reach them.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/bulk/tag {media_ids, tag_id}: {"tagged": links now present}.
void BulkTag(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/untag {media_ids, tag_id}: {"removed": links that were there}.
void BulkRemoveTag(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/rate {media_ids, rating 0-5}: 0 clears the stars.
void BulkRate(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/favorite {media_ids, favorite}.
void BulkFavorite(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/organized {media_ids, organized}.
void BulkOrganized(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/color-label {media_ids, color_label}: "" clears the label.
void BulkColorLabel(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/studio {media_ids, studio_id}: null clears the studio.
void BulkStudio(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/notes {media_ids, notes}.
void BulkNotes(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/trash {media_ids}: {"trashed": every listed id}.
void BulkTrash(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/restore {media_ids}: {"restored": every listed id}; 409
// naming a missing file when a listed trashed item has lost its file.
void BulkRestore(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/bulk/details {media_ids}: one MediaDetail per listed id, in order.
void BulkMediaDetails(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
