/*
 * Answers small requests about the process and its licence text. Heartbeat and Disconnect pass the
 * browser's signals on to callbacks in the handler, which may be unset. AcceptEula checks the
 * body, settles the version and time, and hands both to recordEulaAcceptance, which stores them in
 * one transaction before the reply confirms anything.
 */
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
#include "db/writer.h"
#include "platform/json_parse.h"
#include "platform/text.h"
#include "platform/utc_text.h"
#include "privacy/privacy.h"

namespace mavlet::api {
namespace {

// The three settings and the audit row of an acceptance, all or none: the
// user relies on the record, so a failed write must not read as accepted.
Status recordEulaAcceptance(db::Database& database, const std::string& version, const std::string& acceptedAt) {
    return database.Writer().WriteTx([&](db::Connection& c) -> Status {
        // Only the first pair spells out its type; the braced ones after it take that type from
        // the deduced initializer list.
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"eula_accepted", "true"},
                                         {"eula_accepted_version", version},
                                         {"eula_accepted_at", acceptedAt}}) {
            if (Status st = db::writeSetting(c, key, value); !st) return st;
        }
        return audit::InsertUnchained(c, "eula_accepted", "eula", std::nullopt, "version=" + version);
    });
}

}  // namespace

void Heartbeat(Handler& h, http::Request&, http::ResponseWriter& w) {
    if (h.heartbeat) h.heartbeat();
    w.writeStatus(204);
}

void Disconnect(Handler& h, http::Request&, http::ResponseWriter& w) {
    // The reply goes first because the callback can start the shutdown of the process.
    w.writeStatus(204);
    if (h.disconnected) h.disconnected();
}

void ServeVersion(Handler&, http::Request&, http::ResponseWriter& w) {
    writeRouterJSON(
        w, ordered_json{{"version", kProgramVersion}, {"eula_version", kEULAVersion}, {"eula_date", kEULADate}});
}

void ServeEula(Handler& h, http::Request&, http::ResponseWriter& w) {
    // An unset callback and a callback that finds no text both end in the 404 below.
    auto text = h.eulaText ? h.eulaText() : std::nullopt;
    if (!text) return w.error(404, "LICENSE file not found");
    writeRouterJSON(w, ordered_json{{"version", kEULAVersion}, {"effective", kEULADate}, {"text", *text}});
}

void AcceptEula(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // An empty body counts as {}, which accepts the current version; malformed text is still
    // refused.
    auto parsed = platform::ParseOrderedJSON(req.body().empty() ? std::string_view("{}") : req.body());
    if (!parsed) return w.error(400, parsed.tooDeep() ? kJSONTooDeep : "invalid json");
    ordered_json& body = *parsed;
    if (!body.is_object()) return w.error(400, "invalid json");
    // A version that is not text (or null) is a body that does not decode.
    const ordered_json given = body.contains("version") ? body["version"] : ordered_json();
    if (!given.is_null() && !given.is_string()) return w.error(400, "invalid json");
    // Missing, null and "" all end as kEULAVersion, while another string, such as "0.9", is
    // recorded as given.
    std::string version = given.is_string() ? given.get<std::string>() : "";
    if (version.empty()) version = kEULAVersion;
    // Taken once, so the stored time and the one in the reply are the same text.
    const std::string acceptedAt = platform::UTCText(std::time(nullptr));
    if (Status recorded = recordEulaAcceptance(*h.db, version, acceptedAt); !recorded) {
        return internalError(w, "acceptEula", recorded.error());
    }
    writeRouterJSON(w, ordered_json{{"status", "accepted"}, {"version", version}, {"accepted_at", acceptedAt}});
}

void CleanupRetention(Handler& h, http::Request&, http::ResponseWriter& w) {
    // The periods are passed by position: audit log first, then play history.
    const int64_t deleted = privacy::CleanupRetention(*h.db, {h.cfg->Retain.AuditLog(), h.cfg->Retain.PlayHistory()});
    writeRouterJSON(w, ordered_json{{"status", "cleaned"}, {"deleted_rows", deleted}});
}

void DownloadLog(Handler&, http::Request& req, http::ResponseWriter& w) {
    const std::string path = applog::LogFilePath();
    // Without a log file the reply is a plain 404, so the download headers are set only after this
    // check.
    if (path.empty()) return w.error(404, "no log file configured");
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("Content-Disposition", "attachment; filename=mavlet.log");
    w.serveFile(req, path);
}

}  // namespace mavlet::api
