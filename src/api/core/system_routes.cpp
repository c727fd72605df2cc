#include "api/core/system_routes.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/core/release.h"
#include "api/core/reply.h"
#include "api/core/router_json.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "db/settings.h"
#include "platform/json_parse.h"
#include "platform/text.h"
#include "platform/utc_text.h"
#include "privacy/privacy.h"

namespace mavlet::api {
namespace {

// The three settings and the audit row of an acceptance, all or none: the
// user relies on the record, so a failed write must not read as accepted.
// The route is built with the database alone, without the write queue.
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

http::Handler heartbeatRoute(std::function<void()> beat) {
    return [beat = std::move(beat)](http::Request&, http::ResponseWriter& w) {
        beat();
        w.writeStatus(204);
    };
}

http::Handler disconnectRoute(std::function<void()> disconnected) {
    return [disconnected = std::move(disconnected)](http::Request&, http::ResponseWriter& w) {
        w.writeStatus(204);
        disconnected();
    };
}

void ServeVersion(http::Request&, http::ResponseWriter& w) {
    writeRouterJSON(w,
                    ordered_json{{"version", kProgramVersion}, {"eula_version", kEULAVersion}, {"eula_date", kEULADate}});
}

http::Handler serveEulaRoute(std::function<std::optional<std::string>()> eulaText) {
    return [eulaText](http::Request&, http::ResponseWriter& w) {
        auto text = eulaText();
        if (!text) return w.error(404, "LICENSE file not found");
        writeRouterJSON(w, ordered_json{{"version", kEULAVersion}, {"effective", kEULADate}, {"text", *text}});
    };
}

http::Handler acceptEulaRoute(db::DB database) {
    return [database](http::Request& req, http::ResponseWriter& w) {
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
        if (Status recorded = recordEulaAcceptance(*database, version, acceptedAt); !recorded) {
            return internalError(w, "acceptEula", recorded.error());
        }
        writeRouterJSON(w, ordered_json{{"status", "accepted"}, {"version", version}, {"accepted_at", acceptedAt}});
    };
}

http::Handler cleanupRetentionRoute(db::DB database, std::shared_ptr<config::Config> cfg) {
    return [database, cfg](http::Request&, http::ResponseWriter& w) {
        const int64_t deleted =
            privacy::CleanupRetention(*database, {cfg->Retain.AuditLog(), cfg->Retain.PlayHistory()});
        writeRouterJSON(w, ordered_json{{"status", "cleaned"}, {"deleted_rows", deleted}});
    };
}

void DownloadLog(http::Request& req, http::ResponseWriter& w) {
    const std::string path = applog::LogFilePath();
    if (path.empty()) return w.error(404, "no log file configured");
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("Content-Disposition", "attachment; filename=mavlet.log");
    w.serveFile(req, path);
}

}  // namespace mavlet::api
