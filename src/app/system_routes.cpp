// Small routes of the process itself: heartbeat and disconnect (they steer the
// automatic shutdown), version, EULA text and acceptance, retention clean-up
// and the log download. They answer JSON with Content-Type alone.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/core/reply.h"
#include "api/core/router_json.h"
#include "app/routes.h"
#include "app/state.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "platform/embed/embedded.h"
#include "platform/files.h"
#include "platform/text.h"
#include "privacy/privacy.h"

namespace mavlet::embedded {
std::span<const File> frontend();
}

namespace mavlet::app {
namespace {

using json = nlohmann::ordered_json;

std::string utcNowRFC3339() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The EULA ships with the web UI; older layouts kept a LICENSE file beside the program.
std::optional<std::string> eulaText(const config::Config& cfg) {
    if (const auto* f = embedded::findFile(embedded::frontend(), "LICENSE.txt")) return std::string(f->data);
    for (const std::string& path : {cfg.AppDir + "/LICENSE", cfg.AppDir + "/../LICENSE", std::string("LICENSE")}) {
        if (auto text = platform::ReadFile(path); text.ok()) return *text;
    }
    return std::nullopt;
}

void heartbeat(http::Request&, http::ResponseWriter& w) {
    processState().lastHeartbeat.exchange(nowMillis());
    w.writeStatus(204);
}

// A closing tab: shut down unless another heartbeat comes within 5 seconds
// (a reload); notices in the first 30 seconds of uptime are ignored.
void disconnect(http::Request&, http::ResponseWriter& w) {
    w.writeStatus(204);
    const int64_t now = nowMillis();
    if (now - processState().startupTime.load() < 30000) return;
    std::thread([now] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        if (processState().lastHeartbeat.load() >= now) return;
        if (processState().triggerShutdown) processState().triggerShutdown("browser tab closed");
    }).detach();
}

// The three settings and the audit row of an acceptance, all or none: the
// user relies on the record, so a failed write must not read as accepted.
Status recordEulaAcceptance(db::Database& database, const std::string& version, const std::string& acceptedAt) {
    return database.Transaction([&](db::Connection& c) -> Status {
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"eula_accepted", "true"},
                                         {"eula_accepted_version", version},
                                         {"eula_accepted_at", acceptedAt}}) {
            if (auto r = c.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value); !r) {
                return r.error();
            }
        }
        return audit::InsertUnchained(c, "eula_accepted", "eula", std::nullopt, "version=" + version);
    });
}

void serveVersion(http::Request&, http::ResponseWriter& w) {
    api::writeRouterJSON(w, json{{"version", kVersion}, {"eula_version", kEULAVersion}, {"eula_date", kEULADate}});
}

}  // namespace

void bindSystemRoutes(RouteBindings& b, const RouterDeps& deps) {
    auto cfg = deps.cfg;
    auto database = deps.database;

    b["inline::heartbeat"] = heartbeat;
    b["inline::disconnect"] = disconnect;
    b["inline::serveVersion"] = serveVersion;

    b["inline::serveEula"] = [cfg](http::Request&, http::ResponseWriter& w) {
        auto text = eulaText(*cfg);
        if (!text) return w.error(404, "LICENSE file not found");
        api::writeRouterJSON(w, json{{"version", kEULAVersion}, {"effective", kEULADate}, {"text", *text}});
    };

    b["inline::acceptEula"] = [database](http::Request& req, http::ResponseWriter& w) {
        json body;
        try {
            body = json::parse(req.body().empty() ? std::string("{}") : req.body());
        } catch (const json::exception&) {
            return w.error(400, "invalid json");
        }
        if (!body.is_object()) return w.error(400, "invalid json");
        // A version that is not text (or null) is a body that does not decode.
        const json given = body.contains("version") ? body["version"] : json();
        if (!given.is_null() && !given.is_string()) return w.error(400, "invalid json");
        std::string version = given.is_string() ? given.get<std::string>() : "";
        if (version.empty()) version = kEULAVersion;
        const std::string acceptedAt = utcNowRFC3339();
        if (Status recorded = recordEulaAcceptance(*database, version, acceptedAt); !recorded) {
            return api::internalError(w, "acceptEula", recorded.error());
        }
        api::writeRouterJSON(w, json{{"status", "accepted"}, {"version", version}, {"accepted_at", acceptedAt}});
    };

    b["inline::cleanupRetention"] = [database, cfg](http::Request&, http::ResponseWriter& w) {
        const int64_t deleted =
            privacy::CleanupRetention(*database, {cfg->Retain.AuditLog(), cfg->Retain.PlayHistory()});
        api::writeRouterJSON(w, json{{"status", "cleaned"}, {"deleted_rows", deleted}});
    };

    b["inline::downloadLog"] = [](http::Request& req, http::ResponseWriter& w) {
        const std::string path = applog::LogFilePath();
        if (path.empty()) return w.error(404, "no log file configured");
        w.headers().set("Content-Type", "text/plain; charset=utf-8");
        w.headers().set("Content-Disposition", "attachment; filename=mavlet.log");
        w.serveFile(req, path);
    };
}

}  // namespace mavlet::app
