// Remaking derived files on request: all or the missing thumbnails, preview
// clips and trickplay sheets of the library, or those of one item. Each
// request starts the work in the background and answers at once; the bulk
// runs report to the task-progress registry as "regen_thumbs",
// "regen_previews" and "regen_trickplay".
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/thumbnails/regenerate {ids, only_missing}: the listed items, or
// the items without a thumbnail, or every live item.
void RegenerateThumbnails(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/previews/regenerate {only_missing}: the missing (and, without
// only_missing, the stale) preview clips of videos longer than 5 s.
void RegeneratePreviewClips(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/trickplay/regenerate {ids, only_missing}: the listed videos, the
// videos without trickplay, or every video.
void RegenerateTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/regenerate-thumb and /regenerate-trickplay.
void RegenerateSingleThumbnail(Handler& h, http::Request& req, http::ResponseWriter& w);
void RegenerateSingleTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
