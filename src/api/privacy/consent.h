// Consent records: the list, a grant and a revocation per processing type.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/consent: every record, newest first.
void ListConsent(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/consent {"consent_type": ...}: opens a grant.
void GrantConsent(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/consent/{type}: closes every open grant of the type and records
// the revocation, both in one transaction.
void RevokeConsent(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
