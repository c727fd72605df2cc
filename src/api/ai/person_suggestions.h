// The review side of the face scan: its person suggestions (list, count,
// confirm, reject, reassign, bulk confirm), the pairs of automatically
// detected persons that may be one person, and the recent face-scan jobs.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/suggestions?status=open|confirmed|rejected (default open)
void ListTagSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/suggestions/stats
void GetSuggestionStats(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/suggestions/{id}/confirm
void ConfirmSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/suggestions/{id}/reject
void RejectSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/suggestions/{id}/reassign, {"person_id": n}
void ReassignSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/suggestions/bulk-confirm, {"ids": [n, ...]}
void BulkConfirmSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/face-scan/merge-suggestions
void ListMergeSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/jobs
void ListJobs(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
