// Small routes of the process itself: heartbeat and disconnect (they steer the
// automatic shutdown), version, EULA text and acceptance, retention clean-up
// and the log download. They answer JSON with Content-Type alone.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/core/reply.h"
#include "app/router_json.h"
#include "app/routes.h"
#include "app/state.h"
#include "applog/applog.h"
#include "db/settings.h"
#include "platform/embed/embedded.h"
#include "platform/files.h"
#include "platform/test_periods.h"
#include "platform/text.h"
#include "platform/utc_text.h"

namespace mavlet::embedded {
std::span<const File> frontend();
}

namespace mavlet::app {
namespace {

using json = nlohmann::ordered_json;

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

// Notices in the first 30 seconds of uptime are ignored; a reload's
// heartbeat comes within 5 seconds.
constexpr std::chrono::milliseconds kDisconnectGrace{30000};
constexpr std::chrono::milliseconds kReloadWindow{5000};

// A closing tab: shut down unless another heartbeat comes within the reload
// window; notices during the start-up grace are ignored.
void disconnect(http::Request&, http::ResponseWriter& w) {
    w.writeStatus(204);
    const int64_t now = nowMillis();
    if (now - processState().startupTime.load() < platform::ScaledPeriod(kDisconnectGrace).count()) return;
    std::thread([now] {
        std::this_thread::sleep_for(platform::ScaledPeriod(kReloadWindow));
        if (processState().lastHeartbeat.load() >= now) return;
        if (processState().triggerShutdown) processState().triggerShutdown("browser tab closed");
    }).detach();
}

std::string daysBack(int64_t days) { return strprintf("-%lld days", static_cast<long long>(days)); }

// The three settings and the audit row of an acceptance, all or none: the
// user relies on the record, so a failed write must not read as accepted.
Status recordEulaAcceptance(db::Database& database, const std::string& version, const std::string& acceptedAt) {
    return database.Transaction([&](db::Connection& c) -> Status {
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"eula_accepted", "true"},
                                         {"eula_accepted_version", version},
                                         {"eula_accepted_at", acceptedAt}}) {
            if (Status st = db::writeSetting(c, key, value); !st) return st;
        }
        auto audit = c.Exec("INSERT INTO audit_log (action, object_type, details) VALUES ('eula_accepted', 'eula', ?)",
                            "version=" + version);
        return audit ? OkStatus() : Status(audit.error());
    });
}

void serveVersion(http::Request&, http::ResponseWriter& w) {
    writeRouterJSON(w, json{{"version", kVersion}, {"eula_version", kEULAVersion}, {"eula_date", kEULADate}});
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
        writeRouterJSON(w, json{{"version", kEULAVersion}, {"effective", kEULADate}, {"text", *text}});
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
        const std::string acceptedAt = platform::UTCText(std::time(nullptr));
        if (Status recorded = recordEulaAcceptance(*database, version, acceptedAt); !recorded) {
            return api::internalError(w, "acceptEula", recorded.error());
        }
        writeRouterJSON(w, json{{"status", "accepted"}, {"version", version}, {"accepted_at", acceptedAt}});
    };

    b["inline::cleanupRetention"] = [database, cfg](http::Request&, http::ResponseWriter& w) {
        int64_t deleted = 0;
        // A failing statement deletes nothing and counts 0; the others still run.
        auto add = [&](const char* table, Result<db::ExecResult> r) {
            if (r.ok()) deleted += r->changes;
            else LOGF("Retention cleanup of %s failed: %s", table, r.error().message.c_str());
        };
        // Stored times read "2026-01-01T10:00:00Z", datetime() writes
        // "2026-01-01 10:00:00": compared as instants, not as text.
        add("audit_log", database->Exec("DELETE FROM audit_log WHERE julianday(timestamp) < julianday('now', ?)",
                                        daysBack(cfg->Retain.AuditLog())));
        add("consent_log", database->Exec(
            "DELETE FROM consent_log WHERE id NOT IN (SELECT MAX(id) FROM consent_log GROUP BY consent_type)"));
        add("play_history", database->Exec("DELETE FROM play_history WHERE julianday(played_at) < "
                                           "julianday('now', ?) AND (resume_position IS NULL OR resume_position = 0)",
                                           daysBack(cfg->Retain.PlayHistory())));
        add("action_log", database->Exec(
            "DELETE FROM action_log WHERE id NOT IN (SELECT id FROM action_log ORDER BY id DESC LIMIT 1000)"));
        writeRouterJSON(w, json{{"status", "cleaned"}, {"deleted_rows", deleted}});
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
