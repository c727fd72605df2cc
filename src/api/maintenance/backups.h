// The backup routes: listing, manual backup, check of the newest backup and
// the staging of a restore that takes effect at the next start.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/backups: every backup file, newest first.
void ListBackups(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/backups: {"path", "size"} of the new file; 500 when the minute's name is taken.
void CreateBackup(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/backups/restore {"backup_path"}: stages the copy for the next start.
void RestoreBackup(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/backups/verify: the check of the newest file, always 200.
void VerifyBackup(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
