#include "api/core/system_routes.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/core/process_state.h"
#include "api/core/release.h"
#include "api/core/reply.h"
#include "api/core/router_json.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "db/settings.h"
#include "platform/json_parse.h"
#include "platform/test_periods.h"
#include "platform/text.h"
#include "platform/utc_text.h"
#include "privacy/privacy.h"
#include "taskprogress/background.h"

namespace mavlet::api {
namespace {

// The three settings and the audit row of an acceptance, all or none: the
// user relies on the record, so a failed write must not read as accepted.
// The route writes on the database itself, not through the write queue.
Status recordEulaAcceptance(db::Database& database, const std::string& version, const std::string& acceptedAt) {
    return database.Transaction([&](db::Connection& c) -> Status {
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"eula_accepted", "true"},
                                         {"eula_accepted_version", version},
                                         {"eula_accepted_at", acceptedAt}}) {
            if (Status st = db::writeSetting(c, key, value); !st) return st;
        }
        return audit::InsertUnchained(c, "eula_accepted", "eula", std::nullopt, "version=" + version);
    });
}

}  // namespace

void Heartbeat(Handler&, http::Request&, http::ResponseWriter& w) {
    processState().lastHeartbeat.exchange(nowMillis());
    w.writeStatus(204);
}

// Notices in the first 30 seconds of uptime are ignored; a reload's
// heartbeat comes within 5 seconds.
constexpr std::chrono::milliseconds kDisconnectGrace{30000};
constexpr std::chrono::milliseconds kReloadWindow{5000};

// A closing tab: shut down unless another heartbeat comes within the reload
// window; notices during the start-up grace are ignored.
void Disconnect(Handler&, http::Request&, http::ResponseWriter& w) {
    w.writeStatus(204);
    const int64_t now = nowMillis();
    if (now - processState().startupTime.load() < platform::ScaledPeriod(kDisconnectGrace).count()) return;
    // A background run: a shutdown meanwhile ends the wait and joins it.
    taskprogress::backgroundRuns().Start("reload_window", [now](std::stop_token stop) {
        if (taskprogress::WaitStopped(stop, platform::ScaledPeriod(kReloadWindow))) return;
        if (processState().lastHeartbeat.load() >= now) return;
        if (processState().triggerShutdown) processState().triggerShutdown("browser tab closed");
    });
}

void ServeVersion(Handler&, http::Request&, http::ResponseWriter& w) {
    writeRouterJSON(w,
                    ordered_json{{"version", kProgramVersion}, {"eula_version", kEULAVersion}, {"eula_date", kEULADate}});
}

void ServeEula(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto text = h.eulaText ? h.eulaText() : std::nullopt;
    if (!text) return w.error(404, "LICENSE file not found");
    writeRouterJSON(w, ordered_json{{"version", kEULAVersion}, {"effective", kEULADate}, {"text", *text}});
}

void AcceptEula(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto parsed = platform::ParseOrderedJSON(req.body().empty() ? std::string_view("{}") : req.body());
    if (!parsed) return w.error(400, parsed.tooDeep() ? kJSONTooDeep : "invalid json");
    ordered_json& body = *parsed;
    if (!body.is_object()) return w.error(400, "invalid json");
    // A version that is not text (or null) is a body that does not decode.
    const ordered_json given = body.contains("version") ? body["version"] : ordered_json();
    if (!given.is_null() && !given.is_string()) return w.error(400, "invalid json");
    std::string version = given.is_string() ? given.get<std::string>() : "";
    if (version.empty()) version = kEULAVersion;
    const std::string acceptedAt = platform::UTCText(std::time(nullptr));
    if (Status recorded = recordEulaAcceptance(*h.db, version, acceptedAt); !recorded) {
        return internalError(w, "acceptEula", recorded.error());
    }
    writeRouterJSON(w, ordered_json{{"status", "accepted"}, {"version", version}, {"accepted_at", acceptedAt}});
}

void CleanupRetention(Handler& h, http::Request&, http::ResponseWriter& w) {
    const int64_t deleted = privacy::CleanupRetention(*h.db, {h.cfg->Retain.AuditLog(), h.cfg->Retain.PlayHistory()});
    writeRouterJSON(w, ordered_json{{"status", "cleaned"}, {"deleted_rows", deleted}});
}

void DownloadLog(Handler&, http::Request& req, http::ResponseWriter& w) {
    const std::string path = applog::LogFilePath();
    if (path.empty()) return w.error(404, "no log file configured");
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("Content-Disposition", "attachment; filename=mavlet.log");
    w.serveFile(req, path);
}

}  // namespace mavlet::api
