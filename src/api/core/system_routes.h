// Small routes of the process itself: heartbeat and disconnect (they steer the
// automatic shutdown), version, EULA text and acceptance, retention clean-up
// and the log download. They answer JSON with Content-Type alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "http/handler.h"

namespace mavlet::api {

// POST /api/heartbeat: 204; `beat` records that the browser is still there.
http::Handler heartbeatRoute(std::function<void()> beat);
// POST /api/disconnect: 204, then `disconnected`: a closing tab shuts the
// process down unless another heartbeat comes within 5 seconds (notices in
// the first 30 seconds of uptime are ignored).
http::Handler disconnectRoute(std::function<void()> disconnected);
// GET /api/version.
void ServeVersion(http::Request& req, http::ResponseWriter& w);
// GET /api/eula: the text `eulaText` finds, else 404.
http::Handler serveEulaRoute(std::function<std::optional<std::string>()> eulaText);
// POST /api/eula/accept {"version": ...}: the three settings and the audit row.
http::Handler acceptEulaRoute(db::DB database);
// POST /api/retention/cleanup: the retention clean-up over the configured periods.
http::Handler cleanupRetentionRoute(db::DB database, std::shared_ptr<config::Config> cfg);
// GET /api/log: the process log as a download.
void DownloadLog(http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
