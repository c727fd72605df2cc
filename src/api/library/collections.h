// Collections: saved views of the library recomputed on every request. Smart
// collections hold user rules over the media row; seven built-in collections
// have fixed conditions; the memories list what was taken on today's month
// and day in any year. All of them answer lists of MediaItem.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/collections.
void ListSmartCollections(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/collections {name, rule_json, icon}: {id, status "created"}; rules that
// cannot be read are refused with 400.
void CreateSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/collections/{id}.
void DeleteSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/collections/{id}/media: at most 500 items, newest date first;
// nothing (and a log line) for stored rules that cannot be read.
void GetSmartCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/collections/builtin: the built-ins with their sizes.
void GetBuiltinCollections(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/collections/builtin/{name}/media.
void GetBuiltinCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/memories: media taken on today's month and day (UTC), oldest first.
void GetMemories(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
