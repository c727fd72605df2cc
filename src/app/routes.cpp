#include "app/routes.h"

#include <atomic>
#include <utility>

#include "api/ai/age_estimation.h"
#include "api/ai/ai_jobs.h"
#include "api/ai/ai_search.h"
#include "api/ai/ai_suggestions.h"
#include "api/ai/face_quality.h"
#include "api/ai/filename_analysis.h"
#include "api/ai/inference_shared.h"
#include "api/ai/nsfw.h"
#include "api/ai/ollama_pull.h"
#include "api/ai/person_suggestions.h"
#include "api/ai/pypkg.h"
#include "api/core/admin.h"
#include "api/core/auth.h"
#include "api/core/encryption.h"
#include "api/core/health.h"
#include "api/core/progress.h"
#include "api/core/release.h"
#include "api/core/second_factor.h"
#include "api/core/settings.h"
#include "api/core/system_handlers.h"
#include "api/core/system_routes.h"
#include "api/curation/chiffre.h"
#include "api/curation/curate.h"
#include "api/curation/duplicates.h"
#include "api/curation/export.h"
#include "api/curation/markers.h"
#include "api/curation/orphan_cleanup.h"
#include "api/curation/polish.h"
#include "api/curation/rename.h"
#include "api/curation/stories.h"
#include "api/curation/watermark.h"
#include "api/curation/xmp.h"
#include "api/library/collections.h"
#include "api/library/custom_fields.h"
#include "api/library/organize.h"
#include "api/library/pennants.h"
#include "api/library/person_images.h"
#include "api/library/persons.h"
#include "api/library/stats.h"
#include "api/library/studios.h"
#include "api/library/tags.h"
#include "api/maintenance/backups.h"
#include "api/maintenance/bulk.h"
#include "api/maintenance/feedback.h"
#include "api/maintenance/metadata_io.h"
#include "api/maintenance/support.h"
#include "api/maintenance/trash.h"
#include "api/maintenance/undo.h"
#include "api/maintenance/update.h"
#include "api/media/convert.h"
#include "api/media/fixity.h"
#include "api/media/media_handlers.h"
#include "api/media/media_roots.h"
#include "api/media/regenerate.h"
#include "api/media/scan_request.h"
#include "api/media/snapshot.h"
#include "api/media/stream.h"
#include "api/privacy/ai_incident.h"
#include "api/privacy/audit_log.h"
#include "api/privacy/compliance.h"
#include "api/privacy/consent.h"
#include "api/privacy/freeze.h"
#include "api/privacy/network_log.h"
#include "api/privacy/persons_data.h"
#include "api/privacy/reminders.h"
#include "http/middleware.h"
#include "http/static_files.h"
#include "platform/embed/embedded.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace mavlet::embedded {
std::span<const File> frontend();
std::span<const File> openapi();
}  // namespace mavlet::embedded

namespace mavlet::app {
namespace {

// The API documentation page and its one inline script, which the page's
// policy names by its digest.
constexpr std::string_view kSwaggerStart =
    "\nwindow.onload=function(){SwaggerUIBundle({url:\"/api/docs/openapi.json\",dom_id:\"#swagger-ui\","
    "deepLinking:true,defaultModelsExpandDepth:-1});};\n";
const std::string& swaggerPage() {
    static const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Mavlet API Docs</title>\n"
        "<link rel=\"stylesheet\" href=\"/swagger/swagger-ui.css\">\n"
        "<style>.swagger-ui .topbar{display:none}</style>\n</head>\n<body>\n<div id=\"swagger-ui\"></div>\n"
        "<script src=\"/swagger/swagger-ui-bundle.js\"></script>\n<script>" +
        std::string(kSwaggerStart) + "</script>\n</body>\n</html>\n";
    return page;
}

// Heavy work (clips, conversions, exports, scans) shares a fixed number of
// slots; a request that finds none free is refused at once, never queued.
http::Middleware heavyRateLimit(std::shared_ptr<std::atomic<int>> freeSlots) {
    return [freeSlots](http::Handler next) -> http::Handler {
        return [freeSlots, next](http::Request& req, http::ResponseWriter& w) {
            int current = freeSlots->load();
            while (true) {
                if (current <= 0) {
                    w.error(429, "too many requests, please wait");
                    return;
                }
                if (freeSlots->compare_exchange_weak(current, current - 1)) break;
            }
            struct Release {
                std::shared_ptr<std::atomic<int>> slots;
                ~Release() { slots->fetch_add(1); }
            } release{freeSlots};
            next(req, w);
        };
    };
}

// Whether a request comes from an open page of the web UI: it carries the
// page's cookie. The closing notice does not count (its tab is going), nor
// does a script that sends the token in a header.
bool fromOpenPage(const http::Request& req, const api::TokenStore& tokens) {
    const std::string& path = req.path();
    if (!startsWith(path, "/api/") || (req.method() == "POST" && path == "/api/disconnect")) return false;
    const auto cookie = req.cookie(api::kTokenCookie);
    return cookie && api::constantTimeEquals(*cookie, tokens.Get());
}

// A request of an open page tells that the page is there as well as its
// heartbeat does. A page in another browser hears nothing of a tab that
// closes there, and between its heartbeats (every 15 s) only its polls
// (every 2 s) reach the server within the closing tab's reload window.
http::Middleware pageSignsOfLife(ProcessState* process, std::shared_ptr<api::TokenStore> tokens) {
    return [process, tokens](http::Handler next) -> http::Handler {
        return [process, tokens, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
            if (process && tokens && fromOpenPage(req, *tokens)) process->Heartbeat();
            next(req, w);
        };
    };
}

http::Handler notImplemented() {
    return [](http::Request&, http::ResponseWriter& w) { w.error(501, "not implemented"); };
}

// The EULA ships with the web UI; older layouts kept a LICENSE file beside the program.
std::optional<std::string> eulaText(const config::Config& cfg) {
    if (const auto* f = embedded::findFile(embedded::frontend(), "LICENSE.txt")) return std::string(f->data);
    for (const std::string& path : {cfg.AppDir + "/LICENSE", cfg.AppDir + "/../LICENSE", std::string("LICENSE")}) {
        if (auto text = platform::ReadFile(path); text.ok()) return *text;
    }
    return std::nullopt;
}

// The routes of group AI hang on their own sub-router at /api/ai.
bool isAIRoute(const RouteSpec& spec) { return std::string_view(spec.tag) == "AI"; }

// The special forms of the table: the rows without a function.
bool isFrontend(const RouteSpec& spec) { return std::string_view(spec.name) == "ServeFrontend"; }

bool frontendEmbedded() { return embedded::findFile(embedded::frontend(), "index.html") != nullptr; }

// A static tree (the folder of the data directory its name gives) or the web
// UI; none for the web UI in a build without it.
std::optional<http::Handler> specialRoute(const RouteSpec& spec, const config::Config& cfg) {
    if (!isFrontend(spec)) return http::staticDir(cfg.DataDir + "/" + spec.name);
    if (!frontendEmbedded()) return std::nullopt;
    return http::frontendHandler(embedded::frontend());
}

}  // namespace

void ServeSwaggerUI(api::Handler&, http::Request&, http::ResponseWriter& w) {
    static const std::string startHash = platform::SHA256Base64(kSwaggerStart);
    http::setPagePolicy(w.headers(), startHash);
    w.writeText(200, "text/html; charset=utf-8", swaggerPage());
}

void ServeOpenAPISpec(api::Handler&, http::Request&, http::ResponseWriter& w) {
    w.writeText(200, "application/json", openAPIText());
}

const std::vector<RouteSpec>& routeTable() {
    static const std::vector<RouteSpec> table = {
#define ROUTE(method, path, tag, name, fn, wrap, needs) {method, path, tag, name, fn, wrap, needs},
#include "app/route_table.inc"
    };
    return table;
}

std::size_t bodyLimit(const RouteSpec& spec) {
    // Room above the uploads' own caps, so a picture a little too large gets
    // the handler's own "image too large".
    if (spec.fn == api::UploadSnapshot || spec.fn == api::UploadPersonProfileImage) return 32u << 20;
    // A whole library's metadata export.
    if (spec.fn == api::ImportMetadata) return 64u << 20;
    return http::kDefaultBodyLimit;
}

std::string openAPIText() {
    const auto* doc = embedded::findFile(embedded::openapi(), "openapi.json");
    std::string text = doc ? std::string(doc->data) : std::string("{}");
    if (auto pos = text.find("{{VERSION}}"); pos != std::string::npos) text.replace(pos, 11, api::kProgramVersion);
    return text;
}

std::shared_ptr<api::Handler> makeHandler(const RouterDeps& deps) {
    auto handler = api::New(deps.database, deps.cfg, *deps.services.tasks, *deps.services.runs, deps.services.shared);
    handler->scan = deps.services.scanner;
    handler->thumb = deps.services.thumbnailer;
    handler->duplicateScans = deps.services.duplicateScans;
    if (deps.services.inference) {
        handler->inferenceURL = deps.services.inference->url();
        handler->inferenceSecret = deps.services.inference->secret();
    }
    if (deps.services.ai) {
        handler->ai = deps.services.ai.get();
        if (!deps.services.ai->core) deps.services.ai->core = handler;
    }
    handler->faceScan = deps.services.faceScan;
    handler->updater = deps.updater;
    handler->keys = deps.keys;
    handler->tokens = deps.tokens;
    handler->eulaText = [cfg = deps.cfg] { return eulaText(*cfg); };
    handler->heartbeat = [process = deps.services.process] { process->Heartbeat(); };
    handler->disconnected = [process = deps.services.process, runs = deps.services.runs] {
        process->Disconnected(*runs);
    };
    // Runs for the life of the process: the stop it returns is not wanted,
    // since the shutdown stops and joins the runs the schedule is one of.
    (void)fixity::ScheduleFromConfig(*handler->fixity, handler->runs, deps.cfg->Fix);
    return handler;
}

bool canServe(const RouteSpec& spec, const api::Handler& handler) {
    if (!spec.fn) return false;
    const std::string_view needs = spec.needs;
    if (needs.empty()) return true;
    if (needs == "ai") return handler.ai != nullptr;
    if (needs == "faceScan") return handler.faceScan != nullptr;
    if (needs == "updater") return handler.updater != nullptr;
    if (needs == "keys") return handler.keys != nullptr;
    if (needs == "tokens") return handler.tokens != nullptr;
    return false;
}

std::optional<http::Handler> boundRoute(const RouteSpec& spec, std::shared_ptr<api::Handler> handler) {
    if (!canServe(spec, *handler)) return std::nullopt;
    return api::bindRoute(std::move(handler), spec.fn);
}

std::vector<std::string> placeholderRoutes(const api::Handler& handler) {
    std::vector<std::string> out;
    for (const auto& spec : routeTable()) {
        const bool served = spec.fn ? canServe(spec, handler) : !isFrontend(spec) || frontendEmbedded();
        if (!served) out.push_back(std::string(spec.method) + " " + spec.path);
    }
    return out;
}

void stopAIRequests() {
    api::StopOllamaPulls();
    api::EndAIStreams();
    api::EndInferenceRequests();
}

std::shared_ptr<http::Router> setupRouter(const RouterDeps& deps) {
    auto root = std::make_shared<http::Router>();
    root->use(http::requestLogger());
    root->use(http::panicRecoverer());
    root->use(http::securityHeaders());
    root->use(http::hostCheck());
    // The port is read per request: the listener may fall back to a later one.
    root->use(http::originCheck([cfg = deps.cfg] { return static_cast<int>(cfg->Port.load()); }));
    root->use(http::corsFilter(http::localCorsOptions(static_cast<int>(deps.cfg->Port.load()))));
    root->use(api::AuthMiddlewareWithStore(deps.tokens));
    root->use(pageSignsOfLife(deps.services.process, deps.tokens));

    // The handler reaches the AI handler without owning it (the AI handler
    // owns it as its core): the routes own both.
    auto handler = makeHandler(deps);
    auto owners = std::make_shared<std::pair<std::shared_ptr<api::Handler>, std::shared_ptr<api::AIHandler>>>(
        handler, deps.services.ai);
    const std::shared_ptr<api::Handler> context(owners, handler.get());

    auto slots = std::make_shared<std::atomic<int>>(deps.heavySlots);
    auto api = std::make_shared<http::Router>();
    auto ai = std::make_shared<http::Router>();
    for (const auto& spec : routeTable()) {
        auto bound = spec.fn ? boundRoute(spec, context) : specialRoute(spec, *deps.cfg);
        http::Handler h = bound ? std::move(*bound) : notImplemented();
        if (std::string_view(spec.wrap) == "heavy") h = heavyRateLimit(slots)(std::move(h));
        const std::string path = spec.path;
        const std::size_t limit = bodyLimit(spec);
        if (isAIRoute(spec)) {
            ai->allowBody(limit).handle(spec.method, path.substr(std::string("/api/ai").size()), std::move(h));
        } else if (startsWith(path, "/api/") && path != "/api/auth") {
            api->allowBody(limit).handle(spec.method, path.substr(std::string("/api").size()), std::move(h));
        } else {
            root->allowBody(limit).handle(spec.method, path, std::move(h));
        }
    }
    api->mount("/ai", ai);
    root->mount("/api", api);
    return root;
}

}  // namespace mavlet::app
