/*
 * Builds the object that the route functions share and gives them short calls for paths, consent,
 * settings and audit rows. Construction takes two steps: the constructor stores what it is handed,
 * then New adds the fixity checker and the chapter syncer, so a Handler constructed directly has
 * neither. The path methods ask the configuration for the media roots at each call and keep no
 * copy.
 */
#include "api/core/handler.h"

#include "db/settings.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "db/transaction.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"
#include "mediatool/mediatool.h"
#include "pathutil/pathutil.h"
#include "platform/process.h"
#include "privacy/privacy.h"

namespace mavlet::api {

// The database handle is copied into db, not moved, because the initializer of writer still reads
// through the parameter afterwards.
Handler::Handler(db::DB database, std::shared_ptr<config::Config> config, taskprogress::Registry& tasks,
                 taskprogress::BackgroundRuns& runs, Shared sharedState)
    : db(database),
      cfg(std::move(config)),
      writer(database->Writer()),
      shared(std::move(sharedState)),
      tasks(tasks),
      runs(runs),
      duplicateOrders(std::make_shared<duplicates::PairOrders>()) {}

// Returns a plain string and so cannot refuse a path; where the file must lie under a media root,
// use mediaFile or openMediaFile.
std::string Handler::resolvePath(const std::string& stored) const {
    return pathutil::ToAbsolute(stored, cfg->MediaPaths.get());
}

Result<std::string> Handler::mediaFile(const std::string& stored, pathutil::Missing missing) const {
    return pathutil::ResolveMediaFile(stored, cfg->MediaPaths.get(), missing);
}

Result<std::string> Handler::sidecarFile(const std::string& path, pathutil::Missing missing) const {
    return pathutil::RealPathUnderRoots(path, cfg->MediaPaths.get(), missing);
}

Result<platform::HeldFile> Handler::openMediaFile(const std::string& stored, pathutil::Missing missing) const {
    return pathutil::OpenMediaFile(stored, cfg->MediaPaths.get(), missing);
}

Result<platform::HeldFile> Handler::openSidecar(const std::string& path, pathutil::Missing missing) const {
    return pathutil::OpenUnderRoots(path, cfg->MediaPaths.get(), missing);
}

bool Handler::hasConsent(std::string_view consentType) const { return privacy::ConsentGranted(*db, consentType); }

// Reads the port anew at each call, so a caller that keeps the number misses a later change.
int Handler::listenPort() const { return static_cast<int>(cfg->Port.load()); }

// The action is logged with an explicit length because a string_view need not end in NUL.
void Handler::auditLog(std::string_view action, std::string_view objectType, std::optional<int64_t> objectID,
                       std::string_view details) const {
    // Only the package installations use it, whose own outcome is what the
    // caller reports; a row that cannot be stored is logged.
    if (Status st = audit::Append(*db, action, objectType, objectID, details); !st)
        LOGF("WARNING: audit row %.*s not stored: %s", static_cast<int>(action.size()), action.data(),
             st.error().message.c_str());
}

std::string Handler::getSettingValue(std::string_view key) const { return settingOr(*db, key); }

std::shared_ptr<Handler> New(db::DB database, std::shared_ptr<config::Config> config, taskprogress::Registry& tasks,
                             taskprogress::BackgroundRuns& runs, Shared shared) {
    // The parameters are moved from here, so the code below must take the database and the
    // configuration from the handler.
    auto handler = std::make_shared<Handler>(std::move(database), std::move(config), tasks, runs, std::move(shared));
    // Both background readers act only on files under the media roots.
    auto resolve = [cfg = handler->cfg](const std::string& stored) {
        // The roots are fetched inside the function, so a change to them applies from the next
        // file on.
        return pathutil::ResolveMediaFile(stored, cfg->MediaPaths.get());
    };
    // resolve captures the configuration, not the handler. The handler owns the checker, and a
    // shared pointer back to it, once kept there, would stop both from ever being freed.
    handler->fixity = fixity::New(handler->db, resolve);
    handler->chapters = chapters::Syncer::New(
        runs, handler->db,
        [cfg = handler->cfg](const std::string& stored) {
            // The syncer gets an open file where the checker gets only a path.
            return pathutil::OpenMediaFile(stored, cfg->MediaPaths.get());
        },
        handler->cfg->DataDir, handler->shared.fileChanges);
    return handler;
}

// The returned function holds a shared pointer, so the handler lives at least as long as any route
// bound to it.
http::Handler bindRoute(std::shared_ptr<Handler> handler, Route route) {
    return
        [handler = std::move(handler), route](http::Request& req, http::ResponseWriter& w) { route(*handler, req, w); };
}

}  // namespace mavlet::api
