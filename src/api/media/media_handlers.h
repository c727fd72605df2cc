// The media listing with search, filters and sorting, the detail of one item,
// its descriptive fields and its resume position. The library component runs
// the queries; these handlers read the request and write the reply.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/media: one page of the live media with search, filters and sort.
void ListMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}: one item, trashed ones included.
void GetMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/play: opens the item in the external player (a photo
// in the image viewer when one is set); play statistics only with consent.
void PlayMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/media/{id} {notes, language, rights, publisher}.
void UpdateMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/resume {position}.
void SaveResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/resume: {position}.
void GetResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
