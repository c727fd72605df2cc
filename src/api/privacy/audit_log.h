// The audit log routes: the paged listing, the chain verification and the
// single and bulk redaction of details.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/audit-log?limit=&offset=: newest first; limit 1 to 1000 (else 50),
// offset 0 or more (else 0).
void ListAuditLog(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/audit/verify: the chain report; a break also leaves an
// "audit_chain_break" row.
void VerifyAuditChain(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/audit/{id}/redact
void RedactAuditEntry(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/audit/redact-bulk?action=: only for the allow-listed actions.
void RedactAuditEntriesBulk(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
