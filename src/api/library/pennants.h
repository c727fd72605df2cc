// Pennants, the short coloured labels a media card shows (a country flag,
// "4K"), their links to media items with an order per item, the conversion of
// a tag into a pennant and back, and the card overlay layout of a media item.
//
// Path ids of these routes are read leniently: a text that is not a decimal
// integer counts as 0 and matches no row.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "library/pennants.h"

namespace mavlet::api {

using library::CodePointCount;
using library::kMaxShortLabel;
using library::ShortLabelFor;

// GET /api/pennants: every pennant ordered by sort_order.
void ListPennants(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/pennants {name, short_label, color, text_color}: {id, status "ok"}.
void CreatePennant(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/pennants/{id} {name, short_label, color, text_color, sort_order}.
void UpdatePennant(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/pennants/{id}; the foreign keys remove its links.
void DeletePennant(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/pennants: the item's pennants in their order.
void GetMediaPennants(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/pennants {pennant_id}.
void AddMediaPennant(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/pennants/{pennantId}.
void RemoveMediaPennant(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/media/{id}/pennants/order {pennant_ids}.
void ReorderMediaPennants(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/tags/{id}/to-pennant: {migrated, pennant_id, status "ok"}.
void ConvertTagToPennant(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/pennants/{id}/to-tag: {migrated, status "ok", tag_id}.
void ConvertPennantToTag(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/media/{id}/overlay-layout {element: position, ...}.
void UpdateOverlayLayout(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
