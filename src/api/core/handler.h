// The one object the API handlers share: the database, the configuration and
// (as they are built) the services. Every route handler is a free function of
// a feature header taking the Handler first (api::Route), named by its row of
// src/app/route_table.inc, so that each feature area lives in its own source
// file.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/single_flight.h"
#include "chapters/syncer.h"
#include "config/config.h"
#include "conversion/conversion.h"
#include "curation/undo_journal.h"
#include "db/db.h"
#include "db/writer.h"
#include "fixity/fixity.h"
#include "pathutil/pathutil.h"
#include "http/handler.h"
#include "mediafile/rewrite.h"
#include "platform/result.h"
#include "scanner/scanner.h"
#include "thumbnailer/regenerate.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::pypkg {
class Manager;
}
namespace mavlet::duplicates {
class ScanState;
class PairOrders;
}  // namespace mavlet::duplicates
namespace mavlet::updater {
class Updater;
}
namespace mavlet::crypto {
class KeyManager;
}

namespace mavlet::api {

// What the handler shares with the rest of the process: built once by the
// application and handed over (a test builds its own).
struct Shared {
    // The media locks and rewrite gate, shared with the scanner and the shutdown.
    mediafile::FileChanges fileChanges;
    std::shared_ptr<conversion::Conversions> conversions = std::make_shared<conversion::Conversions>();
    std::shared_ptr<thumbnailer::RegenerationTurns> regenerationTurns =
        std::make_shared<thumbnailer::RegenerationTurns>();
};
class AIHandler;
class FaceScanHandler;
class TokenStore;

class Handler : public std::enable_shared_from_this<Handler> {
public:
    Handler(db::DB database, std::shared_ptr<config::Config> config, taskprogress::Registry& tasks,
            taskprogress::BackgroundRuns& runs, Shared shared);
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Fixed after construction; shared by every request thread.
    db::DB db;
    std::shared_ptr<config::Config> cfg;
    // The database's one write path.
    db::DBWriter& writer;
    const Shared shared;
    // The task progress list and the background runs of the process; their
    // owner (the entry point, or a test) keeps them beyond the handler.
    taskprogress::Registry& tasks;
    taskprogress::BackgroundRuns& runs;
    // The services, set once by the router set-up before serving; handlers
    // reach them through these interfaces so a substitute may stand in.
    std::shared_ptr<scanner::Scanner> scan;
    std::shared_ptr<thumbnailer::Service> thumb;
    // The turns of the duplicate scans, shared with the start-up pipeline.
    std::shared_ptr<duplicates::ScanState> duplicateScans;
    // The set orders of the duplicate pairs that the listing's windows are
    // cut from, kept while the pairs and the trash stay the same.
    const std::shared_ptr<duplicates::PairOrders> duplicateOrders;
    // Built by New with this handler's path resolution; the router set-up
    // starts its periodic schedule.
    std::shared_ptr<mavlet::fixity::Checker> fixity;
    // Writes markers into the videos as chapters, in the background.
    std::shared_ptr<chapters::Syncer> chapters;
    // The health report is costly (a full integrity check, program starts, an
    // Ollama probe) and needs no token: one report at a time, shared briefly.
    SingleFlight<nlohmann::ordered_json> healthReport;
    // Undo and redo over the journal, with the redo stack of the process.
    curation::UndoJournal undo;
    // The Python package manager, made on first use by getPypkgManager (a
    // test may set one before serving).
    std::once_flag pypkgOnce;
    std::shared_ptr<pypkg::Manager> pypkg;

    // The absolute path of a stored media path over the media roots as they
    // are configured right now.
    std::string resolvePath(const std::string& stored) const;

    // The real path of a stored media file, only when it lies under a
    // configured media root (links inside the roots keep working). Routes
    // open this path; on an error a read answers 404 and a write fails for
    // its item, leaving the file alone. Missing::Allow for a caller that
    // reports a missing file itself (a player, an ffmpeg run).
    Result<std::string> mediaFile(const std::string& stored,
                                  pathutil::Missing missing = pathutil::Missing::Refuse) const;
    // The same rule for a file beside a media file (a sidecar) by its path;
    // Missing::Allow for one about to be written.
    Result<std::string> sidecarFile(const std::string& path,
                                    pathutil::Missing missing = pathutil::Missing::Refuse) const;
    // Both held open at that real path (pathutil::OpenUnderRoots): a route
    // that reads a media file or sidecar and writes it back or imports from
    // it works from the descriptors, so a name swapped for a link meanwhile
    // leads nowhere.
    Result<platform::HeldFile> openMediaFile(const std::string& stored,
                                             pathutil::Missing missing = pathutil::Missing::Refuse) const;
    Result<platform::HeldFile> openSidecar(const std::string& path,
                                           pathutil::Missing missing = pathutil::Missing::Refuse) const;

    // True only when an unrevoked consent record of this type grants it; any
    // failure reads as not granted.
    bool hasConsent(std::string_view consentType) const;

    // The port the server listens on (the WebAuthn origin names it).
    int listenPort() const;

    // Appends an audit row chained to its predecessor (see audit::Append).
    // Never fails the caller's operation: a failure stores nothing and is
    // logged, the caller goes on.
    void auditLog(std::string_view action, std::string_view objectType, std::optional<int64_t> objectID,
                  std::string_view details) const;

    // The value of a settings row; empty when it is missing or cannot be read.
    std::string getSettingValue(std::string_view key) const;

    // The one package manager of the process; two first requests together
    // still make one.
    std::shared_ptr<pypkg::Manager> getPypkgManager();

    // The inference server's base address and per-run secret for the image
    // clients (faces, quality, content, age), set once by the router set-up;
    // while empty every such request fails as a transport failure.
    std::string inferenceURL;
    std::string inferenceSecret;

    // The objects of the routes that need more than the above, set once by
    // the router set-up before serving. A route whose object is absent
    // answers 501 "not implemented" (the route table names what each needs).
    // The AI handler is not owned: it holds this handler as its core, and the
    // router keeps both alive.
    AIHandler* ai = nullptr;
    std::shared_ptr<FaceScanHandler> faceScan;
    std::shared_ptr<updater::Updater> updater;
    std::shared_ptr<crypto::KeyManager> keys;
    std::shared_ptr<TokenStore> tokens;
    // The EULA text, where the build keeps it; none: GET /api/eula answers 404.
    std::function<std::optional<std::string>()> eulaText;
    // What the browser's heartbeat and a closing tab's notice tell the
    // process (its state lives with the application).
    std::function<void()> heartbeat, disconnected;
};

std::shared_ptr<Handler> New(db::DB database, std::shared_ptr<config::Config> config, taskprogress::Registry& tasks,
                             taskprogress::BackgroundRuns& runs, Shared shared);

// A route handler of the api component.
using Route = void (*)(Handler&, http::Request&, http::ResponseWriter&);

// The http::Handler that runs `route` on `handler`.
http::Handler bindRoute(std::shared_ptr<Handler> handler, Route route);

}  // namespace mavlet::api
