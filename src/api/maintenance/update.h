// The two self-update routes: the check, and the installation with its
// progress messages (the process restarts itself after a success).
#pragma once

#include <memory>
#include <string>

#include "http/handler.h"
#include "updater/updater.h"

namespace mavlet::api {

// GET /api/update/check: the update information of the manifest.
http::Handler checkUpdateRoute(std::shared_ptr<updater::Updater> updater);
// POST /api/update/apply: installs the available update from the data directory.
http::Handler applyUpdateRoute(std::shared_ptr<updater::Updater> updater, std::string dataDir);

}  // namespace mavlet::api
