// Small routes of the process itself: heartbeat and disconnect (they steer the
// automatic shutdown), version, EULA text and acceptance, retention clean-up
// and the log download. They answer JSON with Content-Type alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/core/handler.h"
#include "config/config.h"
#include "db/db.h"
#include "http/handler.h"

namespace mavlet::api {

// POST /api/heartbeat: 204; the handler's `heartbeat` records that the
// browser is still there.
void Heartbeat(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/disconnect: 204, then the handler's `disconnected`: a closing tab
// shuts the process down unless another heartbeat comes within 5 seconds
// (notices in the first 30 seconds of uptime are ignored).
void Disconnect(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/version.
void ServeVersion(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/eula: the text the handler's `eulaText` finds, else 404.
void ServeEula(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/eula/accept {"version": ...}: the three settings and the audit row.
void AcceptEula(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/retention/cleanup: the retention clean-up over the configured periods.
void CleanupRetention(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/log: the process log as a download.
void DownloadLog(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
