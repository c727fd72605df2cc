#include "app/routes.h"

#include <atomic>
#include <set>

#include "api/core/encryption.h"
#include "api/core/release.h"
#include "api/core/system_routes.h"
#include "api/maintenance/update.h"
#include "app/bind_ai.h"
#include "app/bind_core.h"
#include "app/bind_curation.h"
#include "app/bind_library.h"
#include "app/bind_maintenance.h"
#include "app/bind_media.h"
#include "app/bind_privacy.h"
#include "app/bind_pypkg.h"
#include "http/middleware.h"
#include "http/static_files.h"
#include "platform/embed/embedded.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::embedded {
std::span<const File> frontend();
std::span<const File> openapi();
}  // namespace mavlet::embedded

namespace mavlet::app {
namespace {

constexpr const char* kSwaggerPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Mavlet API Docs</title>\n"
    "<link rel=\"stylesheet\" href=\"/swagger/swagger-ui.css\">\n"
    "<style>.swagger-ui .topbar{display:none}</style>\n</head>\n<body>\n<div id=\"swagger-ui\"></div>\n"
    "<script src=\"/swagger/swagger-ui-bundle.js\"></script>\n<script>\n"
    "window.onload=function(){SwaggerUIBundle({url:\"/api/docs/openapi.json\",dom_id:\"#swagger-ui\","
    "deepLinking:true,defaultModelsExpandDepth:-1});};\n</script>\n</body>\n</html>\n";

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

// The AI handler object's routes hang on their own sub-router at /api/ai.
bool isAIRoute(const RouteSpec& spec) { return std::string_view(spec.binder) == "bindAIRoutes"; }

}  // namespace

void bindDocs(RouteBindings& b) {
    b["Handler::ServeSwaggerUI"] = [](http::Request&, http::ResponseWriter& w) {
        w.writeText(200, "text/html; charset=utf-8", kSwaggerPage);
    };
    b["Handler::ServeOpenAPISpec"] = [](http::Request&, http::ResponseWriter& w) {
        w.writeText(200, "application/json", openAPIText());
    };
}

void bindStatic(RouteBindings& b, const RouterDeps& deps) {
    for (const char* folder : {"thumbs", "previews", "trickplay"}) {
        b[std::string("static::") + folder] = http::staticDir(deps.cfg->DataDir + "/" + folder);
    }
    auto ui = embedded::frontend();
    if (embedded::findFile(ui, "index.html")) b["ServeFrontend"] = http::frontendHandler(ui);
}

void bindSystemRoutes(RouteBindings& b, const RouterDeps& deps) {
    b["inline::heartbeat"] = api::heartbeatRoute([process = deps.services.process] { process->Heartbeat(); });
    b["inline::disconnect"] = api::disconnectRoute(
        [process = deps.services.process, runs = deps.services.runs] { process->Disconnected(*runs); });
    b["inline::serveVersion"] = api::ServeVersion;
    b["inline::serveEula"] = api::serveEulaRoute([cfg = deps.cfg] { return eulaText(*cfg); });
    b["inline::acceptEula"] = api::acceptEulaRoute(deps.database);
    b["inline::cleanupRetention"] = api::cleanupRetentionRoute(deps.database, deps.cfg);
    b["inline::downloadLog"] = api::DownloadLog;
}

void bindUpdateRoutes(RouteBindings& b, const RouterDeps& deps) {
    if (!deps.updater) return;
    b["inline::checkUpdate"] = api::checkUpdateRoute(deps.updater);
    b["inline::applyUpdate"] = api::applyUpdateRoute(deps.updater, deps.cfg->DataDir);
}

void bindEncryptionRoutes(RouteBindings& b, const RouterDeps& deps) {
    if (deps.keys) b["inline::changeEncryptionPassword"] = api::changeEncryptionPasswordRoute(deps.keys, deps.database);
}

const std::vector<RouteSpec>& routeTable() {
    static const std::vector<RouteSpec> table = {
#define ROUTE(method, path, tag, binder, handler, wrap) {method, path, tag, binder, handler, wrap},
#include "app/route_table.inc"
    };
    return table;
}

std::size_t bodyLimit(const RouteSpec& spec) {
    const std::string_view handler = spec.handler;
    // Room above the uploads' own caps, so a picture a little too large gets
    // the handler's own "image too large".
    if (handler == "Handler::UploadSnapshot" || handler == "Handler::UploadPersonProfileImage") return 32u << 20;
    // A whole library's metadata export.
    if (handler == "Handler::ImportMetadata") return 64u << 20;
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
    // Runs for the life of the process.
    (void)fixity::ScheduleFromConfig(*handler->fixity, handler->runs, deps.cfg->Fix);
    return handler;
}

std::vector<std::string> placeholderRoutes(const RouteBindings& bindings) {
    std::vector<std::string> out;
    for (const auto& spec : routeTable()) {
        if (!bindings.count(spec.handler)) out.push_back(std::string(spec.method) + " " + spec.path);
    }
    return out;
}

RouteBindings buildBindings(const RouterDeps& deps, std::shared_ptr<api::Handler> handler) {
    RouteBindings bindings;
    bindDocs(bindings);
    bindStatic(bindings, deps);
    bindSystemRoutes(bindings, deps);
    bindUpdateRoutes(bindings, deps);
    bindEncryptionRoutes(bindings, deps);
    bindCoreRoutes(bindings, handler, deps.tokens);
    bindMediaRoutes(bindings, handler);
    bindLibraryRoutes(bindings, handler);
    bindCurationRoutes(bindings, handler);
    bindPrivacyRoutes(bindings, handler);
    bindMaintenanceRoutes(bindings, handler);
    bindPypkgRoutes(bindings, handler);
    bindInferenceRoutes(bindings, handler);
    bindAIRoutes(bindings, deps.services.ai, handler);
    bindPersonSuggestionRoutes(bindings, handler);
    bindFaceScanRoutes(bindings, deps.services.faceScan, deps.database);
    return bindings;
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

    const RouteBindings bindings = buildBindings(deps, makeHandler(deps));

    auto slots = std::make_shared<std::atomic<int>>(deps.heavySlots);
    auto api = std::make_shared<http::Router>();
    auto ai = std::make_shared<http::Router>();
    for (const auto& spec : routeTable()) {
        auto bound = bindings.find(spec.handler);
        http::Handler h = bound != bindings.end() ? bound->second : notImplemented();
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
