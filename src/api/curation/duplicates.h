// Duplicate pairs: the manual scan, the listing for review and the decision.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/duplicates/scan: starts the full scan in the background.
void ScanDuplicates(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/duplicates?status=: the pairs of one review state, most similar first;
// with limit, offset or level a window of them set by set, whose reply names
// the number of pairs in the whole order in X-Total-Count.
void ListDuplicates(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/duplicates/{id} {"status": "kept_a" | "kept_b" | "skipped"}
void ResolveDuplicate(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
